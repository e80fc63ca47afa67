// The interface language: Chinese or English, fixed for the life of the process.
#pragma once

#include <functional>
#include <string>

namespace orvane {

struct L10n {
  // The first of: LANGUAGE's first entry, LC_ALL, LC_MESSAGES, LANG that is set and not
  // empty; "C", "POSIX" or nothing give "en". `getenv` looks a variable up (null: unset).
  static std::string preferredLanguage(const std::function<const char*(const char*)>& getenv);
  // A tag that begins with "zh" (zh_CN.UTF-8, zh-Hant-TW, zh) is Chinese.
  static bool isChineseTag(const std::string& tag);
  // From the process environment, decided on first use and kept.
  static bool isChinese();
  // The form of a text for the interface language.
  static const char* pick(const char* zh, const char* en) { return isChinese() ? zh : en; }
  // The same for a language the caller was handed rather than the process's own.
  static const char* pick(bool chinese, const char* zh, const char* en) { return chinese ? zh : en; }
};

}  // namespace orvane
