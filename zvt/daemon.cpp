// The top-level run and its start-up steps, with the helpers those steps use.
#include "zvt/daemon.hpp"

#include <openssl/sha.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "server/desktop/platform.hpp"
#include "server/executor/provider_engines.hpp"
#include "server/providers/providers.hpp"
#include "server/session/manager_host.hpp"
#include "server/transport/conn.hpp"
#include "server/transport/direct.hpp"
#include "server/window/accounts/runtime/binpath.hpp"
#include "server/window/approval/approval.hpp"
#include "server/window/core/cloud.hpp"
#include "server/window/core/manager.hpp"
#include "server/window/mcp/mcp.hpp"
#include "server/window/skills/skills.hpp"
#include "server/window/update/check/updatecheck.hpp"
#include "server/window/update/selfupdate.hpp"
#include "zvt/ctlsock.hpp"
#include "zvt/daemon_internal.hpp"
#include "zvt/lock.hpp"
#include "zvt/main.hpp"
#include "zvt/pairing.hpp"
#include "zvt/sessionenv.hpp"
#include "zvt/update.hpp"
#include "zvt/version.hpp"

namespace zvt::cli {

namespace {

std::string hex(const unsigned char* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += kHex[p[i] >> 4], out += kHex[p[i] & 15];
  return out;
}

}  // namespace

std::pair<std::string, std::string> split_addr(const std::string& a, bool* ok) {
  *ok = false;
  if (!a.empty() && a[0] == '[') {
    size_t end = a.find("]:");
    if (end == std::string::npos) return {};
    *ok = true;
    return {a.substr(1, end - 1), a.substr(end + 2)};
  }
  size_t c = a.rfind(':');
  if (c == std::string::npos || a.find(':') != c) return {};
  *ok = true;
  return {a.substr(0, c), a.substr(c + 1)};
}

// The hook socket sits in a folder only this user can enter, so no other local user can
// reach the approval gate or put a socket of their own in its place.
std::string hookSocketDir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/' && std::strlen(xdg) < 64) return std::string(xdg) + "/tarn-hook";
  return fmt::format("/tmp/tarn-hook-{}", ::getuid());
}

std::string hookSocketPath(const Config& c) {
  bool ok = false;
  auto [host, port] = split_addr(c.Addr, &ok);
  if (!ok || port.empty()) port = "7280";
  std::string dir = c.StatePath.empty() ? "." : base::dir_name(c.StatePath);
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(dir.data()), dir.size(), d);
  return hookSocketDir() + "/tarn-hook-" + port + "-" + hex(d, 4) + ".sock";
}

base::Status ensurePrivateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(base::ErrnoError("mkdir " + dir, errno));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat " + dir, errno));
  if (!S_ISDIR(st.st_mode)) return base::Failf("{} is not a folder", dir);
  if (st.st_uid != ::getuid()) return base::Failf("{} belongs to another user", dir);
  if ((st.st_mode & 077) != 0) return base::Failf("{} is open to other users (mode {:o})", dir, st.st_mode & 0777);
  return base::Ok();
}

std::string findClaudeBin(const std::string& setting) {
  if (!setting.empty() && setting[0] == '/') return setting;
  if (auto p = base::look_path(setting.empty() ? "claude" : setting)) return *p;
  const std::string home = base::home_dir();
  std::vector<std::string> places;
  if (!home.empty()) places = {home + "/.local/bin/claude", home + "/.claude/local/claude"};
  places.push_back("/opt/homebrew/bin/claude");
  places.push_back("/usr/local/bin/claude");
  if (!home.empty()) {
    places.push_back(home + "/.npm-global/bin/claude");
    places.push_back(home + "/.bun/bin/claude");
  }
  for (const auto& p : places) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return p;
  }
  return setting;
}

std::string insecureListenAddr(const std::string& addr) {
  bool ok = false;
  auto [host, port] = split_addr(addr, &ok);
  if (ok && (host == "0.0.0.0" || host == "::" || host.empty())) return "127.0.0.1:" + port;
  return addr;
}

std::string pingID(const std::string& room) {
  if (room.empty()) return "";
  std::string in = "zvt-ping-v1:" + room;
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
  return hex(d, 8);
}

UpdateChoice chooseUpdateChannel(const Config& c, const std::string& label, const UpdateFacts& f) {
  if (!c.AutoUpdate) return {"", "turned off (-auto-update=false or ZVT_AUTO_UPDATE=0)"};
  if (label.empty()) return {"", "development build"};
  if (f.appManaged) return {"", "managed by the Orvane desktop app, which updates itself"};
  if (!c.Instance.empty()) return {"", "secondary instance (-instance " + c.Instance + ")"};
  if (f.sourceCheckout) return {"", "running from a source checkout"};
  if (f.replaceable) return {f.viaNpm ? "npm" : "installer", ""};
  return {"", f.reason.empty() ? "cannot replace the binary without a password" : f.reason};
}

void raiseOpenFileLimit() {
  struct rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  const rlim_t was = rl.rlim_cur;
  rl.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &rl) == 0) base::vlogf("open-file limit raised from {} to {}", was, rl.rlim_max);
}

namespace {

// The interrupt and terminate signals end the root context. They are blocked in every
// thread and taken by one watcher, so no handler runs at an arbitrary point.
base::CancelFunc watch_stop_signals(const base::CancelFunc& cancel) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  std::thread([set, cancel, stopped] {
    int sig = 0;
    while (sigwait(&set, &sig) == 0) {
      if (stopped->load()) continue;
      cancel();
    }
  }).detach();
  return [stopped] { stopped->store(true); };
}

base::Result<int> listen_unix(const std::string& path) {
  sockaddr_un a{};
  if (path.size() >= sizeof a.sun_path) return base::Failf("listen unix {}: path too long", path);
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size());
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::ErrnoError("socket", errno));
  // Owner-only from the moment it exists, not after a chmod.
  const mode_t old = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int bind_errno = errno;
  ::umask(old);
  errno = bind_errno;
  if (bound != 0 || ::listen(fd, 64) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError("listen unix " + path, e));
  }
  return fd;
}

// Closes a listener when the serving context ends, which ends its accept loop.
void close_on_done(const base::Context& ctx, int fd) {
  std::thread([ctx, fd] {
    ctx.wait();
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }).detach();
}

}  // namespace

base::Status RunDaemon(Config& cfg, const std::vector<std::string>& args) {
  Cleanups cleanups;
  // Every client connection, engine pipe and state file takes a descriptor; the usual soft
  // limit of 1024 runs out long before the hard limit would.
  raiseOpenFileLimit();

  // Environment. The secrets are in cfg by now; no child inherits them.
  (void)dropSecretEnv();
  if (dropEmptyTMPDIR()) base::logf("TMPDIR was set but empty — removed (child processes use the system default temp dir)");
  if (auto removed = scrubInheritedSessionEnv(providers::ExtraEnvNames()); !removed.empty()) {
    base::logf("ignoring inherited Claude Code session variables (the daemon was started from inside a Claude Code "
               "session): {}",
               base::join(removed, " "));
  }
  // Skill archives come from the relay's host and the hosts of KG_SKILL_HOSTS.
  window::allowSkillArchiveHosts(cfg.RelayURL);

  // Stop signals, the root context and the serving context.
  auto [root, cancel_root] = base::Context::Background().with_cancel();
  auto stop_watch = watch_stop_signals(cancel_root);
  auto [serving, cancel_serving] = root.with_cancel();
  cleanups.add(stop_watch);
  cleanups.add(cancel_serving);

  // The instance lock, the start options and the pid file.
  auto release = acquireInstanceLock(cfg);
  if (!release) return base::Fail(release.error());
  cleanups.add(*release);
  const std::string state_dir = cfg.StatePath.empty() ? "." : base::dir_name(cfg.StatePath);
  secureStateDir(state_dir);
  ZVT_TRYV(checkStateFiles(cfg.StatePath));
  (void)saveDaemonConfig(cfg, args);
  {
    auto [pid_path, log_path] = daemonPaths(cfg);
    (void)base::make_dirs(base::dir_name(pid_path), 0700);
    if (writePidFile(pid_path, ::getpid())) cleanups.add([pid_path] { ::unlink(pid_path.c_str()); });
  }
  if (!cfg.Instance.empty()) base::vlogf("instance {}: state dir {}", base::quote(cfg.Instance), state_dir);

  // Engines installed per user are found even under a bare PATH.
  window::EnsureUserBinPath();

  // Update checks: the running version (empty in a development build turns them off) and
  // the channel automatic updates use.
  window::setCurrentVersion(std::string(base::trim_space(ReleaseLabel())));
  window::setSelfUpdatePaths(OwnExecutable(), state_dir);
  // The desktop portal's restore token is kept beside the server's other state.
  desktop::SetDesktopStateDir(state_dir);
  const UpdateChoice update_choice =
      chooseUpdateChannel(cfg, window::currentVersion(), gatherAutoUpdateFacts(cfg));
  window::SetUpdateChannel(update_choice.channel);
  window::StartUpdateWatch(serving);

  // The claude executable and the insecure loopback rewrite.
  cfg.ClaudeBin = findClaudeBin(cfg.ClaudeBin);
  base::vlogf("claude binary: {}", cfg.ClaudeBin);
  if (cfg.Insecure) {
    cfg.Addr = insecureListenAddr(cfg.Addr);
    base::logf("⚠️  -insecure: NO auth/encryption — bound to {} (loopback only). Never use over a network.", cfg.Addr);
  }

  // The approval hook socket: without it tools would run ungated, so it is required.
  const std::string hook_sock = hookSocketPath(cfg);
  auto hook_fd = [&]() -> base::Result<int> {
    ZVT_TRYV(ensurePrivateDir(base::dir_name(hook_sock)));
    return listen_unix(hook_sock);
  }();
  if (!hook_fd) {
    return base::Failf("approval hook socket {}: {} — refusing to start with the tool-approval gate disabled", hook_sock,
                       hook_fd.error().message());
  }
  cleanups.add([hook_sock] { ::unlink(hook_sock.c_str()); });

  // The control socket.
  const std::string ctl_path = ctlSocketPath(cfg);
  bool ctl_ok = false;
  if (auto fd = listenCtl(ctl_path); !fd) {
    base::logf("control socket {}: {}", ctl_path, fd.error().message());
  } else {
    ctl_ok = true;
    serveCtl(*fd, cancel_serving);
    close_on_done(serving, *fd);
    cleanups.add([ctl_path] { ::unlink(ctl_path.c_str()); });
  }

  // The engine registry.
  const DaemonEngines engines = buildEngines(cfg, hook_sock);

  // The window Manager, and what it serves with.
  auto mgr = newWiredManager(cfg, engines, serving, update_choice, state_dir);
  // Unbound before the Manager goes (declared after it, so it ends first).
  StreamUnbind stream_unbind;
  setServedAddresses(cfg, *mgr);

  // Hook connections: each one from this user is decided on a thread of its own.
  window::HookServer hook_server(*mgr, *hook_fd, serving);
  base::vlogf("approval hook socket: {}", hook_sock);

  // The lead tools' two control-socket lines, then the paths their bridge is started with.
  setCtlLead(
      [m = mgr.get()](const std::string& token, const std::string& tool, const std::string& args) {
        auto r = window::LeadTool(*m, token, tool, args);
        return LeadReply{r.text, r.isError};
      },
      [m = mgr.get()](const std::string& token) { return window::LeadToolList(*m, token); });
  struct LeadUnbind {
    ~LeadUnbind() { setCtlLead(nullptr, nullptr); }
  } lead_unbind;  // before the Manager goes
  if (ctl_ok) window::SetLeadMCP(*mgr, leadMCPBin(), ctl_path);

  // A secondary instance may point its cloud calls at a local test server.
  if (const char* ep = std::getenv("ZVT_CLOUD_TEST_ENDPOINT")) {
    if (std::string cloud = executor::cloudTestEndpoint(cfg.Instance, ep); !cloud.empty()) {
      base::logf("cloud: test endpoint in effect for instance {} - every cloud API call goes to {}, not to the real cloud",
                 base::quote(cfg.Instance), cloud);
      window::SetCloudEndpoint(*mgr, cloud);
    }
  }

  // Pairing secrets and information.
  auto key = preparePairing(cfg, state_dir, serving);
  if (!key) return base::Fail(key.error());

  // The first-run note.
  printPermissionsNote(cfg, std::cout);

  // The transport.
  TransportExtras extras;
  auto tr = newTransport(serving, cfg, *mgr, *key, &extras);
  if (!tr) return base::Fail(tr.error());
  const std::shared_ptr<transport::Relay> relay_leg = extras.relayLeg;

  // The listener is open before the status says ready, so a client that waited for it is
  // never refused. A bind that fails here fails again, and is reported, where Serve binds.
  if (extras.directLeg) (void)extras.directLeg->Listen();

  // Control-socket handlers.
  auto local = serveControlCalls(cfg, *mgr, relay_leg);

  // Serve.
  base::vlogf("starting (mode={}, claude={}, permission={})", cfg.Mode, cfg.ClaudeBin, base::quote(cfg.PermissionMode));
  base::vlogf("browse-root={}", cfg.BrowseRoot);
  base::vlogf("settings={}", cfg.SettingsPath);
  registerRows(*mgr);
  session::ManagerHost host(*mgr);
  transport::Handler handler = sessionHandler(host);

  // The data-channel hook: a `ctrl` channel of a WebRTC peer is served as one more sealed
  // connection, in a task of its own, counted so that none outlives the handler.
  auto dcs = std::make_shared<dcSessions>();
  installRTCHooks(*mgr, serving, *key, dcs, handler);

  startBackgroundWork(*mgr, root);
  auto served = (*tr)->Serve(serving, handler);
  return finishServing(served, root, serving, cancel_serving, *dcs, *mgr);
}

}  // namespace zvt::cli
