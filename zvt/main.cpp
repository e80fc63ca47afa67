#include "zvt/main.hpp"

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>


#include <cstdio>
#include <iostream>
#include <map>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/desktop/overlay.hpp"
#include "server/egress/probe.hpp"
#include "server/executor/strict.hpp"
#include "server/mcplead/mcplead.hpp"
#include "zvt/accountcli.hpp"
#include "zvt/admin.hpp"
#include "zvt/compacthook.hpp"
#include "zvt/config.hpp"
#include "zvt/daemon.hpp"
#include "zvt/flags.hpp"
#include "zvt/hook.hpp"
#include "zvt/pairing.hpp"
#include "server/vm/forwarder.hpp"
#include "vmhelper/channel/agent.hpp"
#include "zvt/service.hpp"
#include "zvt/update.hpp"
#include "zvt/version.hpp"

namespace zvt::cli {

namespace {

const std::string kHelp = R"(
  Quorrel · zvt %s — drive Claude Code on your computer from your phone

  Start
    zvt up                    install as a background service + start on boot (recommended)
    zvt start                 start in the background (no start-on-boot)
    zvt                       run in the foreground, Ctrl-C to quit (debugging)
    zvt stop | restart        stop | restart
    zvt down                  stop and remove start-on-boot

  Pair a phone
    zvt qr                    show the pairing QR code again
    zvt code                  mint an 8-digit pairing code (~10 min) when you can't scan

  Everyday
    zvt status                is it running, how many phones are connected
    zvt logs                  tail the logs (start here when something is wrong)
    zvt update                upgrade to the latest version and restart
    zvt version               print the version
    zvt uninstall             uninstall

  Common options (append to any command above)
    -addr 0.0.0.0:7280        listen address and port — CHANGE THE PORT HERE
    -instance <name>          run several daemons, each with its own state dir
    -mode direct|relay|both   direct / relay / both (default both)
    -relay-url <url>          your own relay server (defaults to the official one)
    -web <dir>                web-client static dir ("" disables the web client)

  Examples
    zvt up -addr 0.0.0.0:9000        start on port 9000
    zvt start -instance work         run a second, independent instance
    zvt restart                      restart reusing the last start options

  Options are only needed at start time: status / stop / restart / qr reuse them.

)";

const char* const kCandidates[] = {"up",   "down", "start",  "stop",    "restart", "status", "logs",     "qr",
                                   "pair", "code", "update", "upgrade", "version", "help",   "uninstall"};

const std::chrono::system_clock::time_point g_start = std::chrono::system_clock::now();
std::string g_own_exe;
std::string g_argv0;

void record_own_executable(const std::string& argv0) {
  g_argv0 = argv0;
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) {
    g_own_exe.clear();
    return;
  }
  std::string p(buf, static_cast<size_t>(n));
  if (!p.empty() && p[0] != '/') {
    if (p.rfind("./", 0) == 0) p.erase(0, 2);
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd)) p = std::string(cwd) + "/" + p;
  }
  g_own_exe = p;
}

// Internal modes started by other programs.
const std::map<std::string, ModeFunc>& internal_modes() {
  static const std::map<std::string, ModeFunc> m = {
      {"__hook", [](const std::vector<std::string>& rest) { return hookMain(rest, std::cin, std::cout); }},
      {"__compact", [](const std::vector<std::string>& rest) { return compactHookMain(rest, 0, std::cout); }},
      {std::string(executor::kConfineMode),
       [](const std::vector<std::string>& rest) { return executor::ConfineMain(rest); }},
      {std::string(kStrictRunMode), strictRunMain},
      {"__egress_probe", [](const std::vector<std::string>&) { return egress::ProbeMain(std::cout); }},
      {"_overlay", [](const std::vector<std::string>& rest) { return desktop::OverlayMain(rest); }},
      {"vm-egress", [](const std::vector<std::string>& rest) { return zvt::vm::EgressForwardMain(rest); }},
      {"vm-agent", [](const std::vector<std::string>& rest) { return vmchannel::agent_main(rest); }},
  };
  return m;
}

// User commands that the strict-mode guard checks before they run.
const std::map<std::string, ModeFunc>& commands() {
  static const std::map<std::string, ModeFunc> m = {
      {"log", logsMain},
      {"logs", logsMain},
      {"start", startMain},
      {"stop", stopMain},
      {"restart", restartMain},
      {"status", statusMain},
      {"up", upMain},
      {"down", downMain},
      {"uninstall", uninstallMain},
      {"shell-init", shellInitMain},
      {"update", updateMain},
      {"upgrade", updateMain},
      {"account", accountMain},
      {"accounts", accountMain},
      {"account-dir", accountDirMain},
  };
  return m;
}

bool is_help(const std::string& a) { return a == "help" || a == "-h" || a == "-help" || a == "--help"; }
bool is_version(const std::string& a) { return a == "version" || a == "-v" || a == "--version"; }

int run_server(const std::vector<std::string>& args) {
  auto cfg = ParseConfig(args);
  if (!cfg) {
    if (!cfg.error().is(ErrFlagParse)) std::cerr << cfg.error().message() << "\n";
    return 2;
  }
  applySavedDaemonConfig(*cfg);
  auto st = RunDaemon(*cfg, args);
  if (!st) {
    if (st.error().is(base::ErrCanceled)) {
      base::logf("stopped — clean shutdown (stop signal / zvt stop)");
      return 0;
    }
    base::logf("fatal: {}", st.error().message());
    return 1;
  }
  return 0;
}

}  // namespace

std::string HelpText(const std::string& version) {
  std::string out = kHelp;
  out.replace(out.find("%s"), 2, version);
  return out;
}

size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::string Suggest(const std::string& word) {
  const std::string w = base::ascii_lower(word);
  std::string best;
  size_t best_d = 99;
  for (const char* c : kCandidates) {
    size_t d = EditDistance(w, c);
    if (d < best_d) best_d = d, best = c;
  }
  size_t allowed = w.size() <= 4 ? 1 : 2;
  if (best == "down" || best == "stop" || best == "uninstall") allowed = 1;
  return best_d <= allowed ? best : "";
}

bool ManagesDaemon(const std::vector<std::string>& args) {
  if (args.empty()) return true;
  const std::string& a = args[0];
  static const char* const kWords[] = {"up", "down", "stop", "start", "update", "restart", "upgrade", "uninstall"};
  for (const char* w : kWords) {
    if (a == w) return true;
  }
  if (!a.empty() && a[0] == '-') {
    return !(a == "-h" || a == "--help" || a == "-help" || a == "-v" || a == "-version" || a == "--version");
  }
  return false;
}

int64_t ProcessStartUnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(g_start.time_since_epoch()).count();
}

std::string OwnExecutable() { return g_own_exe.empty() ? g_argv0 : g_own_exe; }

std::string leadMCPBin() {
  std::string p = OwnExecutable();
  if (p.empty()) return g_argv0;
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf)) return buf;
  return p;
}

int Main(const std::vector<std::string>& argv) {
  record_own_executable(argv.empty() ? "" : argv[0]);
  // A client that goes away mid-write must not end the server.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  const bool has_first = !args.empty();
  const std::string first = has_first ? args[0] : "";
  const std::vector<std::string> rest = has_first ? std::vector<std::string>(args.begin() + 1, args.end())
                                                  : std::vector<std::string>{};

  if (has_first) {
    if (auto it = internal_modes().find(first); it != internal_modes().end()) return it->second(rest);
    if (first == "mcp-lead") {
      std::cout.flush();
      return mcplead::Main(Version(), STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v ? v : "");
      });
    }
    if (first == "qr" || first == "pair") return QrMain(rest);
    if (first == "code") return CodeMain(rest);
  }

  if (ManagesDaemon(args) && executor::Confined()) {
    std::cerr << "zvt: this shell belongs to an AI session in strict mode, which can only reach that account's "
                 "proxy. A server started here could not reach anything. Run this from your own terminal or the "
                 "desktop app instead.\n";
    return 1;
  }

  if (has_first) {
    if (is_help(first)) {
      std::cout << HelpText(Version()) << std::flush;
      return 0;
    }
    if (is_version(first)) {
      std::cout << "zvt " << Version() << "\n" << std::flush;
      return 0;
    }
    if (auto it = commands().find(first); it != commands().end()) return it->second(rest);
    if (first.empty() || first[0] != '-') {
      std::string msg = "zvt: unknown command " + base::quote(first) + ".\n";
      if (std::string s = Suggest(first); !s.empty()) msg += "Did you mean:  zvt " + s + "\n";
      msg += "Run  zvt help  to see every command.\n";
      msg += "(If you expected this command to exist, your zvt is out of date — update with:  npm i -g "
             "quorrel-cli@latest)\n";
      std::cerr << msg << std::flush;
      return 2;
    }
  }
  return run_server(args);
}

}  // namespace zvt::cli
