#include "app/core/insights/ssh.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "app/core/insights/icutext.hpp"
#include "app/core/l10n.hpp"

namespace orvane {

namespace {

// The first character cannot be "-" and the length is 1 to 253. Colons are allowed for IPv6
// addresses such as ::1.
const RE2& hostRe() {
  static const RE2 re("^[A-Za-z0-9:][A-Za-z0-9.:\\-]{0,252}$");
  return re;
}
// Leaves out "@" and ":", which would shift the borders between the parts of the address.
const RE2& userRe() {
  static const RE2 re("^[A-Za-z0-9_][A-Za-z0-9._\\-]{0,63}$");
  return re;
}

// Absent and 22 count as the same, so neither is written out.
bool isDefaultPort(const std::optional<int64_t>& port) { return !port || *port == 22; }

bool hasUser(const SSHHostData& h) { return h.user && !h.user->empty(); }

// Reads an ssh:// address back into user, host and port. The built text must come back
// unchanged, so an address that would parse to something else is never handed on.
struct ParsedURL {
  std::string user, host;
  std::optional<int64_t> port;
};
std::optional<ParsedURL> parseBack(std::string_view u) {
  constexpr std::string_view scheme = "ssh://";
  if (u.substr(0, scheme.size()) != scheme) return std::nullopt;
  u.remove_prefix(scheme.size());
  if (u.empty() || u.find_first_of("/?#") != std::string_view::npos) return std::nullopt;
  ParsedURL p;
  if (auto at = u.rfind('@'); at != std::string_view::npos) {
    p.user = std::string(u.substr(0, at));
    if (p.user.empty() || p.user.find_first_of("@:[]") != std::string::npos) return std::nullopt;
    u.remove_prefix(at + 1);
  }
  std::string_view rest;
  // An IPv6 host holds colons itself, so its end is the closing bracket and not the first colon.
  if (!u.empty() && u.front() == '[') {
    auto close = u.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    p.host = std::string(u.substr(1, close - 1));
    rest = u.substr(close + 1);
  } else {
    auto colon = u.find(':');
    // Without a colon the count is npos, and substr takes all that is left.
    p.host = std::string(u.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : u.substr(colon);
    if (p.host.find_first_of("[]") != std::string::npos) return std::nullopt;
  }
  if (p.host.empty()) return std::nullopt;
  if (!rest.empty()) {
    if (rest.front() != ':' || rest.size() < 2) return std::nullopt;
    int64_t port = 0;
    auto digits = rest.substr(1);
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The number must reach the end of the text: "22x" stops early and is refused.
    if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::nullopt;
    p.port = port;
  }
  return p;
}

}  // namespace

std::string SSHHostData::subtitle(bool masked) const {
  std::string out;
  if (!masked) {
    out = host;
  } else if (!host.empty()) {
    const auto p = icutext::graphemePrefix(host, 2, 3);
    // A count of 2 or less shows bullets alone; otherwise the first p.bytes bytes stay readable.
    out = p.count <= 2 ? "••" : host.substr(0, p.bytes) + "•••";
  }
  if (!isDefaultPort(port)) out += ":" + std::to_string(*port);
  if (user && !user->empty()) out = *user + "@" + out;
  return out;
}

bool SSHLauncher::hostOk(const std::string& host) { return RE2::FullMatch(host, hostRe()); }
bool SSHLauncher::userOk(const std::string& user) { return RE2::FullMatch(user, userRe()); }

std::optional<std::string> SSHLauncher::url(const SSHHostData& h) {
  if (!hostOk(h.host)) return std::nullopt;
  if (h.port && (*h.port < 1 || *h.port > 65535)) return std::nullopt;
  std::string u = "ssh://";
  if (hasUser(h)) {
    if (!userOk(*h.user)) return std::nullopt;
    u += *h.user + "@";
  }
  const bool v6 = h.host.find(':') != std::string::npos;
  u += v6 ? "[" + h.host + "]" : h.host;
  if (!isDefaultPort(h.port)) u += ":" + std::to_string(*h.port);
  auto back = parseBack(u);
  // Port 22 was left out of the text, so the expected port is then none and not 22.
  if (!back || back->host != h.host || back->user != (hasUser(h) ? *h.user : std::string{}) ||
      back->port != (isDefaultPort(h.port) ? std::nullopt : h.port))
    return std::nullopt;
  return u;
}

std::optional<std::vector<std::string>> SSHCommand::arguments(const SSHHostData& h) {
  // Called only for its checks; the address is dropped.
  if (!SSHLauncher::url(h)) return std::nullopt;
  std::vector<std::string> args;
  if (!isDefaultPort(h.port)) {
    args.push_back("-p");
    args.push_back(std::to_string(*h.port));
  }
  // "--" ends ssh's options: nothing from the record is read as one.
  args.push_back("--");
  // Here an IPv6 host goes without brackets. Port 2222 and user "me" give: -p 2222 -- me@host.
  args.push_back(hasUser(h) ? *h.user + "@" + h.host : h.host);
  return args;
}

std::vector<std::string> SSHCommand::environment(const EnvMap& app) {
  std::vector<std::string> env = {"TERM=xterm-256color", "COLORTERM=truecolor", "LANG=en_US.UTF-8"};
  // These are passed on even when empty, while the second list skips empty values.
  for (const char* name : {"LOGNAME", "USER", "DISPLAY", "LC_TYPE", "HOME"}) {
    if (auto it = app.find(name); it != app.end()) env.push_back(std::string(name) + "=" + it->second);
  }
  std::vector<std::pair<std::string, std::string>> extra;
  for (const char* name : {"SSH_AUTH_SOCK", "PATH", "SHELL", "LC_ALL", "LC_CTYPE"}) {
    if (auto it = app.find(name); it != app.end() && !it->second.empty()) extra.emplace_back(name, it->second);
  }
  // The repair works on a copy because the caller's map is const.
  EnvMap repaired = app;
  ShellEnvironment::repairTMPDIR(repaired);
  if (auto it = repaired.find("TMPDIR"); it != repaired.end() && !it->second.empty())
    extra.emplace_back("TMPDIR", it->second);
  // Sorting by name gives the extras a fixed order whatever the order of the lists above.
  std::sort(extra.begin(), extra.end());
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

std::string disconnectNote(std::optional<int> status) {
  const bool zh = L10n::isChinese();
  if (!status) return zh ? "连接已断开" : "Disconnected";
  // A raw wait status: the low 7 bits hold the signal and the next byte the exit code. So 9 means
  // signal 9, and 65280 (255 * 256) means exit code 255.
  const int sig = *status & 127;
  if (sig != 0)
    return (zh ? "连接已结束(信号 " : "Session ended (signal ") + std::to_string(sig) + ")";
  const int code = (*status >> 8) & 255;
  if (code == 0) return zh ? "连接已断开" : "Disconnected";
  return (zh ? "连接已断开(ssh 退出码 " : "Disconnected (ssh exit code ") + std::to_string(code) + ")";
}

std::string disconnectText(std::optional<int> status) {
  // Written for a terminal: "\x1b[2m" dims the note and "\x1b[0m" resets the style for what
  // follows.
  return "\r\n\x1b[2m[" + disconnectNote(status) + L10n::pick("。关掉窗口即可", ". Close the window when done") +
         "]\x1b[0m\r\n";
}

SSHPaneModel SSHPaneModel::make(const InsightsStore::State& s, bool reveal, int64_t now) {
  SSHPaneModel m;
  m.toolbar = InsightsToolbar::make(reveal);
  m.state = InsightsStateSection::make(s);
  // A state section takes the place of the host list, so hosts stays unset in that case.
  if (m.state || !s.overview) return m;
  const OverviewData& o = *s.overview;
  SSHHostsSection sec;
  sec.header = L10n::pick("远程主机", "Remote Hosts");
  if (o.sshHosts.empty())
    sec.emptyText = L10n::pick("手机上的 SSH 主机还没同步过来。把手机 App 更新到新版、连上这台电脑,就会自动同步过来。",
                               "Your phone's SSH hosts haven't synced yet. Update the phone app and connect to this "
                               "computer — they sync automatically.");
  for (const auto& h : o.sshHosts) {
    SSHHostRowView r;
    r.id = h.id;
    r.title = h.name && !h.name->empty() ? *h.name : h.host;
    r.subtitle = h.subtitle(!reveal);
    // reveal is turned round, since subtitle asks whether to mask.
    r.canConnect = SSHCommand::arguments(h).has_value();
    r.canOpenURL = SSHLauncher::url(h).has_value();
    r.host = h;
    sec.rows.push_back(std::move(r));
  }
  // The line is left out when Fmt::ago returns nothing.
  if (auto ago = Fmt::ago(o.sshHostsAt, now)) sec.syncedLine = L10n::pick("从手机同步 · ", "Synced from your phone · ") + *ago;
  sec.footer = L10n::pick(
      "只同步名称、地址、端口和用户名,密码和私钥留在手机上。点「连接」会在 Orvane 里打开终端窗口,用这台电脑自己的 SSH "
      "密钥登录;没有的话就在窗口里输入密码。关掉窗口即断开。",
      "Only names, addresses, ports and user names sync — passwords and keys stay on your phone. “Connect” opens a "
      "terminal window inside Orvane and signs in with this computer's own SSH keys; otherwise type the password "
      "there. Close the window to disconnect.");
  m.hosts = std::move(sec);
  return m;
}

// Supplies the current time in seconds; the other overload takes it as an argument, so its result
// can be repeated.
SSHPaneModel SSHPaneModel::make(const InsightsStore::State& s, bool reveal) {
  return make(s, reveal, static_cast<int64_t>(std::time(nullptr)));
}

}  // namespace orvane
