// The user-facing failure of remote hosts: a message key (the Simplified-Chinese sentence,
// which may hold %s and %d) with its arguments, translated for each client.
#pragma once

#include <string>
#include <string_view>

#include "server/i18n/args.hpp"

namespace zvt::remotes {

struct Err {
  std::string Key;
  i18n::Args Args;

  // The key formatted with its arguments, untranslated.
  std::string text() const;
  bool operator==(const Err&) const = default;
};

Err errf(std::string key, i18n::Args args = {});

// The text in `locale`: the key and each text argument translated (an argument may itself be
// a message key, a failure's reason), then formatted.
std::string Localize(std::string_view locale, const Err& e);

}  // namespace zvt::remotes
