// The survey's readers and its two caches.
#include "server/window/routes/survey.hpp"

#include <re2/re2.h>

#include <chrono>
#include <cstdlib>

#include "base/context.hpp"
#include "base/file.hpp"
#include "base/mutex.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "server/window/core/upkeep.hpp"

namespace zvt::window::routes {

namespace {

using Clock = std::chrono::steady_clock;

// Most of these match anywhere in a name and in any case. Short or common words are anchored:
// without the anchors of ^tor$, a program called monitor would count as a proxy.
const RE2& proxyProgram() {
  static const RE2 re(
      "(?i)clash|mihomo|verge|v2ray|xray|sing-?box|ss-?local|shadowsocks|trojan|hysteria|naive|tuic|brook|gost|"
      "privoxy|polipo|squid|tinyproxy|mitm|proxyman|charles|fiddler|burpsuite|surge|whistle|lantern|psiphon|^tor$|"
      "warp|outline|loon|stash|quantumult|shadowrocket|karing|hiddify|nekoray|nekobox|^adb$|frpc|chisel|"
      "cloudflared|ngrok|tunnel|proxy|socks|vpn|^qemu-system|^emulator|^idb_companion");
  return re;
}
// Whole names only, such as node or python3.11. They say nothing about the program being run, so
// carriesOut goes on to read the arguments.
const RE2& interpreter() {
  static const RE2 re("(?i)^(node|nodejs|deno|bun|python[0-9.]*|pypy[0-9.]*|ruby|java|perl|php|electron)$");
  return re;
}
// Finds -D alone or at the end of joined flags, as in -fND, and the option written out in any
// case. The flag itself is case-sensitive, because ssh's -d is not a dynamic forward.
const RE2& sshDynamic() {
  static const RE2 re("(?:^|\\s)-[0-9A-Za-z]*D|(?i:DynamicForward)");
  return re;
}

bool matches(const RE2& re, std::string_view s) { return RE2::PartialMatch(s, re); }

// The views point into s, so the text has to outlive the result; the same goes for lines below.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // The <= yields a last, empty line for text that ends in a newline, and one empty line for empty
  // text. Callers have to cope with blank lines.
  while (i <= s.size()) {
    size_t j = s.find('\n', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view l = s.substr(i, j - i);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.push_back(l);
    i = j + 1;
  }
  return out;
}

// A decimal port 1..65535, else 0.
int portOf(std::string_view s) {
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  int v = std::stoi(std::string(s));
  return v >= 1 && v <= 65535 ? v : 0;
}

// The pattern needs exactly one group, the digits. Each match moves the input forward, so several
// ports in one text are all found; a number such as 70000 is dropped by portOf.
void addAll(const RE2& re, std::string_view text, std::vector<int>& out) {
  re2::StringPiece in(text.data(), text.size());
  std::string num;
  while (RE2::FindAndConsume(&in, re, &num))
    if (int p = portOf(num)) out.push_back(p);
}

// These count as proxy ports whether or not anything listens on them. Some, such as 8888 and 5900,
// lie inside the development ranges of strict mode and are withheld from them once this set is
// passed to strictPorts.
constexpr int kWellKnown[] = {3128, 3129, 8021, 8118, 8888, 8889, 5037, 5900, 5901, 5902, 5903};
constexpr const char* kProxyVars[] = {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy", "all_proxy"};
struct settingsFile {
  const char* path;
  // True accepts a loopback port on any line, for formats where the address may stand on a line
  // that does not mention a proxy. False requires the word on the same line.
  bool everyLine;
};
constexpr settingsFile kSettings[] = {
    {".curlrc", true},
    {".config/curlrc", true},
    {".wgetrc", false},
    {".npmrc", false},
    {".yarnrc", false},
    {".yarnrc.yml", false},
    {".pip/pip.conf", false},
    {".config/pip/pip.conf", false},
    {"Library/Application Support/pip/pip.conf", false},
    {".condarc", true},
    {".cargo/config.toml", false},
    {".cargo/config", false},
    {".docker/config.json", false},
    {".ssh/config", false},
    {".gemrc", false},
    {".gradle/gradle.properties", false},
    {".m2/settings.xml", true},
    {".aria2/aria2.conf", false},
    {".config/aria2/aria2.conf", false},
    {".proxychains/proxychains.conf", true},
};
constexpr size_t kSettingsMax = size_t{1} << 20;

struct proxyPortCache {
  base::Mutex mu;
  bool valid GUARDED_BY(mu) = false;
  Clock::time_point at GUARDED_BY(mu);
  std::set<int> ports GUARDED_BY(mu);
};
proxyPortCache& portCache() {
  static proxyPortCache c;
  return c;
}
struct lookCache {
  base::Mutex mu;
  bool valid GUARDED_BY(mu) = false;
  Clock::time_point at GUARDED_BY(mu);
  portSurvey survey GUARDED_BY(mu);
};
lookCache& looked() {
  static lookCache c;
  return c;
}

}  // namespace

// The root is settled on the first call; after that only an assignment through the reference
// changes it.
std::string& surveyProcRoot() {
  static std::string root = [] {
#ifdef ZVT_TEST_HOOKS
    // End-to-end tests show the server a process table that cannot be read.
    if (const char* r = std::getenv("ZVT_TEST_PROC_ROOT"); r && *r) return std::string(r);
#endif
    return std::string("/proc");
  }();
  return root;
}

std::function<std::string()>& surveyHome() {
  static std::function<std::string()> home = [] {
    const char* h = std::getenv("HOME");
    // Without HOME the result is empty, and localProxyPorts then skips the settings files and git.
    return std::string(h ? h : "");
  };
  return home;
}

// Clears only the flags, one lock at a time. The old results stay in place until the next survey
// overwrites them.
void resetSurveyCaches() {
  {
    auto& c = portCache();
    base::MutexLock l(c.mu);
    c.valid = false;
  }
  auto& c = looked();
  base::MutexLock l(c.mu);
  c.valid = false;
}

std::vector<int> proxyPortsIn(std::string_view text, bool everyLine) {
  static const RE2 loopbackPort("(?i)(?:127\\.0\\.0\\.1|localhost|\\[::1\\]|0\\.0\\.0\\.0)[:\\s]+(\\d{2,5})\\b");
  static const RE2 mentions("(?i)proxy|socks");
  // The bind address is optional: "DynamicForward 1080" and "DynamicForward localhost:1080" both
  // give 1080.
  static const RE2 sshForward("(?im)^\\s*DynamicForward[\\s=]+\"?(?:[^\\s:\"]+:|\\[[^\\]]*\\]:)?(\\d{1,5})\\b");
  static const RE2 propHost("(?im)proxyHost\\s*[=:]\\s*(?:127\\.0\\.0\\.1|localhost)");
  static const RE2 propPort("(?im)proxyPort\\s*[=:]\\s*(\\d{2,5})");
  static const RE2 maven("(?is)<host>\\s*(?:127\\.0\\.0\\.1|localhost)\\s*</host>\\s*<port>\\s*(\\d{2,5})\\s*</port>");
  std::vector<int> out;
  for (auto l : lines(text))
    if (everyLine || matches(mentions, l)) addAll(loopbackPort, l, out);
  addAll(sshForward, text, out);
  // Host and port are separate properties in no fixed order, so one loopback proxyHost makes each
  // proxyPort in the text count.
  if (matches(propHost, text)) addAll(propPort, text, out);
  addAll(maven, text, out);
  return out;
}

bool runsAProxy(std::string_view arg) {
  // Flags, assignments and URLs are data for the program, not the program itself; a URL that
  // merely contains "proxy" must not count.
  if (arg.starts_with("-") || arg.find('=') != std::string_view::npos || arg.find("://") != std::string_view::npos)
    return false;
  auto parts = base::split(arg, '/');
  if (parts.empty()) return false;
  if (matches(proxyProgram(), parts.back()) || parts.back() == "w2") return true;
  // The script's own name may say nothing, so the package folder is tried:
  // /opt/node_modules/http-proxy/bin/run.js counts because of http-proxy. Other folders are
  // ignored, so a project kept in a folder called proxy does not count by that alone.
  for (size_t i = 0; i + 1 < parts.size(); ++i)
    if ((parts[i] == "node_modules" || parts[i] == "site-packages" || parts[i] == "gems") &&
        matches(proxyProgram(), parts[i + 1]))
      return true;
  return false;
}

// Judges by the process name where that is enough, and by the command line for ssh and
// interpreters. An empty name is replaced by the last path part of the first word.
bool carriesOut(std::string name, std::string_view cmdline) {
  auto ws = words(cmdline);
  if (name.empty() && !ws.empty()) {
    std::string_view first = ws[0];
    if (auto s = first.rfind('/'); s != std::string_view::npos) first.remove_prefix(s + 1);
    name = std::string(first);
  }
  // An ssh whose command line could not be read counts as carrying, since a dynamic forward cannot
  // be ruled out.
  if (name == "ssh" || name == "autossh") return ws.empty() || matches(sshDynamic(), cmdline);
  if (!matches(interpreter(), name)) return matches(proxyProgram(), name);
  // Word 0 is the interpreter itself, so the search starts at its arguments.
  for (size_t i = 1; i < ws.size(); ++i)
    if (runsAProxy(ws[i])) return true;
  return false;
}

std::set<int> carriersOut(const std::vector<listener>& ls,
                          const std::function<std::map<pid_t, std::string>(const std::vector<pid_t>&)>& lookup) {
  // Only names that do not settle the matter need a command line. They are fetched in one lookup,
  // each pid once even if it holds several ports.
  std::set<pid_t> need;
  for (const auto& l : ls)
    if (l.name.empty() || l.name == "ssh" || l.name == "autossh" || matches(interpreter(), l.name)) need.insert(l.pid);
  std::map<pid_t, std::string> cmds;
  if (!need.empty() && lookup) cmds = lookup(std::vector<pid_t>(need.begin(), need.end()));
  std::set<int> out;
  for (const auto& l : ls) {
    // A socket whose owner we may not read could be anything: it is kept out.
    if (l.ownerHidden) {
      out.insert(l.port);
      continue;
    }
    auto it = cmds.find(l.pid);
    if (carriesOut(l.name, it == cmds.end() ? std::string_view{} : std::string_view(it->second))) out.insert(l.port);
  }
  return out;
}

// Reads only rows below a header that names the pid column; until one is seen, offset is 0 and
// rows are skipped.
std::vector<listener> parseListeners(std::string_view text) {
  static const RE2 procCol("^(?:(.+?):)?(\\d+)(?: |$)");
  std::vector<listener> out;
  size_t offset = 0;
  for (auto line : lines(text)) {
    auto f = words(line);
    size_t k = f.size();
    for (size_t i = 0; i < f.size(); ++i)
      if (f[i] == "(state)") {
        k = i;
        break;
      }
    if (k < f.size()) {
      auto after = [&](std::string_view want) -> bool {
        for (size_t i = 0; i < f.size(); ++i)
          if (f[i] == want) {
            if (i > k) {
              // The distance from the state column is kept, not the index, because header titles
              // such as "Local Address" are two words but one field in a row. With (state) at 7
              // and process:pid at 12 the offset is 5, and since a row has its state at 5, its pid
              // column starts at 10.
              offset = i - k;
              return true;
            }
            return false;
          }
        return false;
      };
      if (!after("process:pid")) after("pid");
      continue;
    }
    if (offset == 0 || f.size() < offset + 6 || f[5] != "LISTEN" || !f[0].starts_with("tcp")) continue;
    // The port follows the last dot: 127.0.0.1.7890 gives 7890.
    auto dot = f[3].rfind('.');
    if (dot == std::string_view::npos) continue;
    std::string_view ps = f[3].substr(dot + 1);
    if (ps.empty() || ps.size() > 5 || ps.find_first_not_of("0123456789") != std::string_view::npos) continue;
    listener l;
    l.port = std::stoi(std::string(ps));
    std::string col;
    // A process name may contain blanks, so the words are joined again before matching: "My
    // App:812 0" gives the name "My App" and pid 812.
    for (size_t i = 5 + offset; i < f.size(); ++i) {
      if (!col.empty()) col += ' ';
      col += f[i];
    }
    std::string name, pid;
    if (RE2::PartialMatch(col, procCol, &name, &pid)) {
      l.name = name;
      // A pid of ten or more digits becomes 0, as std::stoi could throw on it.
      l.pid = pid.size() <= 9 ? std::stoi(pid) : 0;
    }
    out.push_back(std::move(l));
  }
  return out;
}

std::vector<std::string> parseUnixSockets(std::string_view text) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto line : lines(text)) {
    std::string_view rest = line;
    bool ok = true;
    // Steps over eight columns and takes the rest of the line as the path, so blanks inside a path
    // survive. A row with no ninth column leaves nothing and is dropped by the check for a leading
    // slash.
    for (int i = 0; i < 8; ++i) {
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      if (rest.empty()) {
        ok = false;
        break;
      }
      auto b = rest.find_first_of(" \t");
      rest = b == std::string_view::npos ? std::string_view{} : rest.substr(b);
    }
    if (!ok) continue;
    std::string p(base::trim_space(rest));
    if (p.starts_with("/") && seen.insert(p).second) out.push_back(std::move(p));
  }
  return out;
}

std::vector<int> parseScutilProxy(std::string_view text) {
  std::map<std::string, std::string, std::less<>> kv;
  for (auto l : lines(text)) {
    // Split at the first colon only, so an IPv6 address in the value stays whole.
    auto c = l.find(':');
    if (c == std::string_view::npos) continue;
    kv[std::string(base::trim_space(l.substr(0, c)))] = std::string(base::trim_space(l.substr(c + 1)));
  }
  auto get = [&](const std::string& k) {
    auto it = kv.find(k);
    return it == kv.end() ? std::string() : it->second;
  };
  std::vector<int> out;
  for (std::string p : {"HTTP", "HTTPS", "SOCKS"}) {
    if (get(p + "Enable") != "1") continue;
    int port = portOf(get(p + "Port"));
    // localPortOf gives 0 for a host that is not loopback, so a proxy on another computer fails
    // this comparison and adds no port.
    if (port && localPortOf(get(p + "Proxy") + ":" + get(p + "Port")) == port) out.push_back(port);
  }
  return out;
}

// The lock is held for the whole refresh, files and git included, so callers arriving meanwhile
// wait and then share the result. A source that cannot be read adds nothing, which leaves at least
// the well-known ports. A changed setting may take 30 seconds to show.
std::set<int> localProxyPorts() {
  auto& c = portCache();
  base::MutexLock l(c.mu);
  if (c.valid && Clock::now() - c.at < std::chrono::seconds(30)) return c.ports;
  std::set<int> ports(std::begin(kWellKnown), std::end(kWellKnown));
  for (const char* v : kProxyVars)
    if (const char* val = std::getenv(v); val && *val)
      if (int p = localPortOf(val); p > 0) ports.insert(p);
  const std::string home = surveyHome() ? surveyHome()() : std::string();
  if (!home.empty()) {
    for (const auto& f : kSettings) {
      auto text = base::read_placed(home + "/" + f.path, kSettingsMax);
      if (!text) continue;
      for (int p : proxyPortsIn(*text, f.everyLine)) ports.insert(p);
    }
    // One deadline for the outside commands (macOS's proxy settings have no Linux tool).
    auto [ctx, cancel] = base::Context::Background().with_timeout(std::chrono::seconds(3));
    if (gitUsable()) {
      base::ProcessSpec invocation;
      invocation.argv = {"git", "config", "--get-regexp", "^(https?\\.(.*\\.)?proxy|remote\\..*\\.proxy|core\\.gitproxy)$"};
      // Run from the home folder, so the folder the server was started in does not choose which
      // repository's settings are read.
      invocation.dir = home;
      invocation.in = base::Stdio::Null;
      invocation.out = base::Stdio::Pipe;
      invocation.err = base::Stdio::Null;
      invocation.new_process_group = true;
      if (auto r = base::run_process(ctx, invocation); r && r->status.ok())
        for (auto line : lines(r->out)) {
          auto t = base::trim_space(line);
          auto b = t.find_first_of(" \t");
          if (b == std::string_view::npos) continue;
          if (int p = localPortOf(base::trim_space(t.substr(b))); p > 0) ports.insert(p);
        }
    }
    cancel();
  }
  c.ports = ports;
  c.at = Clock::now();
  c.valid = true;
  return ports;
}

// Either listing failing makes the whole survey fail, and nothing is stored then, so the next call
// reads the process table again instead of repeating the error for three seconds.
base::Result<portSurvey> lookAround() {
  auto& c = looked();
  base::MutexLock l(c.mu);
  if (c.valid && Clock::now() - c.at < std::chrono::seconds(3)) return c.survey;
  const std::string root = surveyProcRoot();
  auto fail = [] { return base::Result<portSurvey>(base::Fail(ErrCannotSurvey, ErrCannotSurvey.name)); };
  auto ls = procListeners(root);
  // An empty list is treated like an unreadable one; otherwise it would pass for a computer on
  // which no port carries traffic out.
  if (!ls || ls->empty()) return fail();
  auto socks = procUnixSockets(root);
  if (!socks) return fail();
  portSurvey s;
  s.carriers = carriersOut(*ls, [&](const std::vector<pid_t>& pids) { return procCommandLines(root, pids); });
  s.sockets = std::move(*socks);
  c.survey = s;
  c.at = Clock::now();
  c.valid = true;
  return s;
}

}  // namespace zvt::window::routes
