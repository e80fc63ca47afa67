// The shells this computer offers, the environment a new shell starts with, and the folder
// it starts in.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <expected>

#include "server/i18n/args.hpp"

namespace zvt::localterm {

// A user-facing failure: a message key and its arguments, translated per client.
struct Err {
  std::string Key;
  i18n::Args Args;
  std::string text() const;  // the key formatted with the arguments
};
template <class T>
using Res = std::expected<T, Err>;
inline std::unexpected<Err> fail(std::string key, i18n::Args args = {}) {
  return std::unexpected<Err>(Err{std::move(key), std::move(args)});
}

inline constexpr const char* kNoShell = "没有这种 shell";
inline constexpr const char* kNoDir = "目录不存在";

struct shell {
  std::string ID;    // the path it was found under; what clients send as `shell`
  std::string Name;  // last element, or "bash (/opt/bin)" for a second one of that name
  std::string Path;
  std::vector<std::string> Args;  // "-" + last element: a login shell
  std::vector<std::string> Env;
  bool Default = false;
};

// Where detection looks; each replaceable in tests.
struct shellSources {
  std::function<std::string()> envShell;      // SHELL of the server's environment
  std::function<std::string()> loginShell;    // the account's login shell
  std::function<std::string()> shellsFile;    // the text of /etc/shells ("" when unreadable)
  std::function<bool(const std::string&)> executable;
  std::function<std::string(const std::string&)> resolve;  // links resolved; the path on failure
};
shellSources systemShellSources();

// Default first, then /etc/shells; every program once.
std::vector<shell> detectShells(const shellSources& src);

// Whether a locale value names UTF-8.
bool hasUTF8(std::string_view value);
// The locale of LANG in /etc/default/locale when it is installed and a plain ll_CC form,
// else en_US.UTF-8 when installed, else C.UTF-8. Worked out once per process.
std::string defaultUTF8Locale();
// value cut at "@"; "ll_CC" → "ll_CC.UTF-8" when exists() confirms it; else fallback.
std::string localeFromApple(std::string_view value, const std::function<bool(const std::string&)>& exists,
                            const std::string& fallback = "en_US.UTF-8");

// The server's environment cleaned of the server's, an agent's and a terminal emulator's
// variables, then marked as a true-colour terminal with a UTF-8 locale.
std::vector<std::string> buildEnv(const std::vector<std::string>& base, const std::string& dir, const shell& sh,
                                  const std::function<std::string()>& utf8Locale);

// The absolute folder to start in: "", "~", "~/x" under home; an absolute folder cleaned;
// anything else "目录不存在".
Res<std::string> resolveDir(const std::string& dir, const std::function<std::string()>& home);

}  // namespace zvt::localterm
