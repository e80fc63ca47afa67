/*
 * Works out what a new local shell needs: which program, which environment and which folder.
 * detectShells reads the system through the callbacks in shellSources, and a shell it returns can
 * go to buildEnv, which filters the inherited variables and appends its own. buildEnv asks its
 * locale callback for a value when neither LANG nor LC_ALL names UTF-8; defaultUTF8Locale can
 * serve as that callback and caches its answer for the life of the process. resolveDir stands
 * apart and turns a client's folder text into a clean absolute path or a message key.
 */
#include "server/localterm/shells.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "base/file.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "server/i18n/format.hpp"

namespace zvt::localterm {

namespace fs = std::filesystem;

// A key without arguments is returned as it is and does not pass through the formatter.
std::string Err::text() const { return Args.empty() ? Key : i18n::format(Key, Args); }

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  // The cast matters: toupper is undefined for negative values, which a plain char can hold for
  // bytes above 127.
  for (auto& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string lastElement(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Names in these two sets are matched whole and must be written in upper case, because removedName
// looks them up in that form. CLAUDE_PID needs its own entry since it begins with none of the
// prefixes below.
const std::set<std::string, std::less<>> kAgentVars = {"CLAUDECODE",       "CLAUDE_CONFIG_DIR",  "CLAUDE_PID",
                                                       "CLAUDE_EFFORT",    "CLAUDE_ENV_FILE",    "CLAUDE_PROJECT_DIR",
                                                       "CLAUDE_TMPDIR",    "AI_AGENT"};
// TERM, COLORTERM and PWD are dropped here because buildEnv adds its own values for them.
const std::set<std::string, std::less<>> kTermVars = {
    "TERM",      "COLORTERM",         "TERM_PROGRAM", "TERM_PROGRAM_VERSION", "TERM_SESSION_ID", "LC_TERMINAL",
    "LC_TERMINAL_VERSION", "COLORFGBG", "WINDOWID",   "TERMINAL_EMULATOR",    "VTE_VERSION",     "TMUX",
    "TMUX_PANE", "STY",               "WT_SESSION",   "WT_PROFILE_ID",        "SHLVL",           "PWD",
    "OLDPWD",    "_",                 "LINES",        "COLUMNS"};
constexpr std::string_view kServerPrefixes[] = {"ZVT_", "KG_", "TARN_", "CLAUDE_CODE_", "CLAUDE_BG_", "CLAUDE_PLUGIN_"};
constexpr std::string_view kEmulatorPrefixes[] = {"ITERM_", "KITTY_", "WEZTERM_", "ALACRITTY_", "VSCODE_", "GHOSTTY_",
                                                  "KONSOLE_"};

// Case is ignored, so tmux goes as TMUX does. A whole-name entry does not act as a prefix: TERM is
// removed but TERMINFO stays.
bool removedName(const std::string& name) {
  std::string u = upper(name);
  if (kAgentVars.contains(u) || kTermVars.contains(u)) return true;
  for (auto p : kServerPrefixes)
    if (u.starts_with(p)) return true;
  for (auto p : kEmulatorPrefixes)
    if (u.starts_with(p)) return true;
  return false;
}

bool localePattern(std::string_view v) {
  auto under = v.find('_');
  // Two or three letters, the underscore, then exactly two more: de_DE has the underscore at 2 and
  // size 5, ast_ES has it at 3 and size 6.
  if (under == std::string_view::npos || under < 2 || under > 3 || v.size() != under + 3) return false;
  for (size_t i = 0; i < under; ++i)
    if (v[i] < 'a' || v[i] > 'z') return false;
  for (size_t i = under + 1; i < v.size(); ++i)
    if (v[i] < 'A' || v[i] > 'Z') return false;
  return true;
}

// "en_US.UTF-8" and "en_US.utf8" name the same locale.
std::string normLocale(std::string_view name) {
  // Both spellings end up as en_us.utf8, the form that the installed set holds and that lookups
  // must use.
  std::string out;
  for (char c : name)
    if (c != '-') out += char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// If the command cannot run, exits with an error or overruns five seconds, the set is empty. Every
// lookup then fails and defaultUTF8Locale ends at C.UTF-8.
std::set<std::string> installedLocales() {
  std::set<std::string> out;
  base::ProcessSpec invocation;
  invocation.argv = {"locale", "-a"};
  auto [ctx, cancel] = base::Context::Background().with_timeout(std::chrono::seconds(5));
  auto r = base::run_process(ctx, invocation);
  cancel();
  if (!r || !r->status.ok()) return out;
  for (auto line : base::split(r->out, '\n')) {
    auto t = base::trim_space(line);
    if (!t.empty()) out.insert(normLocale(t));
  }
  return out;
}

std::string systemLang() {
  auto text = base::read_placed("/etc/default/locale", 64 << 10);
  if (!text) return {};
  std::string lang;
  for (auto line : base::split(*text, '\n')) {
    auto t = base::trim_space(line);
    // The equals sign is part of the match, so LANGUAGE= lines are passed over. When several LANG
    // lines exist, the last one counts.
    if (!t.starts_with("LANG=")) continue;
    std::string v(t.substr(5));
    // The size check keeps a lone quote from being taken as a pair, which would make v.size() - 2
    // wrap around.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    lang = v;
  }
  return lang;
}

}  // namespace

shellSources systemShellSources() {
  shellSources s;
  s.envShell = [] {
    const char* v = std::getenv("SHELL");
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    return std::string(v ? v : "");
  };
  s.loginShell = [] {
    struct passwd pw{}, *res = nullptr;
    std::vector<char> buf(16384);
    // A return of 0 with a null res means the account has no entry, so both are tested.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) != 0 || !res || !pw.pw_shell) return std::string();
    // pw_shell points into buf, which dies with this call; the copy must be made here.
    return std::string(pw.pw_shell);
  };
  s.shellsFile = [] {
    auto t = base::read_placed("/etc/shells", 1 << 20);
    return t ? *t : std::string();
  };
  s.executable = [](const std::string& p) {
    struct stat st{};
    // stat follows links, so a link to a shell passes while a folder does not. An execute bit for
    // owner, group or others is enough.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
  };
  s.resolve = [](const std::string& p) {
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
  };
  return s;
}

std::vector<shell> detectShells(const shellSources& src) {
  std::vector<shell> out;
  std::set<std::string> seen, names;
  auto add = [&](const std::string& path, bool def) {
    // Programs are compared by resolved path, so /bin/bash and /usr/bin/bash count once where one
    // links to the other. The entry keeps the path it was first found under.
    std::string real = src.resolve ? src.resolve(path) : path;
    if (!seen.insert(real).second) return;
    shell sh;
    sh.ID = sh.Path = path;
    std::string base = lastElement(path);
    // The first bash is plainly "bash"; a different program of that name found later becomes "bash
    // (/opt/bin)".
    sh.Name = names.contains(base) ? base + " (" + base::dir_name(path) + ")" : base;
    names.insert(base);
    sh.Args = {"-" + base};
    sh.Default = def;
    out.push_back(std::move(sh));
  };
  auto usable = [&](const std::string& p) { return !p.empty() && p[0] == '/' && src.executable && src.executable(p); };
  std::vector<std::string> candidates = {src.envShell ? src.envShell() : "", src.loginShell ? src.loginShell() : "",
                                         "/bin/zsh", "/bin/bash", "/bin/sh"};
  for (const auto& c : candidates) {
    if (usable(c)) {
      add(c, true);
      // One default is enough. The remaining candidates are not added here and appear only if the
      // shells file lists them.
      break;
    }
  }
  std::string file = src.shellsFile ? src.shellsFile() : "";
  for (auto line : base::split(file, '\n')) {
    std::string t(base::trim_space(line));
    if (t.empty() || t[0] == '#') continue;
    // If the default is listed in the file as well, add drops the repeat and the first entry keeps
    // its Default mark.
    if (usable(t)) add(t, false);
  }
  return out;
}

bool hasUTF8(std::string_view value) {
  std::string l = lower(value);
  return l.find("utf-8") != std::string::npos || l.find("utf8") != std::string::npos;
}

std::string localeFromApple(std::string_view value, const std::function<bool(const std::string&)>& exists,
                            const std::string& fallback) {
  auto at = value.find('@');
  std::string_view rest = value.substr(0, at);
  if (localePattern(rest)) {
    std::string cand = std::string(rest) + ".UTF-8";
    if (exists && exists(cand)) return cand;
  }
  return fallback;
}

std::string defaultUTF8Locale() {
  // A static local is initialised once even when threads race for it. The first caller may wait
  // for the locale command, and later changes to the system's LANG are not noticed.
  static const std::string value = [] {
    auto installed = installedLocales();
    auto exists = [&](const std::string& name) { return installed.contains(normLocale(name)); };
    std::string fallback = exists("en_US.UTF-8") ? "en_US.UTF-8" : "C.UTF-8";
    // The system's LANG without its codeset: "de_DE.UTF-8" → "de_DE".
    std::string lang = systemLang();
    // Without a dot, find gives npos and the whole text stays. C.UTF-8 shrinks to C, which is not
    // an ll_CC form, so it leads to the fallback.
    lang = lang.substr(0, lang.find('.'));
    return localeFromApple(lang, exists, fallback);
  }();
  return value;
}

std::vector<std::string> buildEnv(const std::vector<std::string>& base, const std::string& dir, const shell& sh,
                                  const std::function<std::string()>& utf8Locale) {
  std::vector<std::string> out;
  for (const auto& e : base) {
    auto eq = e.find('=');
    // Entries without a name or without an equals sign are not variables and are dropped.
    if (eq == std::string::npos || eq == 0) continue;
    if (removedName(e.substr(0, eq))) continue;
    out.push_back(e);
  }
  // The shell's own variables are added after the filter, so removedName does not apply to them.
  for (const auto& e : sh.Env) out.push_back(e);
  out.push_back("TERM=xterm-256color");
  out.push_back("COLORTERM=truecolor");
  auto lastValue = [&](std::string_view name) -> std::pair<std::string, int> {
    for (int i = int(out.size()) - 1; i >= 0; --i) {
      const auto& e = out[size_t(i)];
      // The size test keeps the index in range, and the equals sign keeps LANGUAGE=de from
      // matching LANG.
      if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
        return {e.substr(name.size() + 1), i};
    }
    return {"", -1};
  };
  auto [lang, langAt] = lastValue("LANG");
  auto [lcAll, lcAt] = lastValue("LC_ALL");
  (void)lcAt;
  // LC_ALL outranks LANG, so a UTF-8 value there leaves LANG as it is. Otherwise LANG=C is erased
  // and, say, LANG=C.UTF-8 goes at the end. No entry may be added or removed between the lookup
  // and the erase, or langAt would point elsewhere.
  if (!hasUTF8(lang) && !hasUTF8(lcAll) && utf8Locale) {
    if (langAt >= 0) out.erase(out.begin() + langAt);
    out.push_back("LANG=" + utf8Locale());
  }
  if (auto [sv, at] = lastValue("SHELL"); (at < 0 || sv.empty()) && !sh.Path.empty()) out.push_back("SHELL=" + sh.Path);
  if (!dir.empty()) out.push_back("PWD=" + dir);
  return out;
}

Res<std::string> resolveDir(const std::string& dir, const std::function<std::string()>& home) {
  // This must come before the path is normalised: in "~/proj\0/../other" the part with the NUL
  // would cancel against the dots and vanish.
  if (!base::c_safe(dir)) return fail(kNoDir);
  std::string d = dir;
  if (d.empty() || d == "~" || d.starts_with("~/") || d.starts_with("~\\")) {
    std::string h = home ? home() : "";
    if (h.empty()) return fail(kNoDir);
    // Up to two characters means "", "~" or "~/", all of them home itself. For "~/proj" the first
    // two are cut and "proj" is joined to home.
    d = d.size() <= 2 ? h : base::path_join(h, d.substr(2));
  }
  // Relative paths and forms such as "~user" end here, as does a home that is not absolute.
  if (d.empty() || d[0] != '/') return fail(kNoDir);
  std::string clean = fs::path(d).lexically_normal().string();
  // Normalising "/a/b/." leaves "/a/b/", so the last slash is cut; the size test spares the root.
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined counts as no folder.
  if (!fs::is_directory(clean, ec)) return fail(kNoDir);
  return clean;
}

}  // namespace zvt::localterm
