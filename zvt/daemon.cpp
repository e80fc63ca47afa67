#include "zvt/daemon.hpp"

#include <malloc.h>
#include <openssl/sha.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>

#include <fmt/format.h>

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"
#include "server/executor/acp_registry.hpp"
#include "server/executor/caps.hpp"
#include "server/executor/claude.hpp"
#include "server/executor/claude_route.hpp"
#include "server/executor/multi.hpp"
#include "server/executor/provider_engines.hpp"
#include "server/providers/providers.hpp"
#include "server/push/notifier.hpp"
#include "server/security/secrets.hpp"
#include "server/rtc/module.hpp"
#include "server/rtc/netprobe.hpp"
#include "server/session/dispatch_files.hpp"
#include "server/session/manager_host.hpp"
#include "server/session/rows_accounts.hpp"
#include "server/session/rows_quota.hpp"
#include "server/session/rows_providers.hpp"
#include "server/session/rows_signin.hpp"
#include "server/session/rows_approval.hpp"
#include "server/session/rows_git.hpp"
#include "server/session/rows_devtools.hpp"
#include "server/session/rows_groups.hpp"
#include "server/session/rtc.hpp"
#include "server/transport/dc_channel.hpp"
#include "server/session/rows_sessions.hpp"
#include "server/session/rows_replyedit.hpp"
#include "server/session/rows_restore.hpp"
#include "server/session/rows_skills.hpp"
#include "server/session/rows_stop.hpp"
#include "server/session/rows_turn.hpp"
#include "server/session/rows_memory.hpp"
#include "server/session/rows_upkeep.hpp"
#include "server/session/rows_workspace.hpp"
#include "server/session/rows_windows.hpp"
#include "server/session/session.hpp"
#include "server/transport/both.hpp"
#include "server/transport/direct.hpp"
#include "server/transport/relay.hpp"
#include "server/window/accounts/runtime/binpath.hpp"
#include "server/window/accounts/runtime/list.hpp"
#include "server/window/quota/quota.hpp"
#include "server/window/quota/usage.hpp"
#include "server/window/accounts/runtime/runtime.hpp"
#include "server/window/accounts/signin.hpp"
#include "server/window/accounts/switching.hpp"
#include "server/window/accounts/turnhooks.hpp"
#include "server/providers/runtime/state.hpp"
#include "server/providers/window/gates.hpp"
#include "server/providers/sessions.hpp"
#include "server/window/record/sessionlist.hpp"
#include "server/window/approval/approval.hpp"
#include "server/window/core/cursorstore.hpp"
#include "server/keepawake/window/demand.hpp"
#include "server/window/core/manager.hpp"
#include "server/window/core/upkeep.hpp"
#include "server/window/core/uploads.hpp"
#include "server/window/files/files.hpp"
#include "server/window/fallback/fallback.hpp"
#include "server/window/fallback/restore.hpp"
#include "server/group/window/host.hpp"
#include "server/window/lifecycle/models.hpp"
#include "server/window/lifecycle/replacesession.hpp"
#include "server/window/memory/memlib.hpp"
#include "server/push/window/decisions.hpp"
#include "server/window/routes/routetexts.hpp"
#include "server/window/record/sessions.hpp"
#include "server/window/record/wrapscan.hpp"
#include "server/window/sessionwatch/sessionwatch.hpp"
#include "server/window/turn/bgpoll.hpp"
#include "server/window/turn/resume.hpp"
#include "server/window/turn/runloop.hpp"
#include "server/window/turn/workdone.hpp"
#include "server/session/rows_update.hpp"
#include "server/window/skills/skills.hpp"
#include "server/window/update/autoupdate.hpp"
#include "server/window/update/selfupdate.hpp"
#include "server/window/update/updateidle.hpp"
#include "zvt/ctlsock.hpp"
#include "zvt/update.hpp"
#include "zvt/localcall.hpp"
#include "zvt/lock.hpp"
#include "zvt/main.hpp"
#include "zvt/pairing.hpp"
#include "zvt/pincode.hpp"
#include "zvt/registry.hpp"
#include "zvt/sessionenv.hpp"
#include "zvt/streamwire.hpp"
#include "zvt/version.hpp"

namespace zvt::cli {

namespace {

std::string hex(const unsigned char* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += kHex[p[i] >> 4], out += kHex[p[i] & 15];
  return out;
}

// The port part of host:port, or empty when the text does not split.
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

}  // namespace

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

namespace {

// Media requests may also read the engines' own session files.
window::FileHooks transcriptHooks(window::Manager& m) {
  window::FileHooks h;
  h.resolveInMemLib = [&m](const std::string& p) { return window::resolveInMemLib(m, p); };
  h.codexRoots = [&m] {
    std::vector<std::string> folders;
    for (auto& r : window::codexRoots(m)) folders.push_back(std::move(r.folder));
    return folders;
  };
  return h;
}

// Clean-ups registered during start-up, run last first on the way out.
class Cleanups {
 public:
  void add(std::function<void()> f) { fns_.push_back(std::move(f)); }
  ~Cleanups() {
    for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) (*it)();
  }

 private:
  std::vector<std::function<void()>> fns_;
};

std::string listen_port(const std::string& addr) {
  bool ok = false;
  auto [host, port] = split_addr(addr, &ok);
  return ok ? port : addr;
}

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

// The claude engine of one account.
std::shared_ptr<executor::Executor> build_claude(const Config& c, const std::string& hook_sock,
                                                 const std::string& name, const std::string& bin,
                                                 const std::string& dir, const std::string& token) {
  std::shared_ptr<executor::Claude> e;
  if (c.StreamMode) {
    auto s = std::make_shared<executor::StreamClaude>();
    bindStreamEngine(*s, dir);
    e = s;
  } else {
    e = std::make_shared<executor::Claude>();
  }
  e->Bin = !bin.empty() ? bin : (!c.ClaudeBin.empty() ? c.ClaudeBin : "claude");
  e->PermissionMode = c.PermissionMode;
  e->QuorrelBin = OwnExecutable();
  e->HookSock = hook_sock;
  e->InstanceID = name;
  e->ConfigDir = dir;
  e->OAuthToken = token;
  e->Route = executor::NetRouteForClaude();
  // An AI provider's reports say nothing of a Claude account's quota.
  if (!name.starts_with("provider-")) bindRateLimit(*e, dir);
  return e;
}

}  // namespace

// Sessions served over WebRTC data channels; the daemon waits for them before it returns.
struct dcSessions {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;      // guarded by mu
  bool closed = false;  // guarded by mu
  bool enter() {
    std::lock_guard lk(mu);
    if (closed) return false;
    ++running;
    return true;
  }
  void leave() {
    std::lock_guard lk(mu);
    --running;
    cv.notify_all();
  }
  void closeAndWait() {
    std::unique_lock lk(mu);
    closed = true;
    cv.wait(lk, [&] { return running == 0; });
  }
};

TransportExtras::~TransportExtras() {
  if (stopShareRelay) stopShareRelay();
  if (shareTask.joinable()) shareTask.join();
}

namespace {

// Shares go through one relay: it asks the Manager for the local port behind a share and
// reports what became of each; the Manager publishes and withdraws through it.
void wireShares(const std::shared_ptr<transport::Relay>& r, window::Manager& m) {
  window::Shares* table = m.shareTable.get();
  r->ShareLookup = [table](const std::string& id) {
    auto t = table->ShareLocalPort(id);
    return transport::ShareTarget{t.port, t.scopeWin, t.found};
  };
  r->OnShared = [table](const std::string& id, const std::string& url) { table->OnShareOpened(id, url); };
  r->OnShareErr = [table](const std::string& id, const std::string& msg) { table->OnShareFailed(id, msg); };
  r->OnControlUp = [table] { table->RepushShares(); };
  std::weak_ptr<transport::Relay> weak = r;
  table->SetShareTransport(
      [weak](const std::string& id, int64_t ttl) -> base::Status {
        auto relay = weak.lock();
        if (!relay) return base::Fail(base::Error(std::string(transport::kRelayNotConnected)));
        return relay->SendShare(id, ttl);
      },
      [weak](const std::string& id) -> base::Status {
        auto relay = weak.lock();
        if (!relay) return base::Fail(base::Error(std::string(transport::kRelayNotConnected)));
        return relay->SendUnshare(id);
      });
}

void wirePush(const std::shared_ptr<transport::Relay>& r, window::Manager& m) {
  push::Notifier* n = m.pushN.get();
  if (!n) return;
  r->OnPushed = [n](const std::string& id, const std::string& status, const std::string& msg) {
    n->Result(id, status, msg);
  };
  std::weak_ptr<transport::Relay> weak = r;
  n->SetSender([weak](const push::Request& q) -> base::Status {
    auto relay = weak.lock();
    if (!relay) return base::Fail(base::Error(std::string(transport::kRelayNotConnected)));
    return relay->SendPush(q.ID, q.Token, q.Sandbox, q.Kind, q.Lang, q.Window, q.Server, q.Collapse);
  });
}

}  // namespace

base::Result<std::shared_ptr<transport::Transport>> newTransport(const base::Context& ctx, const Config& c,
                                                                 window::Manager& m, const std::string& key,
                                                                 TransportExtras* extras) {
  // A dedicated relay for public links only, on a room of its own made fresh each start.
  if (!c.ShareRelay.empty()) {
    auto sr = std::make_shared<transport::Relay>();
    sr->URL = c.ShareRelay;
    sr->Room = "share-" + base::random_hex(8);
    sr->RoomToken = base::random_hex(16);
    sr->SharesOnly = true;
    wireShares(sr, m);
    auto [sctx, stop] = ctx.with_cancel();
    extras->shareRelay = sr;
    extras->stopShareRelay = stop;
    extras->shareTask = std::thread([sr, sctx] { (void)sr->Serve(sctx, transport::shareOnlyHandler()); });
    base::logf("public sharing: shares via dedicated relay {} (pairing stays on {})", c.ShareRelay, c.RelayURL);
  }
  const bool ownShareRelay = extras->shareRelay != nullptr;

  auto files = std::make_shared<window::Files>(m.browseRoot, transcriptHooks(m));
  auto direct = [&] {
    auto d = std::make_shared<transport::Direct>();
    d->Addr = c.Addr;
    d->Path = c.Path;
    d->WebRoot = c.WebRoot;
    d->Token = key;
    d->EncKey = key;
    d->PingID = pingID(c.Room);
    d->NoteUpload = [](const std::string& dir, const std::string& name) { window::uploads::Note(dir, name); };
    d->ResolveRead = [files](const std::string& p) { return files->ResolveMediaRead(p); };
    d->ResolveWrite = [files](const std::string& p) { return files->ResolveWrite(p); };
    d->ResolveApproval = [&m](const std::string& id, const std::string& behavior) {
      window::ResolveApproval(m, id, behavior, false, "");
    };
    return d;
  };
  auto relay = [&] {
    auto r = std::make_shared<transport::Relay>();
    r->URL = c.RelayURL;
    r->Room = c.Room;
    r->RoomToken = c.RoomToken;
    r->EncKey = key;
    r->OnICE = [&m](const std::vector<protocol::ICEServer>& list) { m.SetICEServers(list); };
    r->OnPublicIP = [](const std::string& ip) { publicIPCell().store(std::make_shared<const std::string>(ip)); };
    if (!ownShareRelay) wireShares(r, m);
    wirePush(r, m);
    extras->relayLeg = r;
    return r;
  };
  if (c.Mode == "relay") {
    auto r = relay();
    ZVT_TRYV(r->Check());
    return std::shared_ptr<transport::Transport>(r);
  }
  if (c.Mode == "direct") return std::shared_ptr<transport::Transport>(direct());
  if (c.Mode == "both") {
    auto d = direct();
    auto r = relay();
    ZVT_TRYV(r->Check());
    return std::shared_ptr<transport::Transport>(std::make_shared<transport::Both>(d, r));
  }
  return base::Failf("unknown mode {} (want direct|relay|both)", base::quote(c.Mode));
}

std::atomic<std::shared_ptr<const std::string>>& publicIPCell() {
  static std::atomic<std::shared_ptr<const std::string>> cell{std::make_shared<const std::string>()};
  return cell;
}

void releaseFreedMemorySoon() {
#ifdef __GLIBC__
  static std::atomic<bool> pending{false};
  if (pending.exchange(true)) return;
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    pending = false;
    ::malloc_trim(0);
  }).detach();
#endif
}

void raiseOpenFileLimit() {
  struct rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  const rlim_t was = rl.rlim_cur;
  rl.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &rl) == 0) base::vlogf("open-file limit raised from {} to {}", was, rl.rlim_max);
}

base::Status RunDaemon(Config& cfg, const std::vector<std::string>& args) {
  Cleanups cleanups;
  // Every client connection, engine pipe and state file takes a descriptor; the usual soft
  // limit of 1024 runs out long before the hard limit would.
  raiseOpenFileLimit();

  // Environment.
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
    base::vlogf("control socket {}: {}", ctl_path, fd.error().message());
  } else {
    ctl_ok = true;
    serveCtl(*fd, cancel_serving);
    close_on_done(serving, *fd);
    cleanups.add([ctl_path] { ::unlink(ctl_path.c_str()); });
  }

  // The engine registry.
  if (cfg.StreamMode) {
    base::vlogf("executor: persistent stream-json per window");
  }
  auto multi = std::make_shared<executor::Multi>("claude");
  multi->Register("claude", build_claude(cfg, hook_sock, "claude", cfg.ClaudeBin, "", ""), executor::ClaudeCaps(),
                  "");
  const ClaudeBuilder claude_builder = [&cfg, hook_sock](const std::string& name, const std::string& bin,
                                                         const std::string& dir, const std::string& token) {
    return build_claude(cfg, hook_sock, name, bin, dir, token);
  };
  const auto accounts = registerClaudeAccounts(*multi, cfg.StatePath, claude_builder);
  // Codex, the opt-in legacy gemini engine and the ACP agents on the search path, then the
  // accounts of those kinds.
  executor::EngineSetup engine_setup;
  engine_setup.codex_setting = cfg.CodexBin;
  engine_setup.gemini_setting = cfg.GeminiBin;
  if (const char* g = std::getenv("KG_ENABLE_GEMINI")) engine_setup.gemini_opt_in = g;
  engine_setup.own_bin = OwnExecutable();
  engine_setup.hook_sock = hook_sock;
  engine_setup.route = executor::NetRouteForEngines();
  executor::RegisterOtherEngines(*multi, engine_setup);
  std::map<std::string, KindBuilder> kind_builders;
  kind_builders["codex"] = {[engine_setup](const window::EngineInstance& a) {
                              return executor::BuildCodex(engine_setup, a.ID, a.Bin, window::ExpandHome(a.AccountDir));
                            },
                            executor::CodexCaps()};
  for (std::string kind : {"gemini", "grok", "copilot"})
    kind_builders[kind] = {[engine_setup, kind](const window::EngineInstance& a) {
                             return executor::BuildACP(engine_setup, kind, a.ID, a.Bin, window::ExpandHome(a.AccountDir));
                           },
                           executor::ACPCaps()};
  registerOtherAccounts(*multi, accounts, kind_builders);

  // AI providers, each a claude engine of its own; names taken already are skipped.
  std::map<std::string, std::shared_ptr<executor::Executor>> provider_engines;
  for (const auto& e : multi->EngineList()) provider_engines[e.name] = nullptr;
  std::map<std::string, executor::Capabilities> provider_caps;
  std::map<std::string, std::string> provider_labels;
  const executor::ProviderBuilder provider_builder = [claude_builder](const providers::Instance& p) {
    return executor::newProviderEngine(claude_builder, p);
  };
  const auto provider_list =
      executor::registerProviders(cfg.StatePath, provider_builder, provider_engines, provider_caps, provider_labels);
  for (const auto& [name, engine] : provider_engines) {
    if (!engine) continue;
    auto label = provider_labels.find(name);
    multi->Register(name, engine, provider_caps[name], label == provider_labels.end() ? "" : label->second);
  }

  // The window Manager.
  auto mgr = window::NewManager(multi, cfg.SettingsPath, cfg.BrowseRoot, cfg.StatePath, serving);
  // Group chats: groups.json beside windows.json.
  window::StartGroups(*mgr);
  // A replaced window's ledger is read for wraps before it goes to the trash.
  window::replaceHooks().learnWrapsFromLedger = window::learnWrapsFromLedger;
  window::StartWrapHistoryScan(*mgr);
  window::SetInUseCheck(window::InUse::kGroupWork, [m = mgr.get()] {
    group::Manager* g = window::groupManager(*m);
    return g != nullptr && g->Busy() > 0;
  });
  // The account runtime: the accounts of engines.json and how a new one becomes an engine.
  const window::EngineBuilder engine_builder = [claude_builder, kind_builders](const window::EngineInstance& a) {
    const std::string kind = a.Kind.empty() ? "claude" : a.Kind;
    const std::string dir = window::ExpandHome(a.AccountDir);
    if (kind == "claude") return window::BuiltEngine{claude_builder(a.ID, a.Bin, dir, a.Token), executor::ClaudeCaps(), true};
    auto it = kind_builders.find(kind);
    if (it == kind_builders.end()) return window::BuiltEngine{};
    auto exec = it->second.build(a);
    if (!exec) return window::BuiltEngine{};
    if (kind == "codex" && !dir.empty())
      if (auto st = window::EnsureCodexSharedSessions(dir, window::CanonicalCodexSessions()); !st)
        base::logf("codex {}: shared sessions link: {}", a.ID, st.error().message());
    return window::BuiltEngine{exec, it->second.caps, true};
  };
  window::SetAccountRuntime(*mgr, accounts, engine_builder, window::multiRegistry(multi));
  // The provider runtime: every loaded provider (skipped ones too) and how a new or changed
  // one becomes an engine.
  window::SetProviderRuntime(
      *mgr, provider_list,
      [provider_builder](const providers::Instance& p) {
        auto e = provider_builder(p);
        return window::BuiltEngine{e.engine, e.caps, e.ok && e.engine != nullptr};
      },
      window::multiRegistry(multi));
  window::setSessionEngineLookup(
      [m = mgr.get()](const std::string& id) { return m->slot<providers::ProviderSessions>().engineOf(id); });
  window::installAccountHooks();
  window::installProviderHooks();
  window::installSignInHooks();
  window::installWorkHooks();
  window::installPushHooks(*mgr);
  window::installFallbackHooks();
  window::installRouteHooks();
  window::installQuotaHooks();
  window::quotaHooks().setCurrentAccount = window::SetCurrentAccount;
  window::installBgPollHooks();
  window::StartSessionWatch(*mgr);
  window::StartModelWatch(*mgr);
  {
    window::AutoUpdate au;
    au.Channel = update_choice.channel;
    au.Why = update_choice.reason;
    au.StateDir = state_dir;
    au.Blocked = [m = mgr.get()](window::SysTime now) { return window::UpdateBlockedBy(*m, now); };
    au.Spawn = window::SpawnSelfUpdate;
    au.Announce = [m = mgr.get()](const std::string& v) { window::AnnounceAutoUpdate(*m, v); };
    window::StartAutoUpdate(serving, std::move(au));
  }
  setStreamManager(mgr.get());
  // Unbound before the Manager goes (declared after it, so it ends first).
  struct StreamUnbind {
    ~StreamUnbind() {
      setStreamManager(nullptr);
      window::setSessionEngineLookup(nullptr);
    }
  } stream_unbind;

  // The web page can be shared when the server serves it.
  if (!cfg.WebRoot.empty()) {
    const std::string port = listen_port(cfg.Addr);
    char* end = nullptr;
    const long n = std::strtol(port.c_str(), &end, 10);
    if (!port.empty() && end && *end == 0 && n > 0 && n <= 65535) mgr->shareTable->SetWebSharePort(static_cast<int>(n));
  }

  // Address functions for the pairing and the clients.
  if (cfg.Mode == "direct" || cfg.Mode == "both") {
    const std::string port = listen_port(cfg.Addr);
    mgr->LanAddrFn = [port] {
      std::string ip = security::PrimaryIP();
      return ip.empty() ? std::string() : ip + ":" + port;
    };
    mgr->PubAddrFn = [port] {
      auto ip = publicIPCell().load();
      return ip->empty() ? std::string() : *ip + ":" + port;
    };
  }

  // Hook connections: each one from this user is decided on a thread of its own.
  window::HookServer hook_server(*mgr, *hook_fd, serving);
  base::vlogf("approval hook socket: {}", hook_sock);
  (void)ctl_ok;

  // A secondary instance may point its cloud calls at a local test server.
  if (const char* ep = std::getenv("ZVT_CLOUD_TEST_ENDPOINT")) {
    if (std::string cloud = executor::cloudTestEndpoint(cfg.Instance, ep); !cloud.empty())
      base::logf("cloud: test endpoint in effect for instance {} - every cloud API call goes to {}, not to the real cloud",
                 base::quote(cfg.Instance), cloud);
  }

  // Pairing secrets and information.
  std::string key;
  if (!cfg.Insecure && (cfg.Mode == "direct" || cfg.Mode == "relay" || cfg.Mode == "both")) {
    auto k = security::ensureSecret(state_dir, "token", 24);
    if (!k) return base::Fail(k.error().wrap("key"));
    key = *k;
    if (cfg.Mode == "relay" || cfg.Mode == "both") {
      if (cfg.Room.empty()) {
        auto r = security::ensureSecret(state_dir, "roomid", 18);
        if (!r) return base::Fail(r.error().wrap("room id"));
        cfg.Room = *r;
      }
      if (cfg.RoomToken.empty()) {
        auto r = security::ensureSecret(state_dir, "roomtoken", 18);
        if (!r) return base::Fail(r.error().wrap("room token"));
        cfg.RoomToken = *r;
      }
    }
    printStartupPairing(cfg, Version(), key, cfg.Room, cfg.RoomToken, SystemAddresses(), std::cout, std::cerr);
    if (cfg.Mode == "relay" || cfg.Mode == "both") {
      std::ostringstream quiet;
      RelayAddress ra = resolveRelayAdvertise(cfg, SystemAddresses(), quiet);
      startPinLoop(serving, cfg, relayPairingString(cfg, ra, key, cfg.Room, cfg.RoomToken, security::PrimaryIP()));
    }
  }

  // The first-run note.
  printPermissionsNote(cfg, std::cout);

  // The transport.
  TransportExtras extras;
  auto tr = newTransport(serving, cfg, *mgr, key, &extras);
  if (!tr) return base::Fail(tr.error());
  const std::shared_ptr<transport::Relay> relay_leg = extras.relayLeg;

  // Control-socket handlers.
  // The desktop app's calls and overview first: status reports ready once it is set.
  OverviewSources overview;
  overview.providers = [m = mgr.get()] { return window::providerInfos(*m); };
  overview.accountList = [m = mgr.get()] { return window::aiAccountList(*m); };
  overview.usage = [m = mgr.get()] {
    auto c = window::cachedUsageText(*m);
    return window::usageInfo(*m, c.text, c.at);
  };
  auto local = std::make_shared<LocalPort>(*mgr, overview);
  // Through a weak pointer, so the hook can stay set after the port has gone.
  window::overviewAccountsHook() = [weak = std::weak_ptr<LocalPort>(local)](window::Manager&) {
    if (auto l = weak.lock()) l->invalidateOverviewAccounts();
  };
  setCtlCall([local](const protocol::Inbound& in) { return local->LocalCall(in); });
  setCtlOverview([local] { return local->Overview(); });
  setCtlStatus([&cfg, m = mgr.get(), relay_leg](daemonStatus& s) {
    s.mode = cfg.Mode;
    if (cfg.Mode == "direct" || cfg.Mode == "both") {
      s.addr = cfg.Addr;
      if (m->LanAddrFn) s.lanAddr = m->LanAddrFn();
    }
    if (relay_leg) s.relay = relay_leg->Online() ? "online" : "offline";
    auto counts = m->StatusCounts();
    s.clients = counts.subscribers;
    s.windows = counts.windows;
    s.running = counts.running;
    s.bgWindows = m->BgWindows();
    s.updateBlockedBy = window::UpdateBlockedBy(*m, std::chrono::system_clock::now());
    s.updateIdle = s.updateBlockedBy.empty();
    s.keepAwake = m->KeepAwakeEnabled();
    s.awake = window::AwakeState(*m);
  });

  // Serve.
  base::vlogf("starting (mode={}, claude={}, permission={})", cfg.Mode, cfg.ClaudeBin, base::quote(cfg.PermissionMode));
  base::vlogf("browse-root={}", cfg.BrowseRoot);
  base::vlogf("settings={}", cfg.SettingsPath);
  session::registerWindowRows(mgr.get());
  session::registerApprovalRows(mgr.get());
  window::installApprovalHooks();
  session::registerTurnRows(mgr.get());
  session::registerStopRows(mgr.get());
  session::registerReplyEditRows(mgr.get());
  session::registerAccountRows(mgr.get());
  session::registerQuotaRows(mgr.get());
  session::registerSignInRows(mgr.get());
  session::registerProviderRows(mgr.get());
  session::registerUpdateRows(mgr.get());
  session::registerSessionRows(mgr.get());
  session::registerGroupRows(mgr.get());
  session::registerUpkeepRows(mgr.get());
  session::registerRestoreRows(mgr.get());
  session::registerWorkspaceRows(mgr.get());
  session::registerGitRows(mgr.get());
  session::registerMemoryRows(mgr.get());
  session::registerSkillRows(mgr.get());
  session::registerDevToolRows(mgr.get());
  session::registerFileRows(std::make_shared<window::Files>(mgr->browseRoot, transcriptHooks(*mgr)));
  session::ManagerHost host(*mgr);
  transport::Handler handler = [&host](const base::Context& ctx, std::shared_ptr<transport::Conn> conn) {
    auto s = session::New(std::move(conn), host);
    s->Run(ctx);
    s.reset();
    releaseFreedMemorySoon();
  };

  // 32. The data-channel hook: a `ctrl` channel of a WebRTC peer is served as one more sealed
  // connection, in a task of its own, counted so that none outlives the handler.
  auto dcs = std::make_shared<dcSessions>();
  {
    session::RTCHooks hooks;
    auto files = std::make_shared<window::Files>(mgr->browseRoot, transcriptHooks(*mgr));
    hooks.Read = [files](const std::string& p) { return files->ResolveMediaRead(p); };
    hooks.Write = [files](const std::string& p) { return files->ResolveWrite(p); };
    hooks.NoteUpload = [](const std::string& dir, const std::string& name) { window::uploads::Note(dir, name); };
    if (!key.empty()) {
      hooks.Control = [dcs, serving, key, &handler](std::shared_ptr<transport::DataChannel> dc) {
        if (!dcs->enter()) return (void)dc->Close();
        std::thread([dcs, serving, key, &handler, dc] {
          transport::ServeDataChannel(serving, dc, key, handler);
          dcs->leave();
        }).detach();
      };
    }
    // 33. No desktop backend on this platform yet: nothing streams, so nothing holds back
    // updates; the network advisory is still worth a line.
    if (auto adv = rtc::NetAdvisory(); !adv.empty()) base::logf("rtc: {}", adv);
    // The WebRTC module this process will load on its first offer is the one beside it now.
    rtc::OpenModule();
    session::SetRTCHooks(std::move(hooks));
  }

  // Queues saved at the last stop run again now that the engines and rows are ready.
  window::ResumeRestoredQueue(*mgr);
  // Keep-awake and the read-cursor saver.
  window::StartKeepAwake(*mgr);
  window::StartUsageRefresh(*mgr);
  window::StartModelRestore(*mgr, root);
  window::StartCursorSaver(*mgr);
  auto served = (*tr)->Serve(serving, handler);
  // Turns end with the serving context; the Manager outlives every run loop.
  cancel_serving();
  dcs->closeAndWait();
  window::waitRunLoops(*mgr);
  // Group changes of the last moments are written before the process ends.
  window::StopGroups(*mgr);

  // On the way out.
  window::FlushCursors(*mgr);
  setCtlStatus(nullptr);
  setCtlCall(nullptr);
  setCtlOverview(nullptr);
  if (!served) return base::Fail(served.error());
  if (root.done() || serving.done()) return base::Fail(base::ErrCanceled, "context canceled");
  return base::Ok();
}

}  // namespace zvt::cli
