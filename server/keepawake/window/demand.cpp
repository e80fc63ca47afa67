/*
 * Works out how strongly the server's work needs the machine awake and passes that to the
 * controller from a repeating task. Group work, a running window or a review settles it at once as
 * Always, while background tasks alone reach only AC. Without a controller in m.awake, ticks do
 * nothing and the reported state is empty.
 */
#include "server/keepawake/window/demand.hpp"

namespace zvt::window {

std::function<bool(Manager&)>& awakeGroupsBusy() {
  static std::function<bool(Manager&)> f;
  return f;
}

keepawake::Demand awakeDemand(Manager& m) {
  std::vector<std::shared_ptr<Window>> list;
  {
    // Copying the pointers first means the window locks are taken only after the manager's is
    // released.
    base::MutexLock l(m.mu);
    for (const auto& [id, w] : m.windows) list.push_back(w);
  }
  if (auto& busy = awakeGroupsBusy(); busy && busy(m)) return keepawake::Demand::Always;
  keepawake::Demand d = keepawake::Demand::None;
  for (const auto& w : list) {
    bool running;
    {
      base::MutexLock l(w->mu);
      running = w->state == "running";
    }
    if (running || w->reviewing()) return keepawake::Demand::Always;
    if (w->bgTasksShown() > 0) d = keepawake::Demand::AC;
  }
  return d;
}

void keepAwakeTick(Manager& m) {
  if (m.awake) m.awake->Update(awakeDemand(m));
}

void StartKeepAwake(Manager& m) {
  if (!m.awake) return;
  m.startTask([&m](const base::Context& ctx) {
    while (ctx.sleep_for(m.options().keepAwakeEvery)) keepAwakeTick(m);
    m.awake->Close();
  });
}

void SetKeepAwake(Manager& m, const ReplyFn& reply, const std::string& reqId, bool enabled) {
  {
    base::MutexLock l(m.mu);
    m.keepAwakeOff = !enabled;
  }
  if (m.awake) m.awake->SetEnabled(enabled);
  m.saveAppConfig();
  reply(m.configFrame(reqId));
  m.broadcast(m.configFrame(""));
}

std::string AwakeState(const Manager& m) {
  return m.awake ? keepawake::String(m.awake->Held()) : std::string();
}

}  // namespace zvt::window
