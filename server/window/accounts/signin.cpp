#include "server/window/accounts/signin.hpp"

#include "server/window/accounts/loginwindow.hpp"

#include <fcntl.h>
#include <termios.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/executor/caps.hpp"
#include "server/executor/helper.hpp"
#include "server/executor/netroute.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/accounts/runtime/accounts.hpp"
#include "server/window/accounts/runtime/list.hpp"
#include "server/window/accounts/runtime/logintext.hpp"
#include "server/window/accounts/runtime/runtime.hpp"
#include "server/window/lifecycle/models.hpp"

namespace zvt::window {

SignInSettings& signInSettings() {
  static SignInSettings s;
  return s;
}

// ---------------------------------------------------------------- terminal

namespace {

class UnixLoginPTY : public LoginPTY {
 public:
  UnixLoginPTY(int f, base::Process cmd) : f_(f), pid_(cmd.pid()), cmd_(std::move(cmd)) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  }
  ~UnixLoginPTY() override {
    for (int fd : {f_, wake_[0], wake_[1]})
      if (fd >= 0) ::close(fd);
  }

  base::Status Close() override {
    if (f_ < 0 || closed_.exchange(true)) return base::Fail(base::ErrnoError("close terminal", EINVAL));
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    return {};
  }
  base::Status Kill() override {
    if (pid_ > 0 && !reaped_.load()) ::kill(-pid_, SIGKILL);
    return {};
  }
  base::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      if (closed_.load()) return base::Fail(base::ErrnoError("read terminal", EBADF));
      struct pollfd p[2] = {{f_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int r = ::poll(p, wake_[0] >= 0 ? 2 : 1, 1000);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return base::Fail(base::ErrnoError("poll terminal", errno));
      if (closed_.load()) return base::Fail(base::ErrnoError("read terminal", EBADF));
      if (r == 0) continue;
      ssize_t got = ::read(f_, buf, n);
      if (got > 0) return static_cast<size_t>(got);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // EIO: every holder of the other side has gone.
      return base::Fail(base::ErrnoError("read terminal", got == 0 ? EIO : errno));
    }
  }
  base::Status Wait() override {
    std::lock_guard l(waitMu_);
    auto st = cmd_.wait(base::Context::Background());
    reaped_ = true;
    if (!st) return base::Fail(st.error());
    return {};
  }
  base::Result<size_t> Write(std::string_view data) override {
    if (closed_.load()) return base::Fail(base::ErrnoError("write terminal", EBADF));
    if (int e = base::write_all_errno(f_, data); e != 0) return base::Fail(base::ErrnoError("write terminal", e));
    return data.size();
  }

 private:
  int f_ = -1;
  int wake_[2] = {-1, -1};
  pid_t pid_ = -1;
  std::atomic<bool> closed_{false}, reaped_{false};
  std::mutex waitMu_;
  base::Process cmd_;
};

}  // namespace

base::Result<std::unique_ptr<LoginPTY>> startLoginPTY(const base::Result<base::ProcessSpec>& command, int rows,
                                                      int cols) {
  if (!command) return base::Fail(command.error());
  int master = -1, slave = -1;
  struct winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return base::Fail(base::ErrnoError("openpty", errno));
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  // No echo: what the server types (a code, the carriage returns that wake a waiting
  // command) would otherwise come back as output the program never wrote. A program that
  // wants echo sets its own modes.
  struct termios tio{};
  if (::tcgetattr(slave, &tio) == 0) {
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    (void)::tcsetattr(slave, TCSANOW, &tio);
  }
  char name[256] = {0};
  if (::ttyname_r(slave, name, sizeof name) != 0) {
    int e = errno;
    ::close(master), ::close(slave);
    return base::Fail(base::ErrnoError("ttyname", e));
  }
  ::ioctl(master, TIOCSWINSZ, &ws);
  base::ProcessSpec plan = *command;
  plan.terminal = name;
  plan.new_session = true;
  plan.new_process_group = false;
  auto proc = base::Process::start(plan);
  // The child opened its own descriptor; ours would keep the terminal alive after it ends.
  ::close(slave);
  if (!proc) {
    ::close(master);
    return base::Fail(proc.error());
  }
  return std::unique_ptr<LoginPTY>(new UnixLoginPTY(master, std::move(*proc)));
}

base::Result<base::ProcessSpec> loginCommand(base::ProcessSpec plan, const std::vector<std::string>& extraEnv) {
  base::Environ env = plan.env ? *plan.env : base::Environ::current();
  env.set("BROWSER", "/usr/bin/true");
  env.unset("DISPLAY");
  env.unset("WAYLAND_DISPLAY");
  for (const auto& e : extraEnv) {
    auto eq = e.find('=');
    if (eq != std::string::npos) env.set(e.substr(0, eq), e.substr(eq + 1));
  }
  plan.env = std::move(env);
  return plan;
}

// ---------------------------------------------------------------- pending sign-in

void pendingLogin::readLoop() {
  {
    std::lock_guard l(mu);
    startedAt = std::chrono::steady_clock::now();
  }
  char chunk[4096];
  while (term) {
    auto n = term->Read(chunk, sizeof chunk);
    if (!n || *n == 0) break;
    std::lock_guard l(mu);
    auto now = std::chrono::steady_clock::now();
    if (!gotByte) gotByte = true, firstByteAt = now;
    buf.append(chunk, *n);
    // A device sign-in can run for many minutes: keep the newest part only.
    if (buf.size() > kKeep) buf.erase(0, buf.size() - kKeep);
    nbytes += static_cast<int64_t>(*n);
    if (chunks.size() < 40) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - startedAt).count();
      chunks.push_back(fmt::format("t={}ms n={}", ms, *n));
    }
  }
  std::lock_guard l(mu);
  done = true;
  finished = true;
}

std::string pendingLogin::output() const {
  std::lock_guard l(mu);
  return buf;
}

bool pendingLogin::ended() const {
  std::lock_guard l(mu);
  return done;
}

void pendingLogin::kill() {
  if (!term) return;
  (void)term->Close();
  (void)term->Kill();
}

void pendingLogin::reap() {
  if (term) (void)term->Wait();
  {
    std::lock_guard l(mu);
    reaped = true;
  }
  exited.notify_all();
}

void pendingLogin::waitExit() {
  std::unique_lock l(mu);
  exited.wait(l, [this] { return reaped || !term; });
}

LoginForensics pendingLogin::forensics() const {
  std::lock_guard l(mu);
  LoginForensics f;
  f.nbytes = nbytes;
  f.gotByte = gotByte;
  if (gotByte) f.firstByte = std::chrono::duration_cast<std::chrono::milliseconds>(firstByteAt - startedAt);
  f.chunks = chunks;
  return f;
}

void signInTask(Manager& m, std::function<void(const base::Context&)> fn) {
  base::Context ctx = m.tasksContext();
  m.runDetached([ctx, fn = std::move(fn)] { fn(ctx); });
}

void startReader(Manager& m, const std::shared_ptr<pendingLogin>& login, std::function<void()> after) {
  signInTask(m, [login, after = std::move(after)](const base::Context& ctx) {
    {
      // A Manager that goes ends its sign-ins.
      auto stop = ctx.on_done([login] { login->kill(); });
      login->readLoop();
      login->reap();
    }
    if (after) after();
  });
}

void endLogin(Manager& m, const std::shared_ptr<pendingLogin>& login) {
  (void)m;
  login->kill();
}

// ---------------------------------------------------------------- shared operations

protocol::Outbound loginURLFrame(Manager& m, const std::string& reqId, const std::string& accountId,
                                 const std::string& url, const std::string& code) {
  protocol::Outbound f;
  f.type = "accountLoginUrl";
  f.reqId = reqId;
  f.accountId = accountId;
  f.data = url;
  f.code = code;
  RouteBook::Upstream up = upstreamFor(m, accountId);
  f.proxied = up.hop.has_value() || up.err.has_value();
  return f;
}

protocol::Outbound loginBlocked(const std::string& reqId, const base::Error& err) {
  if (err.is(executor::ErrManagedProxy))
    return protocol::ErrorK(reqId, "",
                            "这台电脑上 Claude Code 的管理设置里写了代理,会盖过这个账号的代理。为了不漏,没有登录");
  if (err.is(executor::ErrCodexEnvProxy))
    return protocol::ErrorK(
        reqId, "", "这个 Codex 账号目录的 .env 里写了代理,会盖过这个账号的代理。为了不漏,没有登录;先删掉那几行");
  return protocol::ErrorK(reqId, "", "这个账号的代理有问题,先到「设置 → 网络 → 代理」改好再登录");
}

SlotChoice allocateAccountID(Manager& m, const std::string& kindIn) {
  const std::string kind = kindIn.empty() ? "claude" : kindIn;
  const std::string folderPrefix = kind == "claude" ? ".claude" : "." + kind;
  const std::string labelPrefix = kind == "claude" ? "Claude Account " : kind + " Account ";
  std::set<std::string> used{kind};
  {
    std::lock_guard l(m.accounts.mu);
    for (const auto& a : m.accounts.instancesList) used.insert(a.ID);
    for (const auto& [id, p] : m.accounts.pending) used.insert(id);
  }
  for (int n = 2; n <= 99; ++n) {
    std::string id = fmt::format("{}-{}", kind, n);
    if (used.count(id) != 0) continue;
    return {id, base::path_join(base::home_dir(), fmt::format("{}-{}", folderPrefix, n)),
            fmt::format("{}{}", labelPrefix, n)};
  }
  return {};
}

std::function<void()> joinAccount(Manager& m, const std::string& id) {
  {
    std::lock_guard l(m.accounts.mu);
    m.accounts.joining[id]++;
  }
  auto once = std::make_shared<std::once_flag>();
  return [&m, id, once] {
    std::call_once(*once, [&] {
      std::lock_guard l(m.accounts.mu);
      if (auto it = m.accounts.joining.find(id); it != m.accounts.joining.end() && --it->second <= 0)
        m.accounts.joining.erase(it);
    });
  };
}

namespace {

RouteChoice normalise(const std::optional<RouteChoice>& route) {
  if (!route || route->mode.empty() || route->mode == "inherit") return {};
  return *route;
}

}  // namespace

bool dropPendingOnOtherRoute(Manager& m, const std::string& kind, const std::optional<RouteChoice>& route) {
  if (!route) return false;
  const RouteChoice want = normalise(route);
  std::vector<std::shared_ptr<pendingLogin>> dropped;
  {
    std::lock_guard l(m.accounts.mu);
    for (auto it = m.accounts.pending.begin(); it != m.accounts.pending.end();) {
      auto p = std::dynamic_pointer_cast<pendingLogin>(it->second);
      bool keep = !p || p->kind != kind || p->finished.load();
      if (!keep && kind == "claude") {
        bool registered = std::any_of(m.accounts.instancesList.begin(), m.accounts.instancesList.end(),
                                      [&](const EngineInstance& a) { return a.ID == p->id; });
        keep = p->id == "claude" || registered;
      }
      if (!keep && want == RouteChoice{} && p->id == kind) keep = true;
      if (!keep) {
        // Without a route book the rule is the route the sign-in was started on.
        RouteChoice rule = p->route;
        if (auto& f = routeBook().accountRule; f) {
          // Called under the accounts lock: the book's rule read takes only its own lock.
          rule = f(m, p->id).value_or(RouteChoice{});
        }
        keep = rule == want;
      }
      if (keep) {
        ++it;
        continue;
      }
      dropped.push_back(p);
      it = m.accounts.pending.erase(it);
    }
  }
  for (const auto& p : dropped) {
    closeLoginWindowOf(m, p->id);
    endLogin(m, p);
  }
  return !dropped.empty();
}

void registerEngineInstance(Manager& m, const std::string& id, const std::string& kind, const std::string& folder,
                            const std::string& label) {
  EngineInstance rec;
  rec.ID = id;
  rec.Kind = kind;
  rec.Label = label;
  rec.AccountDir = shortHome(folder);
  EngineBuilder build;
  std::shared_ptr<EngineRegistry> registry;
  {
    std::lock_guard l(m.accounts.mu);
    for (const auto& a : m.accounts.instancesList)
      if (a.ID == id) return;
    m.accounts.instancesList.push_back(rec);
    syncAccountKindsLocked(m);
    build = m.accounts.build;
    registry = m.accounts.registry;
    if (auto st = SaveEngineInstances(m.storePath, m.accounts.instancesList); !st)
      base::logf("account {}: persist engines.json failed: {}", id, st.error().message());
  }
  accountJoined(m, {id});
  if (build && registry) {
    BuiltEngine e = build(rec);
    if (e.ok) registry->Register(id, e.exec, e.caps, label);
  }
  broadcastDeviceInfo(m);
}

// ---------------------------------------------------------------- entry operations

namespace {

struct addFlight : AddFlight {
  std::optional<RouteChoice> asked;
  RouteChoice route;
  std::promise<void> doneP;
  std::shared_future<void> done = doneP.get_future().share();
  std::mutex outMu;
  std::optional<protocol::Outbound> out;
};

// Enters the add flight of the kind; none when the request was answered from another add.
struct FlightHandle {
  ReplyFn reply;
  std::function<void()> finish;
};

std::optional<FlightHandle> startAdding(Manager& m, const ReplyFn& reply, const std::string& reqId,
                                        const std::string& kind, const std::optional<RouteChoice>& route) {
  const RouteChoice want = normalise(route);
  for (;;) {
    std::shared_ptr<addFlight> other;
    {
      std::lock_guard l(m.accounts.mu);
      auto it = m.accounts.adding.find(kind);
      if (it != m.accounts.adding.end()) {
        other = std::dynamic_pointer_cast<addFlight>(it->second);
      } else {
        auto f = std::make_shared<addFlight>();
        f->route = want;
        m.accounts.adding[kind] = f;
        ReplyFn rec = [f, reply](const protocol::Outbound& o) {
          {
            std::lock_guard ol(f->outMu);
            f->out = o;
          }
          reply(o);
        };
        auto finish = [&m, kind, f] {
          {
            std::lock_guard fl(m.accounts.mu);
            auto at = m.accounts.adding.find(kind);
            if (at != m.accounts.adding.end() && at->second == f) m.accounts.adding.erase(at);
          }
          f->doneP.set_value();
        };
        return FlightHandle{rec, finish};
      }
    }
    if (!other) return std::nullopt;
    other->done.wait();
    std::optional<protocol::Outbound> sent;
    {
      std::lock_guard ol(other->outMu);
      sent = other->out;
    }
    if (sent && !sent->type.empty() && (!route || other->route == want)) {
      protocol::Outbound copy = *sent;
      copy.reqId = reqId;
      reply(copy);
      return std::nullopt;
    }
  }
}

}  // namespace

void StartAccountLoginVia(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& kindIn,
                          const std::string& accountId, const std::optional<RouteChoice>& route) {
  const std::string kind = kindIn.empty() ? "claude" : kindIn;
  const bool add = accountId.empty();
  ReplyFn out = reply;
  std::function<void()> finish;
  if (add && (kind == "claude" || kind == "codex")) {
    auto h = startAdding(m, reply, reqId, kind, route);
    if (!h) return;
    out = h->reply;
    finish = h->finish;
  }
  struct Finally {
    std::function<void()> f;
    ~Finally() {
      if (f) f();
    }
  } finally{finish};
  if (kind == "codex") {
    (void)dropPendingOnOtherRoute(m, "codex", route);
    startCodexDeviceAuth(m, out, reqId, route);
  } else if (kind == "claude") {
    startClaudeLogin(m, out, reqId, accountId, route);
  } else if (executor::IsACPKind(kind)) {
    (void)dropPendingOnOtherRoute(m, kind, route);
    startACPDeviceAuth(m, out, reqId, kind, route);
  } else {
    out(protocol::ErrorK(reqId, "", "这个引擎请用 API Key 登录"));
  }
}

void SubmitAccountLogin(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& accountId,
                        const std::string& text) {
  if (executor::IsACPKind(accountId)) return acpKeyLogin(m, reply, reqId, accountId, text);
  submitClaudeCode(m, reply, reqId, accountId, text);
}

// ---------------------------------------------------------------- text helpers

std::pair<std::string, std::string> acpDeviceCode(const std::string& raw, const std::string& kind) {
  const auto& s = signInSettings();
  std::function<bool(std::string_view)> accept = [](std::string_view) { return false; };
  if (kind == "grok") {
    accept = [&](std::string_view rest) {
      for (const auto& d : s.grokDomains)
        if (rest.find(d + "/") != std::string_view::npos) return true;
      return false;
    };
  } else if (kind == "copilot") {
    accept = [&](std::string_view rest) { return rest.starts_with(s.copilotHost + "/login/device"); };
  }
  return deviceAddressAndCode(stripCSIText(raw), accept);
}

std::string shortHome(const std::string& path) {
  const std::string home = base::home_dir();
  if (home.empty() || path.size() <= home.size() || path.compare(0, home.size(), home) != 0) return path;
  // Whole components only: with HOME=/T/h, /T/hs/x is not below it.
  if (home.back() != '/' && path[home.size()] != '/' && path[home.size()] != '\\') return path;
  size_t i = home.size();
  while (i < path.size() && (path[i] == '/' || path[i] == '\\')) ++i;
  return "~/" + path.substr(i);
}

}  // namespace zvt::window
