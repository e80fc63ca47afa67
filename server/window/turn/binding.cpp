#include "server/window/turn/binding.hpp"

namespace zvt::window {

namespace {

using Lock = base::MutexLock;

// The fallback record keeps only its scan position and its auto flag.
void resetFallbackLocked(Window& w) REQUIRES(w.mu) {
  modelFallbackState keep;
  keep.primed = w.fb.primed;
  keep.scanPath = w.fb.scanPath;
  keep.scanOff = w.fb.scanOff;
  keep.auto_ = w.fb.auto_;
  w.fb = std::move(keep);
}

}  // namespace

void switchEngine(Window& w, std::string engine, std::optional<protocol::Capabilities> caps, std::string handoff) {
  Lock l(w.mu);
  w.engine = std::move(engine);
  w.caps = std::move(caps);
  w.claudeSession.clear();
  w.model.clear();
  w.actualModel.clear();
  w.effort.clear();
  resetFallbackLocked(w);
  w.handoff = std::move(handoff);
}

void switchEngineKeeping(Window& w, std::string engine, std::optional<protocol::Capabilities> caps,
                         std::string session) {
  Lock l(w.mu);
  w.engine = std::move(engine);
  w.caps = std::move(caps);
  w.claudeSession = std::move(session);
  w.model.clear();
  w.actualModel.clear();
  w.effort.clear();
  resetFallbackLocked(w);
  w.handoff.clear();
}

void switchAccount(Window& w, std::string engine, std::optional<protocol::Capabilities> caps) {
  Lock l(w.mu);
  w.engine = std::move(engine);
  w.caps = std::move(caps);
}

void setProviderDefaults(Window& w, std::string model) {
  Lock l(w.mu);
  w.model = std::move(model);
  w.effort.clear();
  w.actualModel.clear();
  resetFallbackLocked(w);
}

std::string providerConsentOf(const Window& w) {
  Lock l(w.mu);
  return w.providerConsent;
}

void setProviderConsent(Window& w, std::string consent) {
  Lock l(w.mu);
  w.providerConsent = std::move(consent);
}

std::string takeHandoff(Window& w) {
  Lock l(w.mu);
  return std::exchange(w.handoff, std::string());
}

std::string peekHandoff(const Window& w) {
  Lock l(w.mu);
  return w.handoff;
}

void setSession(Window& w, const std::string& id) {
  if (id.empty()) return;
  Lock l(w.mu);
  w.claudeSession = id;
}

std::string session(const Window& w) {
  Lock l(w.mu);
  return w.claudeSession;
}

}  // namespace zvt::window
