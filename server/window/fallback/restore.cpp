#include "server/window/fallback/restore.hpp"

#include <atomic>
#include <stop_token>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/core/settings.hpp"
#include "server/window/fallback/fallback.hpp"
#include "server/window/lifecycle/models.hpp"
#include "server/window/record/sessions.hpp"
#include "server/window/turn/turnstate.hpp"

namespace zvt::window {

namespace {

using namespace std::chrono_literals;
constexpr auto kRunningRestoreAfter = 10min;
constexpr int64_t kWarmEverySec = 60;

// Memory only: a server process that once saw set_model not take closes processes from then on.
struct ModelRestoreState {
  std::atomic<bool> noSetModel{false};
  std::atomic<bool> warming{false};
  std::atomic<int64_t> warmAt{0};  // Unix seconds of the last warm-up of the claude list
};

int64_t unixMs(Time t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(); }

std::vector<std::shared_ptr<Window>> allWindows(const Manager& m) {
  std::vector<std::shared_ptr<Window>> out;
  base::MutexLock l(m.mu);
  out.reserve(m.windows.size());
  for (const auto& [id, w] : m.windows) out.push_back(w);
  return out;
}

// The move as a record of the given state; the caller holds the window's lock.
protocol::ModelFallback recordOfLocked(const Window& w, std::string state, bool withTarget) REQUIRES(w.mu) {
  protocol::ModelFallback f;
  f.state = std::move(state);
  f.from = w.fb.from;
  f.to = w.fb.to;
  f.category = w.fb.category;
  f.atMs = w.fb.at == Time{} ? 0 : unixMs(w.fb.at);
  if (withTarget) f.target = w.fb.target;
  return f;
}

bool running(const Window& w) { return getState(w) == "running"; }

}  // namespace

bool fbNoSetModel(const Manager& m) { return m.slot<ModelRestoreState>().noSetModel.load(); }

bool tryRestore(Manager& m, Window& w, bool atTurnEnd, bool manual) {
  const Time now = m.now();
  bool paused = false, needRestart = false;
  Time at{};
  int strikes = 0;
  {
    base::MutexLock l(w.mu);
    if (!w.fb.active) return false;
    paused = now < w.fb.pausedUntil;
    at = w.fb.at;
    strikes = w.fb.strikes;
    needRestart = w.fb.needRestart;
    if (manual) w.fb.pausedUntil = Time{};  // asking by hand ends a pause
  }
  if (!manual && (paused || !m.AutoRestoreModelEnabled())) return false;
  if (needRestart || fbNoSetModel(m)) return atTurnEnd && restartForModel(m, w);  // never cut a turn short
  if (manual) return restoreModel(m, w, "用户手动");
  if (atTurnEnd) return restoreModel(m, w, "这一轮结束");
  if (strikes == 0 && now - at >= kRunningRestoreAfter) return restoreModel(m, w, "运行中,被切走已满 10 分钟");
  return false;
}

bool restoreModel(Manager& m, Window& w, const std::string& reason) {
  std::string target, model;
  bool already = false;
  {
    base::MutexLock l(w.mu);
    if (!w.fb.active) return false;
    target = w.fb.target;
    if (!target.empty()) {
      model = target;
      already = sameModelID(target, w.fb.to);
    } else {
      model = w.model;
    }
  }
  const std::string name = model.empty() ? "default" : model;
  // An executor that cannot take a model counts as having no live process.
  bool noLive = true;
  if (!already)
    if (auto* setter = dynamic_cast<executor::ModelSetter*>(m.exec.get())) {
      auto st = setter->SetModel(w.ID, name);
      if (st) {
        noLive = false;
      } else if (!st.error().is(executor::ErrNoLiveProcess)) {
        base::logf("model: window {} switch to {} could not be written ({}), retrying at the next opportunity", w.ID,
                   name, st.error().message());
        return false;
      }
    }
  const Time now = m.now();
  bool changed = false;
  protocol::ModelFallback f;
  {
    base::MutexLock l(w.mu);
    auto& fb = w.fb;
    fb.active = false;
    fb.restoredAt = now;
    fb.pausedUntil = Time{};
    fb.verify = !already && !noLive;
    fb.armed = false;
    w.actualModel.clear();
    if (!target.empty() && target != w.model) {
      w.model = target;
      changed = true;
    }
    f = recordOfLocked(w, "restored", true);
  }
  // The live process runs the target now, so the next turn asking for it does not restart it.
  if (changed && (already || !noLive))
    if (auto* setter = dynamic_cast<executor::ModelSetter*>(m.exec.get())) setter->AdoptModel(w.ID, target);
  f.id = "fb|restored|" + std::to_string(unixMs(now));
  const char* method = already ? "已经在目标模型上,只改窗口的模型设置" : noLive ? "进程不在,下次启动生效" : "set_model";
  base::logf("model: window {} switched to {} ({}; {}; explicit target {})", w.ID, name, reason, method,
             base::quote(target));
  announceFallback(m, w, f);
  broadcastWindowsIfIdle(m, w);
  return true;
}

bool restartForModel(Manager& m, Window& w) {
  bool noted = false, busy = false;
  protocol::ModelFallback f;
  {
    base::MutexLock l(w.mu);
    noted = w.fb.failNoted;
    busy = w.bgTasksShownLocked() > 0;
    if (busy) w.fb.failNoted = true;
    f = recordOfLocked(w, "failed", false);
  }
  if (busy) {
    if (noted) return false;
    f.id = "fb|failed|" + std::to_string(unixMs(m.now()));
    base::logf(
        "model: window {} set_model did not take effect — a process restart is needed to switch back; background "
        "tasks are running, leaving it for now",
        w.ID);
    announceFallback(m, w, f);
    return false;
  }
  if (auto* closer = dynamic_cast<executor::Closer*>(m.exec.get())) closer->Close(w.ID);
  const Time now = m.now();
  {
    base::MutexLock l(w.mu);
    auto& fb = w.fb;
    fb.active = fb.verify = fb.armed = fb.needRestart = fb.failNoted = false;
    fb.restoredAt = now;
    fb.pausedUntil = Time{};
    w.actualModel.clear();
    if (!fb.target.empty() && fb.target != w.model) w.model = fb.target;
    f = recordOfLocked(w, "restored", true);
  }
  f.id = "fb|restored|" + std::to_string(unixMs(now));
  base::logf("model: window {} set_model did not take effect — persistent process closed, the next turn starts with "
             "the selected model",
             w.ID);
  announceFallback(m, w, f);
  broadcastWindowsIfIdle(m, w);
  return true;
}

void broadcastWindowsIfIdle(Manager& m, Window& w) {
  if (!running(w)) m.broadcastWindows();
}

void modelBeforeTurn(Manager& m, Window& w) { primeFallbackScan(w, windowSessionPath(m, w)); }

void modelAfterTurn(Manager& m, Window& w, const std::string& reported) {
  bool check = false;
  std::string to;
  {
    base::MutexLock l(w.mu);
    check = w.fb.verify && w.fb.armed;
    to = w.fb.to;
    if (check) w.fb.verify = w.fb.armed = false;
  }
  auto records = scanFallbacks(w, windowSessionPath(m, w));
  if (check && records.empty() && sameModelID(reported, to)) {
    {
      base::MutexLock l(w.mu);
      w.fb.active = true;
      w.fb.needRestart = true;
    }
    m.slot<ModelRestoreState>().noSetModel = true;
    base::logf("model: window {} still on {} this turn after set_model — falling back to restarting the persistent "
               "process",
               w.ID, to);
  }
  for (const auto& r : records) noteFallback(m, w, r);
  tryRestore(m, w, true, false);
}

void modelRestoreTick(Manager& m) {
  for (const auto& w : allWindows(m)) {
    const bool busy = running(*w);
    // Moves inside long turns are noticed here; an idle window's turn has ended already.
    if (busy)
      for (const auto& r : scanFallbacks(*w, windowSessionPath(m, *w))) noteFallback(m, *w, r);
    tryRestore(m, *w, !busy, false);
  }
}

void StartModelRestore(Manager& m, const base::Context& ctx, std::chrono::milliseconds every) {
  m.startTask([&m, ctx, every](const base::Context& tasks) {
    // Ends with the server's root context or with the Manager, whichever goes first.
    auto [tick, cancel] = ctx.with_cancel();
    std::stop_callback stop(tasks.stop_token(), [c = cancel] { c(); });
    while (tick.sleep_for(every)) modelRestoreTick(m);
    cancel();
  });
}

void RestoreModel(Manager& m, const ReplyFn& reply, const std::string& windowId) {
  auto w = m.get(windowId);
  if (!w) {
    reply(protocol::ErrorK("", windowId, "窗口不存在"));
    return;
  }
  // Even when nothing could be restored yet, the request may have lifted a pause.
  if (!tryRestore(m, *w, !running(*w), true)) m.broadcastWindows();
}

void SetAutoRestoreModel(Manager& m, const ReplyFn& reply, const std::string& reqId, bool enabled) {
  std::vector<std::shared_ptr<Window>> ws;
  {
    base::MutexLock l(m.mu);
    m.autoRestore = enabled;
    for (const auto& [id, w] : m.windows) ws.push_back(w);
  }
  for (const auto& w : ws) {
    base::MutexLock l(w->mu);
    w->fb.auto_ = enabled;
  }
  m.saveAppConfig();
  reply(m.configFrame(reqId));
  m.broadcast(m.configFrame(""));
  // The check reads session files and may close processes: not on the client's own task.
  if (enabled) m.runDetached([&m] { modelRestoreTick(m); });
  m.broadcastWindows();
}

std::optional<RestoreProblem> restoreTargetProblem(Manager& m, const std::string& platform, const std::string& model) {
  if (platform != "claude") return RestoreProblem{"这个平台不能设置切回的目标", {}};
  if (model.empty()) return std::nullopt;
  auto list = cachedModels(m, platform);
  if (list.empty()) {
    refreshModelsFor(m, platform);
    list = cachedModels(m, platform);
  }
  if (list.empty()) return RestoreProblem{"模型清单还没准备好,稍后再试", {}};
  // Exact ids only; aliases the choices hide are still accepted when listed.
  for (const auto& mc : list)
    if (mc.id == model) return std::nullopt;
  return RestoreProblem{"「%s」不是 %s 的模型,不能设成它的切回目标", {model, "Claude"}};
}

void SetAutoRestoreTarget(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& platform,
                          std::string model) {
  model = std::string(base::trim_space(model));
  if (auto p = restoreTargetProblem(m, platform, model)) {
    reply(protocol::ErrorK(reqId, "", p->key, p->args));
    reply(m.configFrame(reqId));  // the client shows the stored setting again
    return;
  }
  std::vector<std::shared_ptr<Window>> ws;
  {
    base::MutexLock l(m.mu);
    if (model.empty())
      m.restoreTarget.erase(platform);
    else
      m.restoreTarget[platform] = model;
    for (const auto& [id, w] : m.windows) ws.push_back(w);
  }
  bool changed = false;
  for (const auto& w : ws) {
    base::MutexLock l(w->mu);
    if (!w->fb.active || restorePlatform(w->engine) != platform) continue;
    std::string t = effectiveTarget(model, w->fb.from, w->model);
    if (t == w->fb.target) continue;
    w->fb.target = std::move(t);
    changed = true;
  }
  m.saveAppConfig();
  reply(m.configFrame(reqId));
  m.broadcast(m.configFrame(""));
  if (changed) m.broadcastWindows();
}

bool hasPlatform(const Manager& m, const std::string& platform) {
  auto* multi = dynamic_cast<Multi*>(m.exec.get());
  if (!multi) return false;
  for (const auto& e : multi->EngineList())
    if (restorePlatform(e.name) == platform) return true;
  return false;
}

std::vector<protocol::RestoreTarget> restoreTargets(const Manager& m) {
  const std::string target = restoreTargetFor(m, "claude");
  auto choices = restoreChoicesFrom(cachedModels(m, "claude"));
  if (choices.empty() && dynamic_cast<Multi*>(m.exec.get())) {
    auto& st = m.slot<ModelRestoreState>();
    const int64_t nowSec = std::chrono::duration_cast<std::chrono::seconds>(m.now().time_since_epoch()).count();
    bool idle = false;
    if (nowSec - st.warmAt.load() >= kWarmEverySec && st.warming.compare_exchange_strong(idle, true)) {
      st.warmAt = nowSec;
      // The list is built from a const view; the warm-up is the Manager's own task all the same.
      auto& mm = const_cast<Manager&>(m);
      mm.runDetached([&mm, &st] {
        refreshModelsFor(mm, "claude");
        st.warming = false;
      });
    }
  }
  std::vector<protocol::RestoreTarget> out;
  out.push_back({.platform = "claude", .label = "Claude", .mode = "session", .target = target, .models = choices});
  if (hasPlatform(m, "codex")) out.push_back({.platform = "codex", .label = "Codex", .mode = "perRequest", .target = "", .models = {}});
  return out;
}

}  // namespace zvt::window
