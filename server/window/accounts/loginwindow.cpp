#include "server/window/accounts/loginwindow.hpp"

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/url/parse.hpp>

#include "base/process.hpp"
#include "base/strings.hpp"
#include "server/executor/netroute.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/accounts/runtime/replies.hpp"
#include "server/egress/relay.hpp"
#include "server/window/accounts/runtime/routebook.hpp"
#include "server/window/accounts/signin.hpp"
#include "server/window/accounts/state/loginprofile.hpp"

namespace zvt::window {

using namespace accounts_internal;

namespace {

class egressLoginRelay : public LoginRelay {
 public:
  explicit egressLoginRelay(std::shared_ptr<egress::Relay> r) : r_(std::move(r)) {}
  int port() const override { return r_->Port(); }
  void Set(const std::optional<egress::Upstream>& upstream) override { r_->Set(upstream); }
  void Close() override { r_->Close(); }

 private:
  std::shared_ptr<egress::Relay> r_;
};

}  // namespace

std::function<base::Result<std::shared_ptr<LoginRelay>>()>& loginRelayMaker() {
  static std::function<base::Result<std::shared_ptr<LoginRelay>>()> make =
      []() -> base::Result<std::shared_ptr<LoginRelay>> {
    // A browser sends no proxy credentials: the relay goes without a token.
    auto r = egress::NewRelay(true);
    if (!r) return base::Fail(r.error());
    return std::shared_ptr<LoginRelay>(std::make_shared<egressLoginRelay>(*r));
  };
  return make;
}

namespace {

inline constexpr base::ErrorId ErrWindowClosed{"login window closed"};

struct loginWindow {
  std::shared_ptr<LoginRelay> relay;
  base::ProcessSpec plan;
  std::string dir;
  std::promise<void> doneP;
  std::shared_future<void> done = doneP.get_future().share();

  std::mutex mu;  // guards closed and the start and kill of the process
  bool closed = false;
  std::optional<base::Process> proc;
  pid_t pid = -1;

  base::Status start() {
    std::lock_guard l(mu);
    if (closed) return base::Fail(base::Error(ErrWindowClosed, ErrWindowClosed.name));
    auto p = base::Process::start(plan);
    if (!p) return base::Fail(p.error());
    pid = p->pid();
    proc = std::move(*p);
    return {};
  }
  void close() {
    std::lock_guard l(mu);
    if (closed) return;
    closed = true;
    relay->Close();
    if (pid > 0) ::kill(-pid, SIGKILL);
  }
};

// The open windows, one per account; `one` keeps openings strictly one at a time.
struct loginWindows {
  std::mutex one;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<loginWindow>> open;

  void forget(const std::string& id, const std::shared_ptr<loginWindow>& w) {
    std::lock_guard l(mu);
    if (auto it = open.find(id); it != open.end() && it->second == w) open.erase(it);
  }
};

loginWindows& tableOf(Manager& m) { return m.slot<loginWindows>(); }

// The server's environment without any proxy variable: the browser's only way out is the
// relay named on its command line.
base::Environ cleanProxyEnviron() {
  base::Environ env = base::Environ::current();
  std::vector<std::string> drop;
  for (const auto& [k, v] : env.entries())
    if (executor::IsProxyVar(k)) drop.push_back(k);
  for (const auto& k : drop) env.unset(k);
  return env;
}

std::shared_ptr<pendingLogin> waitingLogin(Manager& m, const std::string& id) {
  std::lock_guard l(m.accounts.mu);
  auto it = m.accounts.pending.find(id);
  if (it == m.accounts.pending.end()) return nullptr;
  auto p = std::dynamic_pointer_cast<pendingLogin>(it->second);
  return p && !p->finished.load() ? p : nullptr;
}

bool hasDisplay() {
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* s = std::getenv(v);
    if (s != nullptr && *s != '\0') return true;
  }
  return false;
}

}  // namespace

std::vector<LoginBrowser> loginBrowsers() {
  std::vector<LoginBrowser> out;
  for (const char* name : {"google-chrome-stable", "microsoft-edge-stable", "brave-browser", "chromium", "vivaldi-stable"}) {
    auto path = base::look_path(name);
    out.push_back({name, path ? *path : ""});
  }
  return out;
}

std::optional<LoginBrowser> findLoginBrowser() {
  if (!hasDisplay()) return std::nullopt;
  for (auto& b : loginBrowsers())
    if (!b.path.empty()) return b;
  return std::nullopt;
}

std::vector<std::string> loginBrowserArgs(const std::string& profile, int port, const std::string& address) {
  return {"--user-data-dir=" + profile,
          "--proxy-server=http://127.0.0.1:" + std::to_string(port),
          "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1 , EXCLUDE localhost",
          "--webrtc-ip-handling-policy=disable_non_proxied_udp",
          "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
          "--disable-quic",
          "--no-first-run",
          "--no-default-browser-check",
          "--disable-sync",
          "--disable-background-networking",
          "--disable-component-update",
          "--disable-domain-reliability",
          "--no-pings",
          "--disable-features=MediaRouter,OptimizationHints,DnsOverHttps,AsyncDns,DialMediaRouteProvider",
          "--new-window",
          address};
}

bool loginLinkOK(const std::string& address) {
  auto u = boost::urls::parse_uri(address);
  if (!u || u->scheme() != "https" || u->has_userinfo()) return false;
  if (u->has_port() && u->port() != "443") return false;
  std::string host = base::ascii_lower(std::string(u->host()));
  if (host.empty()) return false;
  const auto& hosts = signInSettings().loginHosts;
  return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
}

void closeLoginWindowOf(Manager& m, const std::string& accountId) {
  auto& t = tableOf(m);
  std::shared_ptr<loginWindow> w;
  {
    std::lock_guard l(t.mu);
    auto it = t.open.find(accountId);
    if (it == t.open.end()) return;
    w = it->second;
    t.open.erase(it);
  }
  w->close();
}

bool loginWindowOpen(Manager& m, const std::string& accountId) {
  auto& t = tableOf(m);
  std::lock_guard l(t.mu);
  return t.open.count(accountId) != 0;
}

void applyLoginWindows(Manager& m, const RouteBook::HopOf& upstreamOf) {
  auto& t = tableOf(m);
  std::lock_guard l(t.mu);
  for (auto it = t.open.begin(); it != t.open.end();) {
    std::optional<egress::Upstream> up = upstreamOf(it->first);
    it->second->relay->Set(up);
    if (up) {
      ++it;
      continue;
    }
    // A window's own lock is never taken under the table's.
    auto w = it->second;
    it = t.open.erase(it);
    signInTask(m, [w](const base::Context&) { w->close(); });
  }
}

void OpenLoginWindow(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& accountId,
                     const std::string& address) {
  auto& t = tableOf(m);
  std::lock_guard one(t.one);
  auto login = waitingLogin(m, accountId);
  if (!login || login->url.empty() || !loginLinkOK(login->url) || (!address.empty() && address != login->url))
    return fail(reply, reqId, "没有正在登录的账号,重新点一次登录");
  RouteBook::Upstream up = upstreamFor(m, accountId);
  if (up.err) return fail(reply, reqId, "这个账号的代理有问题,先到「设置 → 网络 → 代理」改好再登录");
  if (!up.hop) return fail(reply, reqId, "这个账号没有走代理,直接打开链接就行");
  auto browser = findLoginBrowser();
  if (!browser) return fail(reply, reqId, "这台电脑上没有能开隔离窗口的浏览器(Chrome、Edge、Brave、Chromium)");
  auto profile = newLoginProfile(loginProfileRoot(m.storePath));
  if (!profile) return fail(reply, reqId, "登录窗口没打开:%s", {"profile"});
  closeLoginWindowOf(m, accountId);
  auto relay = loginRelayMaker()();
  if (!relay) {
    dropLoginProfile(*profile);
    return fail(reply, reqId, "登录窗口没打开:%s", {"relay"});
  }
  auto w = std::make_shared<loginWindow>();
  w->relay = *relay;
  w->dir = *profile;
  w->plan.argv = {browser->path};
  for (auto& a : loginBrowserArgs(*profile, w->relay->port(), login->url)) w->plan.argv.push_back(std::move(a));
  w->plan.env = cleanProxyEnviron();
  w->plan.in = base::Stdio::Null;
  w->plan.out = base::Stdio::Null;
  w->plan.err = base::Stdio::Null;
  w->plan.new_process_group = true;

  bool entered = false;
  withPickLocked(m, accountId, [&](const RoutePick& pick) {
    if (pick.err || pick.mode != "proxy") return;
    w->relay->Set(pick.upstream);
    std::lock_guard l(t.mu);
    t.open[accountId] = w;
    entered = true;
  });
  base::Status started = base::Fail(base::Error(ErrWindowClosed, ErrWindowClosed.name));
  if (entered && waitingLogin(m, accountId) == login) started = w->start();
  if (!started) {
    t.forget(accountId, w);
    w->close();
    dropLoginProfile(w->dir);
    if (!entered) return fail(reply, reqId, "这个账号的代理有问题,先到「设置 → 网络 → 代理」改好再登录");
    if (started.error().is(ErrWindowClosed)) return fail(reply, reqId, "没有正在登录的账号,重新点一次登录");
    return fail(reply, reqId, "登录窗口没打开:%s", {browser->name});
  }
  // The browser's end cleans the window up; the window lives 20 minutes at most.
  signInTask(m, [&m, accountId, w](const base::Context& ctx) {
    for (;;) {
      std::optional<base::ExitStatus> st;
      {
        std::lock_guard l(w->mu);
        st = w->proc->try_wait();
      }
      if (st) break;
      // A Manager that goes kills the browser; the next look reaps it.
      if (ctx.done()) w->close();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    tableOf(m).forget(accountId, w);
    w->close();
    dropLoginProfile(w->dir);
    w->doneP.set_value();
  });
  signInTask(m, [w](const base::Context& ctx) {
    auto until = std::chrono::steady_clock::now() + signInSettings().windowLife;
    while (w->done.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
      if (ctx.done() || std::chrono::steady_clock::now() >= until) {
        w->close();
        return;
      }
    }
  });
  protocol::Outbound f;
  f.type = "loginWindow";
  f.reqId = reqId;
  f.accountId = accountId;
  reply(f);
}

void installSignInHooks() {
  routeBook().closeLoginWindow = [](Manager& m, const std::string& id) { closeLoginWindowOf(m, id); };
  routeBook().applyLoginWindows = [](Manager& m, const RouteBook::HopOf& hopOf) { applyLoginWindows(m, hopOf); };
  routeBook().loginBrowserName = [] {
    auto b = findLoginBrowser();
    return b ? b->name : std::string();
  };
}

}  // namespace zvt::window
