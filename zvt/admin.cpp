#include "zvt/admin.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/safe_path.hpp"
#include "base/strings.hpp"
#include "zvt/ctlsock.hpp"
#include "zvt/lock.hpp"
#include "zvt/main.hpp"
#include "zvt/pairing.hpp"
#include "zvt/portproc.hpp"
#include "zvt/service.hpp"

namespace zvt::cli {

namespace {

// How much of a log `logs` reads: far more than the lines it shows.
constexpr uint64_t kLogTailBytes = uint64_t{4} << 20;

using namespace std::chrono_literals;

constexpr auto kWaitStep = 200ms;

const char* const kAppRun =
    "This computer's Quorrel is run by the Orvane desktop app — use its menu bar icon instead (Start / Stop / "
    "Restart Service, Launch at Login).";

// Checks `cond` at most n times, sleeping between checks; true once it holds.
bool waitFor(int n, const std::function<bool()>& cond) {
  for (int i = 0; i < n; ++i) {
    if (cond()) return true;
    if (i + 1 < n) std::this_thread::sleep_for(kWaitStep);
  }
  return false;
}

// The configuration of stop, status, logs and restart: the flags with daemon.json applied.
std::optional<Config> savedConfig(const std::vector<std::string>& args, std::string_view cmd) {
  auto c = ParseConfig(args);
  if (!c) {
    std::cerr << cmd << ": invalid arguments: " << c.error().message() << "\n";
    return std::nullopt;
  }
  applySavedDaemonConfig(*c);
  return *c;
}

}  // namespace

std::string instanceSuffix(const std::string& name) { return name.empty() ? "" : " -instance " + name; }

std::string lastLines(const std::string& text, size_t n) {
  std::string_view t = text;
  while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  auto lines = base::split(t, '\n');
  const size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

void printOtherInstances(const Config& c, std::ostream& out) {
  const std::string home = base::home_dir();
  if (home.empty() || c.StatePath.empty()) return;
  const std::string own = base::dir_name(c.StatePath);
  std::vector<std::string> names;
  if (DIR* d = ::opendir(home.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.rfind(".kiln-gate", 0) == 0) names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const std::string dir = base::path_join(home, n);
    struct stat st {};
    if (dir == own || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::string inst = n.substr(std::string_view(".kiln-gate").size());
    if (!inst.empty() && inst[0] == '-') inst.erase(0, 1);
    std::string addr = "0.0.0.0:7280";
    if (auto text = base::read_placed(base::path_join(dir, "daemon.json"), base::kStateFileMax)) {
      if (auto saved = decodeSavedDaemon(*text); saved && !saved->addr.empty()) addr = saved->addr;
    }
    const std::string port = portOfAddr(addr);
    out << "  · instance " << (inst.empty() ? "default" : inst) << ": "
        << (portListening(port) ? "● running" : "○ stopped") << " (port " << port << ") — zvt status"
        << instanceSuffix(inst) << "\n";
  }
}

int startMain(const std::vector<std::string>& args) {
  auto given = ParseConfig(args);
  if (!given) {
    std::cerr << "start: invalid arguments: " << given.error().message() << "\n";
    return 2;
  }
  Config cfg = *given;
  std::vector<std::string> launch = args;
  if (auto saved = loadDaemonConfig(cfg); saved && !saved->args.empty()) {
    std::vector<std::string> merged = mergeSpawnArgs(saved, args);
    std::string sink;
    if (auto m = ParseConfig(merged, &sink)) {
      cfg = *m;
      launch = merged;
      if (std::string note = describeReuse(*given, args); !note.empty()) std::cout << note << "\n";
    }
  }
  const std::string port = serverPort(cfg);
  const std::string suffix = instanceSuffix(cfg.Instance);
  if (portListening(port)) {
    std::cout << "Quorrel is already running (port " << port << "). Check status: zvt status, stop: zvt stop\n";
    return 0;
  }
  if (auto svc = serviceManaged(args)) {
    std::cout << "This machine runs Quorrel as a " << svc->kind << " service (" << svc->name
              << ") — starting that instead.\n"
              << std::flush;
    (void)serviceStart(*svc);
    if (waitFor(40, [&] { return portListening(port); })) {
      std::cout << "✓ Quorrel is running (" << svc->kind << " service " << svc->name << ", port " << port << ").\n";
    } else {
      std::cout << "! The " << svc->kind << " service did not come up. See why:  zvt logs" << suffix << "\n";
    }
    return 0;
  }

  const std::string exe = OwnExecutable();
  const auto [pid_path, log_path] = daemonPaths(cfg);
  if (auto st = base::make_dirs(base::dir_name(pid_path), 0700); !st) {
    std::cerr << "start: " << st.error().message() << "\n";
    return 1;
  }
  // The log is never followed through a link planted in its place.
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (log_fd < 0) {
    std::cerr << "start: cannot open log file: " << base::sys_error("open " + log_path, errno).message() << "\n";
    return 1;
  }
  // Secrets reach the server through its private environment, never its command line.
  const SplitArgs split = splitSecretArgs(launch);
  base::Environ env = base::Environ::current();
  for (const auto& [k, v] : split.secrets) env.set(k, v);
  base::ProcessSpec plan;
  plan.argv = {exe};
  plan.argv.insert(plan.argv.end(), split.args.begin(), split.args.end());
  plan.env = env;
  plan.new_session = true;
  plan.in = base::Stdio::Null;
  plan.out = base::Stdio::Fd;
  plan.err = base::Stdio::Fd;
  plan.out_fd = log_fd;
  plan.err_fd = log_fd;
  auto child = base::Process::start(plan);
  if (!child) {
    ::close(log_fd);
    std::cerr << "start: failed to start: " << child.error().message() << "\n";
    return 1;
  }
  // The server writes zvt.pid itself once it holds the instance lock; a child that fails at
  // another server's lock must not overwrite that server's pid.
  const pid_t pid = child->pid();
  // waitpid tells an ended child from one still starting: kill(pid, 0) also answers for a
  // zombie. An ended child cannot come up any more, so the wait stops there.
  bool exited = false;
  waitFor(40, [&] {
    if (portListening(port)) return true;
    exited = child->try_wait().has_value();
    return exited;
  });
  if (!portListening(port)) {
    ::close(log_fd);
    if (!exited && !child->try_wait()) {
      std::cerr << "start: server did not come up within 8s, check the log: " << log_path
                << "  (it may still be starting — try: zvt status)\n";
    } else {
      std::cerr << "start: server process exited right after launch (antivirus quarantine? see the log): " << log_path
                << "\n";
    }
    return 1;
  }
  std::cout << "✓ Quorrel started in the background (pid " << pid << ", port " << port << ").\n"
            << "  Stop: zvt stop" << suffix << "   Status: zvt status" << suffix << "   Logs: zvt logs" << suffix
            << "\n\n";
  if (const char* a = std::getenv("ZVT_AUTOSTART"); a && *a) {
    std::cout << "  (autostart: pairing QR not shown — run  zvt qr  when you need it)\n";
  } else {
    std::cout << std::flush;
    (void)QrMain(args);
  }
  ::close(log_fd);
  std::cout << std::flush;
  return 0;
}

int stopMain(const std::vector<std::string>& args) {
  auto cfg = savedConfig(args, "stop");
  if (!cfg) return 2;
  const std::string pid_path = daemonPaths(*cfg).first;
  const std::string port = serverPort(*cfg);
  const std::string suffix = instanceSuffix(cfg->Instance);
  const std::string ctl = ctlSocketPath(*cfg);
  auto port_busy = [&] { return portListening(port); };
  auto port_free = [&] { return !portListening(port); };

  if (appManagedDaemon(*cfg)) {
    auto [reply, ok] = ctlRequest(ctl, "shutdown");
    if (ok && reply == "ok") {
      waitFor(75, port_free);
      std::cout << "✓ Stopped Quorrel. It is run by the Orvane desktop app — start it again from the app's menu bar "
                   "icon (Start Service).\n";
    } else {
      std::cout << "! The daemon did not accept the stop request. This computer's Quorrel is run by the Orvane "
                   "desktop app — use its menu bar icon instead (Start / Stop / Restart Service, Launch at Login).\n";
    }
    return 0;
  }
  if (auto svc = serviceManaged(args)) {
    std::cout << std::flush;
    (void)serviceStop(*svc);
    waitFor(25, port_free);
    ::unlink(pid_path.c_str());
    if (port_busy()) {
      std::cout << "! " << svc->kind << " did not stop the service (" << svc->name << "). Try: zvt down" << suffix
                << "\n";
    } else {
      std::cout << "✓ Stopped Quorrel (" << svc->kind << " service " << svc->name
                << "). It is still installed and WILL start again on boot — bring it back now with zvt restart"
                << suffix << ", or remove auto-start with zvt down" << suffix << ".\n";
    }
    return 0;
  }

  pid_t pid = readPid(pid_path);
  if (pid > 0 && !processAlive(pid)) {
    ::unlink(pid_path.c_str());
    pid = 0;
  }
  if (pid > 0) {
    auto [reply, ok] = ctlRequest(ctl, "ping");
    if (ok && reply.rfind("zvt ", 0) != 0) {
      std::cout << "! Something else answered on the control socket (" << base::quote(reply)
                << ") — refusing to kill pid " << pid << ".\n";
      return 0;
    }
    if (ok) {
      (void)ctlRequest(ctl, "shutdown");
      waitFor(50, [&] { return !portListening(port) && !processAlive(pid); });
    }
    if (processAlive(pid)) {
      if (!isQuorrelProcess(pid)) {
        std::cout << "! pid " << pid
                  << " from the pid file is not a Quorrel process (pid reuse?) — refusing to kill it; removing the "
                     "stale pid file.\n";
        ::unlink(pid_path.c_str());
        return 0;
      }
      ::kill(pid, SIGTERM);
    }
    ::unlink(pid_path.c_str());
    waitFor(15, port_free);
    if (port_busy()) {
      std::cout << "! pid " << pid << " was signalled but port " << port
                << " is still busy — something may be relaunching it. Try:  zvt down" << suffix << "\n";
    } else {
      std::cout << "✓ Stopped Quorrel (pid " << pid << ").\n";
    }
    return 0;
  }
  if (port_busy()) {
    const pid_t owner = pidOnPort(port);
    if (owner <= 0) {
      std::cout << "A service is running on port " << port
                << ", but its process could not be identified. Try:  kill -9 $(lsof -ti:" << port << ")\n";
    } else if (isQuorrelProcess(owner)) {
      ::kill(owner, SIGTERM);
      waitFor(15, port_free);
      if (port_busy()) {
        std::cout << "! Port " << port << " is still busy after stopping pid " << owner
                  << " — something may be relaunching it (a launchd/systemd service). Run  zvt down" << suffix
                  << ", or check:  " << (kLaunchdServices ? "launchctl list | grep zvt" : "systemctl --user list-units 'zvt*'")
                  << "\n";
      } else {
        std::cout << "✓ Stopped the Quorrel on port " << port << " (pid " << owner << ").\n";
      }
    } else {
      std::cout << "Port " << port << " is held by pid " << owner
                << ", which does not look like a Quorrel process — refusing to kill it. If you're sure, stop it "
                   "manually:  kill "
                << owner << "\n";
    }
    return 0;
  }
  std::cout << "Quorrel is not running.\n";
  return 0;
}

int statusMain(const std::vector<std::string>& args) {
  auto cfg = savedConfig(args, "status");
  if (!cfg) return 2;
  auto [pid_path, log_path] = daemonPaths(*cfg);
  const std::string port = serverPort(*cfg);
  const std::string suffix = instanceSuffix(cfg->Instance);
  const auto svc = serviceManaged(args);
  if (svc) log_path = serviceLog(args);
  pid_t pid = readPid(pid_path);
  if (!processAlive(pid)) pid = 0;
  const bool running = portListening(port);
  // The running server's own word on WebRTC, when its control socket answers.
  std::string webrtcOff;
  if (running) {
    auto [reply, ok] = ctlRequest(ctlSocketPath(*cfg), "status");
    if (auto st = ok ? decodeDaemonStatus(reply) : std::nullopt) webrtcOff = st->webrtcOff;
  }
  if (cfg->JSON) {
    std::string out;
    base::JsonWriter w(out);
    w.begin_object();
    w.field("log", log_path);
    if (pid > 0) {
      w.key("pid");
      w.int64(pid);
    }
    w.field("port", port);
    w.field("running", running);
    if (!webrtcOff.empty()) w.field("webrtcOff", webrtcOff);
    if (svc) {
      w.key("service");
      w.begin_object();
      w.field("kind", svc->kind);
      w.field("name", svc->name);
      w.end_object();
    }
    w.end_object();
    std::cout << out << "\n";
    return 0;
  }
  if (running) {
    const std::string detail = svc ? ", " + svc->kind + " service " + svc->name : "";
    if (pid > 0) std::cout << "● Running (port " << port << ", pid " << pid << detail << ").\n";
    else std::cout << "● Running (port " << port << detail << ").\n";
    std::cout << "  Show code: zvt qr" << suffix << "   Stop: zvt stop" << suffix << "   Logs: " << log_path << "\n";
    if (!webrtcOff.empty()) std::cout << "  WebRTC: off — " << webrtcOff << "\n";
  } else if (svc) {
    std::cout << "○ Not running, but the " << svc->kind << " service " << svc->name
              << " is installed — it probably failed to start.\n"
              << "  See why:  zvt logs" << suffix << "      Retry:  zvt restart" << suffix << "\n";
  } else {
    std::cout << "○ Not running. Start it with  zvt start" << suffix << ".\n";
  }
  printOtherInstances(*cfg, std::cout);
  return 0;
}

int logsMain(const std::vector<std::string>& args) {
  auto cfg = savedConfig(args, "logs");
  if (!cfg) return 2;
  std::string path = daemonPaths(*cfg).second;
  if (serviceManaged(args)) {
    const std::string svc_log = serviceLog(args);
    struct stat st {};
    if (::stat(svc_log.c_str(), &st) == 0) path = svc_log;
  }
  // Only the log's tail is read: the log may be large, or not a file at all.
  std::string text;
  auto tail = base::read_tail_lines(path, kLogTailBytes, [&](std::string_view l) {
    text.append(l);
    text += '\n';
  });
  if (!tail.read) {
    std::cout << "No logs yet: " << path << "\n";
    return 0;
  }
  std::cout << "(" << path << ")\n" << lastLines(text) << "\n";
  return 0;
}

int restartMain(const std::vector<std::string>& args) {
  auto cfg = savedConfig(args, "restart");
  if (!cfg) return 2;
  const std::string port = serverPort(*cfg);
  if (appManagedDaemon(*cfg)) {
    std::cerr << "restart: " << kAppRun << "\n";
    return 1;
  }
  auto svc = serviceManaged(args);
  if (!svc) {
    stopMain(args);
    std::cout << std::flush;
    std::this_thread::sleep_for(600ms);
    return startMain(args);
  }
  std::cout << std::flush;
  if (auto st = serviceRestart(*svc); !st) {
    std::cout << "! Could not restart the " << svc->kind << " service " << svc->name << ": " << st.error().message()
              << "\n";
    return 0;
  }
  if (waitFor(40, [&] { return portListening(port); })) {
    std::cout << "✓ Restarted Quorrel (" << svc->kind << " service " << svc->name << "), port " << port << ".\n";
  } else {
    std::cout << "! Restarted the " << svc->kind << " service but nothing is listening on port " << port
              << " yet. Logs: zvt logs" << instanceSuffix(cfg->Instance) << "\n";
  }
  return 0;
}

}  // namespace zvt::cli
