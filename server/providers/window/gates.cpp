#include "server/providers/window/gates.hpp"

#include <chrono>

#include "server/i18n/translate.hpp"
#include "server/protocol/frames.hpp"
#include "server/providers/runtime/state.hpp"
#include "server/providers/window/ops.hpp"
#include "server/providers/sessions.hpp"
#include "server/window/lifecycle/engineswitch.hpp"
#include "server/window/turn/turnhooks.hpp"

namespace zvt::window {

namespace {

// The gate follows the window's own engine setting, as the engine switch that set the
// marker did: an empty setting is the main claude engine, which is never gated.
ConsentGate gateOfWindow(const Manager& m, const Window& w) {
  std::string engine = w.engineOf();
  return consentGateOf(m, engine.empty() ? "claude" : engine);
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string markerOf(Window& w) {
  base::MutexLock l(w.mu);
  return w.providerConsent;
}

}  // namespace

bool commandProviderGate(Manager& m, const ReplyFn& reply, Window& w, const std::string& consent) {
  ConsentGate gate = gateOfWindow(m, w);
  if (!gate.needs) {
    // The client thought the engine was gated: the window changed engine meanwhile.
    if (consent.empty()) return true;
    reply(protocol::ErrorK("", w.ID, "这个窗口刚换了 AI 引擎,确认一下再发送"));
    return false;
  }
  if (!gate.exists) {
    reply(protocol::ErrorK("", w.ID, "这个窗口用的 AI 平台已删除,请换一个"));
    return false;
  }
  if (consent != gate.key) {
    reply(protocol::ErrorK("", w.ID, "需要先在新版 App 里同意把内容发给 %s", {gate.name}));
    return false;
  }
  bool changed = false;
  {
    base::MutexLock l(w.mu);
    if (w.providerConsent != gate.key) {
      w.providerConsent = gate.key;
      changed = true;
    }
  }
  if (changed) (void)m.persist();
  return true;
}

std::string providerTurnBlock(Manager& m, Window& w) {
  ConsentGate gate = gateOfWindow(m, w);
  if (!gate.needs) return "";
  if (!gate.exists) return i18n::T(w.localeOf(), "这个窗口用的 AI 平台已删除,请换一个");
  if (markerOf(w) != gate.key) return i18n::T(w.localeOf(), "需要先在新版 App 里同意把内容发给 %s", {gate.name});
  return "";
}

void installProviderHooks() {
  auto& h = turnHooks();
  h.commandProviderGate = commandProviderGate;
  h.providerTurnBlock = providerTurnBlock;
  h.providerAuthMessage = [](Manager& m, const std::string& engine, const std::string& locale,
                             const std::string& error) {
    std::string key;
    for (const auto& p : providerList(m))
      if (p.id == engine) key = p.apiKey;
    return providerAuthMessage(locale, error, key);
  };
  h.turnErrorText = [](Manager& m, const std::string& engine, const std::string& error) {
    return maskProviderKey(m, engine, error);
  };
  h.turnTextMask = [](Manager& m, const std::string& engine) -> std::function<std::string(std::string_view)> {
    if (!providers::isProviderEngine(engine)) return nullptr;
    // Every key this computer knows: a provider's error may quote any of them.
    std::vector<std::string> keys;
    for (const auto& p : providerList(m))
      if (!p.apiKey.empty()) keys.push_back(p.apiKey);
    if (keys.empty()) return nullptr;
    return [keys = std::move(keys)](std::string_view text) {
      std::string out(text);
      for (const auto& k : keys) out = providers::MaskKey(out, k);
      return out;
    };
  };
  h.turnRecorded = [](Manager& m, Window&, const std::string& engine, bool ok, const executor::Result& r) {
    m.slot<providers::ProviderSessions>().note(r.SessionID, engine, unixNow());
    // A failed turn counts only when it used the provider.
    if (providers::isProviderEngine(engine) && (ok || r.InputTokens > 0 || r.OutputTokens > 0))
      addProviderUsage(m, engine, r.InputTokens, r.OutputTokens);
  };
}

}  // namespace zvt::window
