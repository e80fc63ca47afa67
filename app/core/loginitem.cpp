/*
 * Keeps the autostart entry on disk and the published state in step. The file is the authority:
 * set() writes or removes it, and refresh() then reads it back to work out enabled, so a failed
 * change does not show as done. Quoting and unquoting mirror each other: quoteExecArg() escapes
 * the argument first and the desktop value second, and execProgram() undoes them in the opposite
 * order, so that its result can be compared with program_.
 */
#include "app/core/loginitem.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/core/daemonconfig.hpp"
#include "app/core/files.hpp"
#include "app/core/xdg.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"

namespace orvane {

namespace base = zvt::base;

namespace {

// The string-value escapes of a desktop entry, applied after the Exec quoting.
std::string escapeValue(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// A backslash before an unknown character, or at the very end, is kept as it stands.
std::string unescapeValue(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    switch (s[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: out += '\\'; out += s[i];
    }
  }
  return out;
}

// The [Desktop Entry] group's keys (the first value of each).
std::map<std::string, std::string> entryKeys(const std::string& text) {
  std::map<std::string, std::string> keys;
  bool inGroup = false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Any other group header turns reading off again, so an Exec key in an action group is not
      // taken.
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inGroup) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    size_t v = eq + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    keys.emplace(key, line.substr(v));
  }
  return keys;
}

}  // namespace

LoginItem::LoginItem(std::string autostartDir, std::string program)
    : dir_(std::move(autostartDir)), path_(dir_ + "/" + kFileName), program_(std::move(program)) {}

LoginItem::LoginItem() : LoginItem(xdgDir("XDG_CONFIG_HOME", ".config") + "/autostart", runningProgram()) {}

// Worked through, /a$b becomes "/a\$b" by the quoting and "/a\\$b" by escapeValue(), because a
// reader undoes the value escapes before it looks at the quotes.
std::string LoginItem::quoteExecArg(const std::string& arg) {
  std::string q = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
    if (c == '%') q += '%';  // "%%" is a literal percent, never a field code
    q += c;
  }
  q += '"';
  return escapeValue(q);
}

// Only the first word counts; what follows it, such as " --login-item", is ignored.
std::optional<std::string> LoginItem::execProgram(const std::string& exec) {
  const std::string s = unescapeValue(exec);
  std::string prog;
  size_t i = 0;
  if (!s.empty() && s[0] == '"') {
    for (i = 1; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 1 < s.size()) {
        prog += s[++i];
      } else if (s[i] == '"') {
        break;
      } else {
        prog += s[i];
      }
    }
    if (i >= s.size()) return std::nullopt;  // no closing quote
  } else {
    for (; i < s.size() && s[i] != ' ' && s[i] != '\t'; ++i) prog += s[i];
  }
  std::string out;
  for (size_t k = 0; k < prog.size(); ++k) {
    // Percent signs are resolved after the quotes: "%%" gives one "%", and a single "%", even at
    // the end, rejects the key.
    if (prog[k] == '%') {
      if (k + 1 < prog.size() && prog[k + 1] == '%') {
        out += '%';
        ++k;
        continue;
      }
      return std::nullopt;  // a field code in the program itself
    }
    out += prog[k];
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string LoginItem::desktopEntry(const std::string& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Orvane\n"
         "Comment=Starts Orvane and its service at login\n"
         "Exec=" +
         quoteExecArg(program) +
         " --login-item\n"
         "Icon=com.brindle.Orvane\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool LoginItem::isInstalled(const std::string& program, const std::string& home) {
  if (program.starts_with("/usr/") || program.starts_with("/opt/")) return true;
  if (home.empty() || home == "/") return false;
  // Trailing slashes go first, so "/home/u/" leads to the prefix "/home/u/.local/" without a
  // doubled slash.
  std::string h = home;
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  return program.starts_with(h + "/.local/");
}

void LoginItem::refresh() {
  bool on = false;
  auto text = base::read_placed(path_, 64 * 1024);
  if (text) {
    auto keys = entryKeys(*text);
    auto exec = keys.find("Exec");
    auto hidden = keys.find("Hidden");
    auto gnome = keys.find("X-GNOME-Autostart-enabled");
    const bool isHidden = hidden != keys.end() && hidden->second == "true";
    const bool off = gnome != keys.end() && gnome->second == "false";
    // An entry that starts another path counts as off. A malformed Exec gives no value, which
    // never equals program_.
    on = exec != keys.end() && execProgram(exec->second) == program_ && !isHidden && !off;
  }
  const bool changed = on != enabled || needsApproval;
  enabled = on;
  needsApproval = false;
  if (changed) notify();
}

void LoginItem::set(bool on) {
  const bool hadError = error.has_value();
  error.reset();
  if (on) {
    base::Status st = base::make_dirs(dir_, 0700);
    if (st) st = base::write_file_atomic(path_, desktopEntry(program_), 0644);
    if (!st) error = st.error().message();
  } else if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    // ENOENT does not get here: with the entry already gone, the switch is off as asked.
    error = std::string(std::strerror(errno));
  }
  if (error) base::logf("launch at login: {}", *error);
  const bool wasEnabled = enabled;
  refresh();
  // refresh() has already notified if enabled changed. This call covers what it does not look at:
  // an error that came or went, and a failure that left enabled as it was.
  if (hadError != error.has_value() || (error && wasEnabled == enabled)) notify();
}

void LoginItem::enableOnFirstLaunchIfInstalled(Settings& defaults, const std::string& program) {
  // Returning here for a program that is not installed leaves the flag unset, so a later run from
  // an installed place still gets the default. The flag is set before set() runs, so a failed
  // write is not tried again at the next launch and a user's later "off" stands.
  if (defaults.flag(Settings::kLoginItemDefaulted) || !isInstalled(program, base::home_dir())) return;
  (void)defaults.setFlag(Settings::kLoginItemDefaulted, true);
  // enabled is false until the file has been read; without this step an entry already in place
  // would be written again.
  refresh();
  if (!enabled) set(true);
}

int LoginItem::observe(std::function<void()> fn) { return observers_.add(std::move(fn)); }

void LoginItem::unobserve(int id) { observers_.remove(id); }

void LoginItem::notify() { observers_.notify(); }

}  // namespace orvane
