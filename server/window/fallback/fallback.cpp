#include "server/window/fallback/fallback.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <optional>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/i18n/translate.hpp"
#include "server/window/core/jsonat.hpp"
#include "server/window/core/settings.hpp"
#include "server/window/fallback/keys.hpp"
#include "server/window/fallback/restore.hpp"
#include "server/window/record/events.hpp"
#include "server/window/record/sessions.hpp"
#include "server/window/turn/turnhooks.hpp"

namespace zvt::window {

namespace {

constexpr auto kStrikeWindow = std::chrono::minutes(10);
constexpr auto kPause = std::chrono::hours(1);

int64_t unixMs(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string restorePlatform(std::string_view engine) {
  if (engine.empty()) return "claude";
  if (engine.starts_with("provider-")) return {};
  auto dash = engine.find('-');
  if (dash != std::string_view::npos && dash > 0) return std::string(engine.substr(0, dash));
  return std::string(engine);
}

std::string restoreTargetFor(const Manager& m, const std::string& platform) {
  base::MutexLock l(m.mu);
  auto it = m.restoreTarget.find(platform);
  return it == m.restoreTarget.end() ? std::string() : it->second;
}

std::string restoreTargetOf(const Manager& m, const Window& w) {
  return restoreTargetFor(m, restorePlatform(w.engineOf()));
}

std::string effectiveTarget(const std::string& target, const std::string& from, const std::string& model) {
  if (target.empty() || sameModelID(target, from) || sameModelID(target, model)) return {};
  return target;
}

void noteFallback(Manager& m, Window& w, const fbRecord& r) {
  const Time now = m.now();
  const bool enabled = m.AutoRestoreModelEnabled();
  const std::string target = restoreTargetOf(m, w);
  protocol::ModelFallback f;
  int strikes = 0;
  {
    base::MutexLock l(w.mu);
    auto& fb = w.fb;
    if (!r.UUID.empty() && r.UUID == fb.lastUUID) return;
    fb.lastUUID = r.UUID;
    if (sameModelID(w.model, r.To)) return;
    if (fb.restoredAt != Time{} && r.At - fb.restoredAt < kStrikeWindow)
      ++fb.strikes;
    else
      fb.strikes = 0;
    fb.from = r.From;
    fb.to = r.To;
    fb.category = r.Category;
    fb.at = r.At;
    fb.target = effectiveTarget(target, r.From, w.model);
    fb.active = true;
    fb.auto_ = enabled;
    fb.verify = fb.armed = fb.needRestart = fb.failNoted = false;
    if (fb.strikes >= 2) fb.pausedUntil = now + kPause;
    f = fb.note(now);
    strikes = fb.strikes;
  }
  f.id = "fb|" + f.state + "|" + r.UUID;
  base::logf(
      "model: window {} moved by safety fallback {} → {} (category {}); consecutive re-fallbacks after restore {}, "
      "auto-restore {}, state {}",
      w.ID, r.From, r.To, r.Category, strikes, enabled, f.state);
  announceFallback(m, w, f);
}

std::string fallbackCategoryName(std::string_view locale, std::string_view category) {
  if (category.empty()) return i18n::T(locale, fbkeys::kUnstated);
  if (category == "bio") return i18n::T(locale, fbkeys::kBio);
  if (category == "cyber") return i18n::T(locale, fbkeys::kCyber);
  return std::string(category);
}

std::string fallbackText(std::string_view locale, const std::string& model, const protocol::ModelFallback& f) {
  const std::string from = prettyModel(f.from), to = prettyModel(f.to);
  const std::string back = prettyModel(!f.target.empty() ? f.target : !model.empty() ? model : f.from);
  const std::string cat = fallbackCategoryName(locale, f.category);
  const bool target = !f.target.empty();
  if (f.state == "failed") return i18n::T(locale, fbkeys::kFailed, {back});
  if (f.state == "paused") return i18n::T(locale, fbkeys::kPaused, {from, to});
  if (f.state == "rerouted") return i18n::T(locale, fbkeys::kRerouted, {"Codex", from, to, cat, from});
  if (f.state == "restored") return i18n::T(locale, target ? fbkeys::kRestoredTarget : fbkeys::kRestored, {back});
  if (f.auto_) return i18n::T(locale, target ? fbkeys::kAutoTarget : fbkeys::kAutoBack, {from, to, cat, back});
  if (target) return i18n::T(locale, fbkeys::kManualTarget, {from, to, cat, to, back});
  return i18n::T(locale, fbkeys::kManualBack, {from, to, cat, to});
}

void announceFallback(Manager& m, Window& w, const protocol::ModelFallback& f) {
  std::string model;
  {
    base::MutexLock l(w.mu);
    model = w.model;
  }
  const std::string text = fallbackText(w.localeOf(), model, f);
  protocol::Event ev;
  ev.kind = "status";
  ev.text = text;
  ev.modelFallback = f;
  addTaggedPinEvent(w, "", std::move(ev));
  m.persist();
  protocol::Outbound out;
  out.type = "modelNotice";
  out.windowId = w.ID;
  out.message = text;
  out.modelFallback = f;
  m.broadcast(out);
}

void noteReroutes(Manager& m, Window& w, const std::vector<executor::ModelReroute>& reroutes) {
  for (size_t i = 0; i < reroutes.size(); ++i) {
    const auto& r = reroutes[i];
    if (r.To.empty()) continue;
    const Time now = m.now();
    protocol::ModelFallback f;
    f.state = "rerouted";
    f.from = r.From;
    f.to = r.To;
    f.category = r.Reason == "highRiskCyberActivity" ? "cyber" : "";
    f.atMs = unixMs(now);
    if (r.TurnID.empty())
      f.id = fmt::format("fb|rerouted|{}",
                         std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
    else
      f.id = i == 0 ? "fb|rerouted|" + r.TurnID : fmt::format("fb|rerouted|{}|{}", r.TurnID, i + 1);
    base::logf("model: window {} had one request rerouted by the server {} → {} (reason {})", w.ID, r.From, r.To,
               r.Reason);
    announceFallback(m, w, f);
  }
}

void installFallbackHooks() {
  auto& h = turnHooks();
  h.modelBeforeTurn = [](Manager& m, Window& w) { modelBeforeTurn(m, w); };
  h.modelAfterTurn = [](Manager& m, Window& w, const executor::Result& res) {
    modelAfterTurn(m, w, res.Model);
    noteReroutes(m, w, res.Reroutes);
  };
  restoreHooks().targets = [](const Manager& m) { return restoreTargets(m); };
}

}  // namespace zvt::window
