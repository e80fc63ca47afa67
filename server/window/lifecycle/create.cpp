/*
 * Creates a conversation window from a request and keeps short-lived marks for imported sessions.
 * A request passes the id, consent, engine and folder checks in turn; the first failure sends one
 * error reply and returns false. Title, model, effort and supervision are then settled, and the
 * window enters the manager's table under its main lock. It stays marked unsaved until a save has
 * been tried, and only then is the window list broadcast. Success sends no reply from here.
 */
#include "server/window/lifecycle/create.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/strings.hpp"
#include "fmt/format.h"
#include "server/executor/caps.hpp"
#include "server/window/approval/governor.hpp"
#include "server/window/core/winid.hpp"
#include "server/window/lifecycle/engineswitch.hpp"
#include "server/window/lifecycle/options.hpp"
#include "server/window/lifecycle/quickdir.hpp"

namespace zvt::window {

namespace {

// Carries a message key with its arguments, while errorText carries finished text, such as the
// message of a failed folder check.
protocol::Outbound errorKey(const std::string& windowId, std::string key, i18n::Args args = {}) {
  protocol::Outbound f;
  f.type = "error";
  f.windowId = windowId;
  f.MsgKey = std::move(key);
  f.MsgArgs = std::move(args);
  return f;
}

protocol::Outbound errorText(const std::string& windowId, std::string text) {
  protocol::Outbound f;
  f.type = "error";
  f.windowId = windowId;
  f.message = std::move(text);
  return f;
}

// The titles are gathered once, so each suffix tried is one look-up instead of a pass
// over every window.
std::string dedupeTitleLocked(const Manager& m, const std::string& title) REQUIRES(m.mu) {
  // Most titles are free: one pass that copies nothing says so.
  if (std::none_of(m.windows.begin(), m.windows.end(), [&](const auto& kv) { return kv.second->titled(title); })) {
    return title;
  }
  std::unordered_set<std::string> taken;
  taken.reserve(m.windows.size());
  for (const auto& [id, w] : m.windows) taken.insert(w->titleOf());
  if (!taken.contains(title)) return title;
  // Numbering starts at 2: with "api" and "api 2" taken, the result is "api 3".
  for (int n = 2;; ++n) {
    std::string t = title + " " + std::to_string(n);
    if (!taken.contains(t)) return t;
  }
}

// Trailing slashes are dropped first, so "/srv/app/" gives "app". The root folder gives an empty
// string.
std::string lastElement(const std::string& dir) {
  std::string_view d = dir;
  while (d.size() > 1 && d.ends_with('/')) d.remove_suffix(1);
  auto slash = d.rfind('/');
  return std::string(slash == std::string_view::npos ? d : d.substr(slash + 1));
}

}  // namespace

// Takes the first model whose id and name both lack the excluded word in any letter case. Returns
// an empty string when none is left, and the new window then has no model set.
std::string defaultModel(const std::vector<protocol::ModelChoice>& models) {
  for (const auto& mc : models) {
    if (base::ascii_lower(mc.id + " " + mc.name).find("mythos") == std::string::npos) return mc.id;
  }
  return "";
}

namespace {

// Import marks by session id, read and changed under the Manager's main lock only.
struct importMarks {
  std::map<std::string, Time> at;
};
// Used both to prune old marks and to judge one when it is taken, so the two must agree.
constexpr auto kImportMarkLife = std::chrono::seconds(600);

}  // namespace

void markImported(Manager& m, const std::string& sessionId) {
  if (sessionId.empty()) return;
  Time now = m.now();
  base::MutexLock l(m.mu);
  auto& marks = m.slot<importMarks>().at;
  // Pruning at each new mark keeps the map from growing with sessions that were never opened.
  std::erase_if(marks, [&](const auto& kv) { return now - kv.second > kImportMarkLife; });
  marks[sessionId] = now;
}

// A mark works once: it is erased even when it proves too old. One set 700 seconds ago is removed
// and gives false. The caller must hold m.mu.
bool takeImportedLocked(Manager& m, const std::string& sessionId) {
  auto& marks = m.slot<importMarks>().at;
  auto it = marks.find(sessionId);
  if (it == marks.end()) return false;
  bool fresh = m.now() - it->second <= kImportMarkLife;
  marks.erase(it);
  return fresh;
}

// Must be called without m.mu, which is taken further down. deps.validateDir has to be set; the
// other callbacks in deps are tested before use.
bool newWindowWith(Manager& m, const CreateDeps& deps, const ReplyFn& reply, const NewWindowRequest& req) {
  if (req.windowId.empty()) {
    reply(errorKey("", "缺少 windowId"));
    return false;
  }
  // The id later names files and appears on command lines.
  if (!safeWindowId(req.windowId)) {
    reply(errorKey(req.windowId, "窗口 id 不合法"));
    return false;
  }
  // The session id goes on the engine's command line, where a NUL would name another session.
  if (!base::c_safe(req.session)) {
    reply(errorKey(req.windowId, "会话 id 不合法"));
    return false;
  }
  ProviderCheck provider = checkProvider(m, req.engine);
  ConsentGate gate = consentGateOf(m, req.engine);
  if (gate.needs) {
    if (!gate.exists) {
      reply(errorKey(req.windowId, "这个 AI 平台不存在(可能已被删除)"));
      return false;
    }
    // The request must carry the exact key of this platform, so consent given for another one
    // doesn't count.
    if (req.consent != gate.key) {
      reply(errorKey(req.windowId, "需要先在新版 App 里同意把内容发给 %s", {gate.name}));
      return false;
    }
  }
  if (!req.engine.empty() && deps.enabled && !deps.enabled(req.engine)) {
    reply(errorKey(req.windowId, "引擎 %q 在这台电脑上未启用", {req.engine}));
    return false;
  }
  std::string reqDir = req.dir, title = req.title;
  if (reqDir.empty()) {
    base::Result<std::string> quick = deps.quickFolder ? deps.quickFolder() : base::Fail(base::Error("no quick folder"));
    if (!quick) {
      reply(errorText(req.windowId, quick.error().message()));
      return false;
    }
    reqDir = *quick;
    if (title.empty()) title = quickWindowTitle(lastElement(reqDir));
  }
  auto checked = deps.validateDir(reqDir);
  if (!checked) {
    reply(errorText(req.windowId, checked.error().message()));
    return false;
  }
  // From here on the path returned by the check is used, not the one requested; the comparison
  // with other windows' folders relies on it.
  std::string dir = *checked;
  if (title.empty()) title = lastElement(dir);
  seedProjectPermissions(dir);

  std::string engineName = req.engine.empty() ? "claude" : req.engine;
  std::string model, effort = "max";
  if (provider.isProvider) {
    model = provider.model;
    // A provider brings its own model, and the "max" effort default is cleared for it.
    effort.clear();
  } else if (!executor::IsACPKind(engineKind(req.engine)) && deps.modelsFor) {
    auto list = deps.modelsFor(engineName);
    // An engine with no model list of its own borrows the claude list.
    if (list.empty()) list = deps.modelsFor("claude");
    model = defaultModel(list);
  }
  auto caps = capsFor(m.exec.get(), req.engine);
  bool globalSupervise = m.supervisorSettings().enabled;
  std::shared_ptr<Window> made;
  {
    base::UniqueMutexLock l(m.mu);
    // The test and the insertion below share one hold of the lock, so two requests with the same
    // id can't both succeed.
    if (m.windows.contains(req.windowId)) {
      // Released first so that the reply callback doesn't run under the manager's lock.
      l.unlock();
      reply(errorKey(req.windowId, "窗口已存在"));
      return false;
    }
    bool replacingExisting = req.replacing && req.replacing->exists;
    // A window that replaces an existing one keeps the title it was given, even if that title is
    // in use.
    if (!replacingExisting && !req.keepTitle) title = dedupeTitleLocked(m, title);
    auto w = std::make_shared<Window>(req.windowId, dir, detectRunCommand(dir));
    bool supervise = globalSupervise;
    bool shared = false, allSupervised = true;
    for (const auto& [id, other] : m.windows) {
      if (other->Dir != dir) continue;
      shared = true;
      if (!other->superviseOn()) allSupervised = false;
    }
    // Windows already open on the folder outweigh the global setting: with two of them and one
    // unsupervised, the new window starts unsupervised too.
    if (shared) supervise = allSupervised;
    {
      base::MutexLock wl(w->mu);
      w->Title = title;
      w->engine = req.engine;
      w->caps = caps;
      w->state = "idle";
      w->model = model;
      w->effort = effort;
      w->permMode = "bypassPermissions";
      w->claudeSession = req.session;
      // A fork needs a session to branch from, so the flag is ignored without one.
      w->forkPending = req.fork && !req.session.empty();
      // A fork doesn't use up the import mark; it stays for a window that resumes the session
      // itself.
      if (!req.session.empty() && !req.fork && takeImportedLocked(m, req.session)) w->lastTurnEnd = "done";
      // This recorded key is what a later consent check on other windows looks for.
      if (gate.needs) w->providerConsent = gate.key;
    }
    {
      base::MutexLock sl(w->supMu);
      w->supervise = supervise;
    }
    // Both hooks run after the defaults are set, so they can override them, and setup has the last
    // word. The manager's lock is held here, so they must not take it again.
    if (req.replacing && req.replacing->apply) req.replacing->apply(*w);
    if (req.setup) req.setup(*w);
    w->unsaved = true;
    made = w;
    m.windows[req.windowId] = w;
    // New windows go to the front of the order.
    m.order.insert(m.order.begin(), req.windowId);
  }
  seedClaudeSettings(m, dir);
  // Shown (and answered by the caller) only once it is on disk; windows made close together
  // share one save.
  (void)m.persistCoalesced();
  {
    // Shown from here on, in every list; a failed save is logged and retried by the retrier.
    base::MutexLock l(m.mu);
    made->unsaved = false;
  }
  m.broadcastWindows();
  return true;
}

}  // namespace zvt::window
