/*
 * Moves a window from one engine to another and withdraws consent given to an outside AI service.
 * A switch first goes through checks that can refuse it while the window is still unchanged, then
 * either keeps the session, carries it over or drops it, depending on the classes and kinds of the
 * two engines. After that it records the consent, closes the old engine process if the effective
 * engine changed, saves and broadcasts. The consent key stored on the window is what a later
 * revocation searches for. Window fields are touched in short locked sections, with closing and
 * carrying done between them.
 */
#include "server/window/lifecycle/engineswitch.hpp"

#include <array>
#include <mutex>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/accounts/runtime/runtime.hpp"
#include "server/window/record/carry.hpp"
#include "server/window/turn/intake.hpp"
#include "server/window/turn/stophold.hpp"
#include "server/window/turn/turnstate.hpp"

namespace zvt::window {

namespace {

// A function-local static is built on first use, so a hook can be installed even during static
// initialisation of another source file.
std::mutex& hooksMu() {
  static std::mutex mu;
  return mu;
}
// Returns a reference to shared state, so hold hooksMu() while reading or assigning through it.
SessionCarrier& sessionCarrier() {
  static SessionCarrier fn;
  return fn;
}

// The kind column is also the consent key a client must send back. Rows have static storage, so
// pointers handed out by acpAgent stay valid.
constexpr std::array<ACPAgent, 3> kAgents = {{
    {"gemini", "Gemini", "Antigravity", "Google", false},
    {"grok", "Grok", "Grok Build", "xAI", false},
    {"copilot", "Copilot", "Copilot CLI", "GitHub", true},
}};


// Clears the fallback state but keeps what the transcript scanner has learnt.
void resetFallbackLocked(Window& w) REQUIRES(w.mu) {
  // Starting from a default state means a field added to modelFallbackState later is reset on a
  // switch unless it is copied here too.
  modelFallbackState keep;
  keep.primed = w.fb.primed;
  keep.scanPath = w.fb.scanPath;
  keep.scanOff = w.fb.scanOff;
  keep.auto_ = w.fb.auto_;
  w.fb = keep;
}

// Gives null when the executor does not implement Closer, so callers test the result before
// closing.
executor::Closer* closerOf(const Manager& m) { return dynamic_cast<executor::Closer*>(m.exec.get()); }

}  // namespace

void setSessionCarrier(SessionCarrier fn) {
  std::lock_guard l(hooksMu());
  sessionCarrier() = std::move(fn);
}

// Matches on the engine's kind, so different engine names of one kind share a row. Null means the
// engine is not one of these agents.
const ACPAgent* acpAgent(const std::string& engine) {
  std::string kind = engineKind(engine);
  for (const auto& a : kAgents) {
    if (kind == a.kind) return &a;
  }
  return nullptr;
}

// Agents from the table always exist and use their kind as key. A provider engine may need consent
// and yet be unknown, which callers must refuse separately. For other engines the empty gate means
// no consent is needed.
ConsentGate consentGateOf(const Manager& m, const std::string& engine) {
  if (const ACPAgent* a = acpAgent(engine)) return {true, true, std::string(a->kind), std::string(a->company)};
  ProviderCheck p = checkProvider(m, engine);
  if (!p.isProvider) return {};
  return {true, p.known, p.consentKey, p.displayName};
}

// Two provider engines are in different classes even if their kinds agree, so moving between them
// resets model and session. Non-provider engines of one kind share a class and keep both.
std::string switchClass(const std::string& engine) {
  if (providers::isProviderEngine(engine)) return "provider:" + engine;
  return engineKind(engine);
}

std::pair<std::vector<protocol::EngineInfo>, std::vector<protocol::EngineInfo>> splitEngines(
    std::vector<protocol::EngineInfo> list) {
  std::vector<protocol::EngineInfo> own, more;
  for (auto& e : list) {
    const ACPAgent* a = acpAgent(e.name);
    if (!a) {
      own.push_back(std::move(e));
      continue;
    }
    protocol::ProviderBrief b;
    // This is the same key consentGateOf returns for the agent, so a client can send back what it
    // was shown.
    b.preset = b.consentKey = std::string(a->kind);
    b.nameZh = b.nameEn = std::string(a->label);
    b.company = std::string(a->company);
    b.region = "intl";
    b.aggregator = a->aggregator;
    b.product = std::string(a->product);
    e.disclose = std::move(b);
    more.push_back(std::move(e));
  }
  return {std::move(own), std::move(more)};
}

bool mainAccountHidden(const Manager& m) { return m.accounts.mainHidden(); }

std::string effectiveEngine(Manager& m, const Window& w) { return resolveEngine(m, w.engineOf()); }

void SetWindowEngineWithConsent(Manager& m, const ReplyFn& reply, const std::string& reqId,
                                const std::string& windowId, const std::string& engine,
                                const std::string& handoff, const std::string& consent) {
  // Returns nothing, so "return refuse(...)" both sends the error and leaves the switch.
  auto refuse = [&](std::string key, i18n::Args args = {}) {
    reply(protocol::ErrorK(reqId, windowId, std::move(key), std::move(args)));
  };
  auto w = m.get(windowId);
  if (!w) return refuse("窗口不存在");
  std::string newEngine = engine;
  // With the main account hidden, "claude" is stored as an empty setting, which is resolved to an
  // account later. The checks below still run under the name "claude".
  if (newEngine == "claude" && mainAccountHidden(m)) newEngine.clear();
  std::string gateName = newEngine.empty() ? "claude" : newEngine;

  ProviderCheck provider = checkProvider(m, gateName);
  ConsentGate gate = consentGateOf(m, gateName);
  if (gate.needs) {
    if (!gate.exists) return refuse("这个 AI 平台不存在(可能已被删除)");
    if (consent != gate.key) return refuse("需要先在新版 App 里同意把内容发给 %s", {gate.name});
  }
  auto* multi = dynamic_cast<Multi*>(m.exec.get());
  if (multi && !multi->Enabled(gateName)) return refuse("引擎未启用(先到「AI 管理」安装 / 登录)");
  if (staleAccountEngine(m, gateName)) return refuse("这个账号已经移除了,换一个已登录的账号");
  bool running;
  {
    base::MutexLock l(w->mu);
    // A mirrored window may show "running" without blocking the switch, since that state belongs
    // to the mirrored session.
    running = w->state == "running" && !w->mirroring;
  }
  if (running) return refuse("这一轮还在跑,等它结束再切换");

  // Taken before the setting changes, because the end of the switch compares against it.
  std::string before = effectiveEngine(m, *w);
  auto caps = capsFor(m.exec.get(), gateName);
  std::string current = w->engineOf();
  // Within one class the session, model and effort stay valid, so just the setting and its
  // capabilities are replaced.
  if (switchClass(current) == switchClass(gateName)) {
    base::MutexLock l(w->mu);
    w->engine = newEngine;
    w->caps = caps;
  } else {
    std::string session;
    {
      base::MutexLock l(w->mu);
      session = w->claudeSession;
    }
    executor::Closer* closer = closerOf(m);
    // The old process is closed before its session is carried over, and w->mu is not held across
    // either step.
    if (closer && engineKind(before) == "claude" && engineKind(gateName) == "claude" && !session.empty())
      closer->Close(windowId);
    std::string carried;
    if (!session.empty() && engineKind(before) == "claude" && engineKind(gateName) == "claude") {
      // The hook is copied under its lock and called outside it, so a slow carry does not block
      // setSessionCarrier. Without a hook, carrySession does the work.
      SessionCarrier carry;
      {
        std::lock_guard l(hooksMu());
        carry = sessionCarrier();
      }
      carried = carry ? carry(*w, before, gateName) : carrySession(m, *w, before, gateName);
    }
    base::MutexLock l(w->mu);
    w->engine = newEngine;
    w->caps = caps;
    w->model.clear();
    w->actualModel.clear();
    w->effort.clear();
    resetFallbackLocked(*w);
    // A carried session already holds the conversation, so the handoff is dropped. Otherwise the
    // session id is cleared and the handoff takes its place.
    if (!carried.empty()) {
      w->claudeSession = carried;
      w->handoff.clear();
    } else {
      w->claudeSession.clear();
      w->handoff = handoff;
    }
    // Must follow the clearing of the model above, or the provider's model would be lost.
    if (provider.isProvider) w->model = provider.model;
  }
  {
    base::MutexLock l(w->mu);
    // Overwritten on each switch: moving to an engine without a gate clears the old consent, so
    // revoking it later no longer stops this window.
    w->providerConsent = gate.needs ? gate.key : "";
  }
  bool mirrorEnded = false;
  // Compares resolved engines, not settings: a new setting that resolves to the same engine leaves
  // the process and the mirror alone.
  if (effectiveEngine(m, *w) != before) {
    if (auto* closer = closerOf(m)) closer->Close(windowId);
    // The mirrored session belongs to the old engine: the mirror ends, and with it the
    // "running" it showed.
    if (isMirroring(*w)) {
      endMirror(*w);
      mirrorEnded = true;
    }
  }
  m.persist();
  m.broadcastWindows();
  if (mirrorEnded) m.broadcast(windowStateFrame(*w));
}

}  // namespace zvt::window

namespace zvt::window {

void RevokeProviderConsent(Manager& m, const std::string& consent) {
  const std::string key(base::trim_space(consent));
  // An empty key would match every window that holds no consent and stop them all.
  if (key.empty()) return;
  // The windows are collected under m.mu and handled after it is released, so stopping and closing
  // never run under the manager's lock.
  std::vector<std::shared_ptr<Window>> all;
  {
    base::MutexLock l(m.mu);
    for (const auto& id : m.order)
      if (auto it = m.windows.find(id); it != m.windows.end()) all.push_back(it->second);
  }
  int stopped = 0;
  for (const auto& w : all) {
    {
      base::MutexLock l(w->mu);
      if (w->providerConsent != key) continue;
      // Cleared before the turn is cancelled, and the lock is released first, so the cancel
      // function and the closer run without w->mu.
      w->providerConsent.clear();
    }
    ++stopped;
    w->stopSupervision();
    if (CancelFn cancel = takeCancel(*w)) cancel();
    if (auto* closer = closerOf(m)) closer->Close(w->ID);
    // A session mirrored from a terminal runs on the same outside engine.
    if (isMirroring(*w)) endMirror(*w);
  }
  if (stopped == 0) return;
  base::logf("AI provider consent {} revoked from a client — {} window(s) stopped", base::quote(key), stopped);
  (void)m.persist();
  m.broadcastWindows();
}

}  // namespace zvt::window
