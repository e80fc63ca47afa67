// Two small watchers of engine processes and their routes: the sweep that retires processes
// left on an old route after a change (asking again until none is left, telling clients
// whenever the count changes), and the look a turn takes at its account's relay to say once
// that the proxy keeps failing.
#include <condition_variable>
#include <mutex>

#include "server/i18n/translate.hpp"
#include "server/window/routes/proxyroutes.hpp"
#include "server/window/routes/resolve.hpp"
#include "server/egress/xray.hpp"

namespace zvt::window {

namespace {

struct routeSweepState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::map<std::string, int>> busy;  // the last report
  bool running = false;
  bool again = false;  // one further pass asked for while the loop ran
};

routeSweepState& sweepOf(Manager& m) { return m.slot<routeSweepState>(); }

}  // namespace

namespace routes {

std::chrono::milliseconds& sweepInterval() {
  static std::chrono::milliseconds every = kSweepEvery;
  return every;
}

void sweepRoutes(Manager& m) {
  auto* refresher = dynamic_cast<executor::RouteRefresher*>(m.exec.get());
  if (!refresher) return;
  auto& s = sweepOf(m);
  bool was;
  {
    std::lock_guard l(s.mu);
    s.again = true;
    was = s.running;
    s.running = true;
  }
  s.cv.notify_all();
  if (!was) m.runDetached([mp = &m, refresher] { sweepLoop(*mp, refresher); });
}

void sweepLoop(Manager& m, executor::RouteRefresher* refresher) {
  auto& s = sweepOf(m);
  auto wake = [&s] {
    std::lock_guard l(s.mu);
    s.cv.notify_all();
  };
  const base::Context root = m.baseCtx, tasks = m.tasksContext();
  auto onRoot = root.on_done(wake);
  auto onTasks = tasks.on_done(wake);
  auto ending = [&] { return root.done() || tasks.done(); };
  for (;;) {
    {
      std::lock_guard l(s.mu);
      s.again = false;
    }
    std::map<std::string, int> report;
    for (auto& [id, n] : refresher->RefreshRoutes())
      if (n > 0) report[id] = n;
    bool changed, done;
    {
      std::lock_guard l(s.mu);
      const std::map<std::string, int> none;
      changed = report != (s.busy ? *s.busy : none);
      s.busy = report;
      done = report.empty() && !s.again;
      s.running = !done;
    }
    if (changed) {
      protocol::Outbound f;
      f.type = "proxyRoutes";
      f.proxyRoutes = proxyRoutes(m);
      m.broadcast(std::move(f));
    }
    if (done) return;
    std::unique_lock l(s.mu);
    s.cv.wait_for(l, sweepInterval(), [&] { return s.again || ending(); });
    if (ending()) {
      s.running = false;
      return;
    }
  }
}

std::optional<std::map<std::string, int>> routeStale(Manager& m) {
  auto& s = sweepOf(m);
  std::lock_guard l(s.mu);
  return s.busy;
}

netWatch::netWatch(Manager& m, std::string account, std::string locale, std::chrono::system_clock::time_point start)
    : m_(m), account_(std::move(account)), locale_(std::move(locale)), start_(start) {
  if (account_.empty()) account_ = "claude";
}

std::string netWatch::look() {
  if (told_) return "";
  std::shared_ptr<egress::Relay> relay;
  {
    auto& b = proxyBookOf(m_);
    base::MutexLock l(b.mu);
    if (auto it = b.relays.find(account_); it != b.relays.end()) relay = it->second;
  }
  if (!relay) return "";
  // A success in between resets the count, so only failures in a row during this turn tell.
  egress::RelayStats st = relay->Stats();
  if (st.Fails < 2 || st.LastErr <= start_) return "";
  told_ = true;
  // A node this computer's core cannot carry is not something retrying mends.
  routePick p = pick(m_, account_);
  if (!p.err && p.mode == "proxy") {
    egress::Upstream up = p.proxy.hop();
    if (up.IsNode())
      if (auto gap = egress::NodeCoreGap(up.Node)) return nodeCoreLine(locale_, *gap);
  }
  return netDownLine(locale_, st.ErrKind);
}

std::string nodeCoreLine(const std::string& locale, const egress::coreGap& gap) {
  return i18n::T(locale,
                 "\n⚠️ 这个账号走的节点要用 %s,这台电脑上的节点组件(%s)没有这个功能,连不出去。没有改走直连;用系统的软件包装上 "
                 "%s 再试,或者换一个节点。\n",
                 {gap.missing, gap.core, gap.install});
}

std::string netDownLine(const std::string& locale, const base::ErrorId* kind) {
  if (kind == &egress::ErrLoginRejected)
    return i18n::T(locale,
                   "\n⚠️ 这个账号的代理不认用户名或密码,连不出去。没有改走直连;到「设置 → 网络 → 代理」改好,它会自己接着重试。\n");
  if (kind == &egress::ErrWrongType)
    return i18n::T(
        locale,
        "\n⚠️ 这个账号的代理类型不对(那个地址不是这种代理),连不出去。没有改走直连;到「设置 → 网络 → 代理」改好,它会自己接着重试。\n");
  return i18n::T(locale,
                 "\n⚠️ 这个账号的代理连不上,正在重试。没有改走直连;等代理恢复,或者到「设置 → 网络 → 代理」换一个。\n");
}

}  // namespace routes
}  // namespace zvt::window
