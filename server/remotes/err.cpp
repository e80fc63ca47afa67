/*
 * Creates user-facing failures and renders them, either untranslated or for one client's locale.
 */
#include "server/remotes/err.hpp"

#include "server/i18n/format.hpp"
#include "server/i18n/translate.hpp"

namespace zvt::remotes {

std::string Err::text() const { return i18n::format(Key, Args); }

Err errf(std::string key, i18n::Args args) { return Err{std::move(key), std::move(args)}; }

std::string Localize(std::string_view locale, const Err& e) {
  i18n::Args args;
  for (const auto& a : e.Args) {
    // Only text arguments are looked up as keys; others, such as numbers, are copied as they are.
    if (const auto* s = std::get_if<std::string>(&a.value()))
      args.emplace_back(i18n::T(locale, *s));
    else
      args.push_back(a);
  }
  return i18n::T(locale, e.Key, args);
}

}  // namespace zvt::remotes
