/*
 * Reduces the locale variables to one language tag, and that tag to a yes or no for Chinese.
 */
#include "app/core/l10n.hpp"

#include <cstdlib>

namespace orvane {

std::string L10n::preferredLanguage(const std::function<const char*(const char*)>& getenv) {
  std::string tag;
  if (const char* v = getenv("LANGUAGE"); v && *v) {
    tag = v;
    // Without a colon the whole value stays. An empty first entry, as in ":en", leaves tag empty
    // and lets LC_ALL decide.
    tag = tag.substr(0, tag.find(':'));
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (!tag.empty()) break;
    if (const char* v = getenv(name); v && *v) tag = v;
  }
  if (tag.empty() || tag == "C" || tag == "POSIX") return "en";
  return tag;
}

bool L10n::isChineseTag(const std::string& tag) { return tag.starts_with("zh"); }

bool L10n::isChinese() {
  static const bool chinese =
      isChineseTag(preferredLanguage([](const char* name) -> const char* { return std::getenv(name); }));
  return chinese;
}

}  // namespace orvane
