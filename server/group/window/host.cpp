/*
 * Joins group chats to the window layer in both directions. Downwards, groupHost turns the group
 * manager's requests into window operations such as creating, adopting, prompting or closing a
 * member window. Upwards, the hooks installed by StartGroups tell the group manager what becomes
 * of a dispatched prompt and of the window holding it. The job id carried in a queued message ties
 * a turn to its job; an empty one marks a user's own message. The group manager sits in a slot of
 * the window Manager and is null until StartGroups. Windows and groups are saved in separate
 * files, so releaseStrays brings them back in step at start and at resume.
 */
#include "server/group/window/host.hpp"

#include <atomic>
#include <functional>
#include <mutex>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/core/services.hpp"
#include "server/window/core/settings.hpp"
#include "server/window/files/files.hpp"
#include "server/window/lifecycle/close.hpp"
#include "server/window/lifecycle/models.hpp"
#include "server/window/lifecycle/quickdir.hpp"
#include "server/window/lifecycle/engineswitch.hpp"
#include "server/window/lifecycle/options.hpp"
#include "server/window/record/events.hpp"
#include "server/window/record/sessions.hpp"
#include "server/window/turn/intake.hpp"
#include "server/window/turn/stophold.hpp"
#include "server/window/turn/turnhooks.hpp"
#include "server/window/turn/turnstate.hpp"

namespace zvt::window {

namespace {

// The group manager of one window Manager; set once at start-up.
struct GroupsSlot {
  // Holds the group manager's lifetime, while mgr is the same object as a plain pointer for
  // readers. mgr is stored after owner, so a reader sees either null or a finished manager.
  std::unique_ptr<group::Manager> owner;
  std::atomic<group::Manager*> mgr{nullptr};
};

// Builds an error frame from a message key alone, leaving both leading arguments empty. The key is
// the message text itself, and the tests compare MsgKey with it word for word.
protocol::Outbound hostError(std::string key) { return protocol::ErrorK("", "", std::move(key)); }

// Shared by ResolveDir and by CreateMemberWindow's fallback, so a refused folder reads the same in
// both.
constexpr std::string_view kBadDir = "目录不可用:要是允许范围里一个存在的文件夹";

// An option left unset keeps the window's present value: with only effort "high" given, the
// current model and permission mode are written back unchanged. Verbosity is not a group option
// and is carried over as it is. An unknown window is ignored.
void applyOpts(Manager& m, const std::string& windowId, const group::Opt& model, const group::Opt& effort,
               const group::Opt& permMode) {
  auto w = m.get(windowId);
  if (!w) return;
  auto cur = w->opts();
  window::SetWindowOpts(m, windowId, model.value_or(cur.model), effort.value_or(cur.effort), cur.verbosity,
                        permMode.value_or(cur.permMode));
}

}  // namespace

namespace {
void releaseStrays(Manager& m, group::Manager* g);
}  // namespace

std::string groupsPath(const std::string& storePath) {
  if (storePath.empty()) return "";
  return stateFileBeside(storePath, "groups.json");
}

group::Manager* groupManager(const Manager& m) { return m.slot<GroupsSlot>().mgr.load(); }

// A second call returns at once and keeps the first manager with its deps. The order matters: the
// manager is published in the slot before the hooks go in and before releaseStrays runs, as the
// hooks find it through groupManager.
void StartGroups(Manager& m, CreateDeps deps) {
  auto& s = m.slot<GroupsSlot>();
  if (s.mgr.load()) return;
  s.owner = group::Manager::New(groupsPath(m.storePath), std::make_shared<groupHost>(m, std::move(deps)));
  s.mgr = s.owner.get();
  // The hooks are not kept per Manager. They capture nothing and look the group manager up from
  // the Manager they are handed, so installing them again for another Manager changes nothing for
  // the first.
  auto& h = turnHooks();
  h.groupsResume = [](Manager& mm) { groupsResume(mm); };
  h.dispatchStarted = [](Manager& mm, const std::string& windowId, const std::string& dispatch) {
    if (auto* g = groupManager(mm)) g->DispatchStarted(windowId, dispatch);
  };
  h.dispatchLost = [](Manager& mm, const std::string& windowId, const std::string& dispatch) {
    if (auto* g = groupManager(mm)) g->DispatchLost(windowId, dispatch);
  };
  h.queuePaused = [](Manager& mm, const std::string& windowId) {
    if (auto* g = groupManager(mm)) g->QueuePaused(windowId);
  };
  h.groupTurnEnded = [](Manager& mm, Window& w, const std::string& dispatch, bool ok, bool failed,
                        const std::string& message, const executor::Result& res) {
    groupTurnEnded(mm, w, dispatch, ok, failed, message, res);
  };
  h.groupWindowClosed = [](Manager& mm, const std::string& windowId) {
    if (auto* g = groupManager(mm)) g->WindowClosed(windowId);
  };
  // The member moves to the new window first. The jobs still queued in the old window are then
  // ended one by one as stopped (1) with no text, under the old window id they were dispatched to.
  h.groupWindowReplaced = [](Manager& mm, const std::string& oldId, const std::string& newId,
                             const std::vector<std::string>& queued) {
    auto* g = groupManager(mm);
    if (!g) return;
    g->WindowReplaced(oldId, newId);
    for (const auto& id : queued) g->TurnEnded(oldId, id, 1, "", {});
  };
  // Before any client is served and before queued turns resume: a kill between the saves of
  // windows.json and groups.json must not show, or run, a window its group does not list.
  releaseStrays(m, s.mgr);
}

// Walks the history from its end and gives up at the newest command, so a turn that printed
// nothing yields an empty string and not the previous turn's reply. Blank outputs are passed over:
// after a command, the outputs "  first  " and then "  \n " give "first".
std::string lastReplyText(Window& w) {
  auto events = history(w);
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->kind == "command") return "";
    if (it->kind != "output") continue;
    std::string t(base::trim_space(it->text));
    if (!t.empty()) return t;
  }
  return "";
}

// Maps the end of a turn to the group's outcome codes: 0 done with the reply, 1 stopped with no
// text, 2 failed with the error message. ok is tested first, so it wins if both flags are set.
// Turns without a job id are not reported.
void groupTurnEnded(Manager& m, Window& w, const std::string& dispatch, bool ok, bool failed,
                    const std::string& message, const executor::Result& res) {
  auto* g = groupManager(m);
  if (dispatch.empty() || !g) return;
  if (ok) {
    // A blank summary falls back to the last output in the window's history. The summary itself is
    // passed on untrimmed.
    std::string text = base::trim_space(res.Summary).empty() ? lastReplyText(w) : res.Summary;
    g->TurnEnded(w.ID, dispatch, 0, text, res.Texts);
  } else if (failed) {
    g->TurnEnded(w.ID, dispatch, 2, message, {});
  } else {
    g->TurnEnded(w.ID, dispatch, 1, "", {});
  }
}

void StartGroups(Manager& m) {
  // Shared, as the folder check below outlives this call inside the host's deps and must keep it
  // alive.
  auto files = std::make_shared<Files>(m.browseRoot);
  // The initialisers go by position: folder check, cached models of an engine, quick folder, and
  // last the engine check, which is null until set below.
  CreateDeps deps{
      [files](const std::string& dir) { return files->validateDir(dir); },
      [&m](const std::string& engine) { return cachedModels(m, engine); },
      [&m]() { return quickWindowDir(m, m.now()); },
      nullptr,
  };
  // With any other executor, or none, the cast gives null and deps.enabled stays empty.
  if (auto* multi = dynamic_cast<Multi*>(m.exec.get()))
    deps.enabled = [multi](const std::string& engine) { return multi->Enabled(engine); };
  StartGroups(m, std::move(deps));
}

// The flush must come before the wait, so that the wait covers what was still pending. A save that
// takes longer than five seconds is only logged, and shutdown goes on.
void StopGroups(Manager& m) {
  auto* g = groupManager(m);
  if (!g) return;
  g->flush();
  if (!g->WaitSaved(std::chrono::seconds(5))) base::logf("groups.json: the last save did not finish in time");
}

namespace {

// Puts windows back in step with groups.json: a window whose group does not list it leaves
// the group, or is closed when it was made for a member of a group that is still there.
void releaseStrays(Manager& m, group::Manager* g) {
  // The windows are copied under m.mu and handled after it is released. The shared pointers keep
  // them alive, and the closes further down cannot disturb the walk over m.order.
  std::vector<std::shared_ptr<Window>> list;
  {
    base::MutexLock l(m.mu);
    for (const auto& id : m.order)
      if (auto it = m.windows.find(id); it != m.windows.end()) list.push_back(it->second);
  }
  bool left = false;
  std::vector<std::string> gone;
  for (const auto& w : list) {
    auto [gid, mid] = w->groupOf();
    if (gid.empty()) continue;
    // Membership is asked for group, member and window together, so being in an existing group is
    // not enough.
    if (g->IsMember(gid, mid, w->ID)) continue;
    bool adopted;
    {
      base::MutexLock l(w->mu);
      // solo is what tells an adopted conversation from a window made for a member;
      // CreateMemberWindow does not set it.
      adopted = w->solo.has_value();
    }
    // A window made for a member of a group that is still there, which no member names, is
    // one a kill left between the two files' saves: its member was removed, or its adding was
    // never answered. It goes as the member's removal would have closed it. An adopted
    // conversation, or one whose group is gone (which may be a groups.json that could not
    // be read), stays as an ordinary conversation.
    if (!adopted && g->HasGroup(gid)) {
      gone.push_back(w->ID);
      continue;
    }
    w->leaveGroup("");
    left = true;
  }
  // One save and one broadcast cover all released windows, and they come before the closes.
  if (left) {
    m.persist();
    m.broadcastWindows();
  }
  for (const auto& id : gone) {
    base::logf("groups.json: window {} belongs to no member of its group - closed", id);
    CloseWindow(m, id, false);
  }
}

}  // namespace

// Strays go first, so that Resume works on windows and groups that agree. After a start that
// already released them this pass finds nothing new.
void groupsResume(Manager& m) {
  auto* g = groupManager(m);
  if (!g) return;
  releaseStrays(m, g);
  g->Resume();
}

// A group id wins when both ids are given. An unset pin value is ignored for a group, but handed
// on to the window overload.
void SetPinned(Manager& m, const std::optional<bool>& pinned, const std::string& windowId,
               const std::string& groupId) {
  if (groupId.empty()) return SetPinned(m, pinned, windowId);
  if (!pinned) return;
  if (auto* g = groupManager(m)) g->SetPinned({groupId}, *pinned, false);
}

void AdoptPins(Manager& m, const ReplyFn& reply, const std::vector<std::string>& windowIds,
               const std::vector<std::string>& groupIds, const std::string& reqId) {
  // The last argument limits the pin to groups nobody has decided on; a group explicitly unpinned
  // before stays unpinned. The window overload runs even with no group ids, as it answers the
  // request.
  if (auto* g = groupManager(m); g && !groupIds.empty()) g->SetPinned(groupIds, true, true);
  AdoptPins(m, reply, windowIds, reqId);
}

// --- groupHost ---

std::pair<std::string, std::optional<protocol::Outbound>> groupHost::AdoptWindow(const std::string& windowId,
                                                                                 const group::AdoptSpec& plan) {
  // joinGroup is the gate: it refuses a window that is already in a group, before any option is
  // touched. On success the window keeps its own folder, which is returned for the member.
  auto w = m->get(windowId);
  if (!w) return {"", hostError("这个对话不在了(可能已经关掉)")};
  if (!w->joinGroup(plan.GroupID, plan.MemberID, plan.Persona, plan.Title))
    return {"", hostError("这个对话已经在一个群里了")};
  if (plan.Model || plan.Effort || plan.PermMode) {
    auto cur = w->opts();
    w->setOpts(plan.Model.value_or(cur.model), plan.Effort.value_or(cur.effort), cur.verbosity,
               plan.PermMode.value_or(cur.permMode));
  }
  m->persist();
  m->broadcastWindows();
  return {w->Dir, std::nullopt};
}

void groupHost::Broadcast(const protocol::Outbound& f) { m->broadcast(f); }

// The qualification is needed, since the member function hides the free one of the same name.
void groupHost::CloseWindow(const std::string& windowId) { window::CloseWindow(*m, windowId, false); }

std::pair<std::string, std::optional<protocol::Outbound>> groupHost::CreateMemberWindow(
    const group::WindowSpec& plan) {
  NewWindowRequest req;
  // The id is chosen here, so success can return it without reading it back from a reply frame.
  req.windowId = newSessionID();
  req.dir = plan.Dir;
  req.title = plan.Title;
  req.engine = plan.Engine;
  req.consent = plan.Consent;
  Replacing settings;
  settings.exists = false;
  // The plan is captured by value, so the callback does not depend on the caller's reference.
  settings.apply = [plan](Window& w) {
    {
      base::MutexLock l(w.mu);
      // The member name is the title exactly, not made unique among the windows.
      w.Title = plan.Title;
      // The group fields are written directly and not through joinGroup, which leaves solo alone;
      // releaseStrays relies on this to know a window made for a member.
      w.groupID = plan.GroupID;
      w.memberID = plan.MemberID;
      w.persona = plan.Persona;
    }
    w.setLocale(plan.Locale);
    w.setSupervise(false);
    if (plan.Model || plan.Effort || plan.PermMode) {
      auto cur = w.opts();
      w.setOpts(plan.Model.value_or(cur.model), plan.Effort.value_or(cur.effort), cur.verbosity,
                plan.PermMode.value_or(cur.permMode));
    }
  };
  req.replacing = std::move(settings);
  std::optional<protocol::Outbound> first;
  // Only the first error frame is kept, as the reason to report. A failure without one falls back
  // to the folder message.
  bool ok = newWindowWith(*m, deps_, [&](const protocol::Outbound& f) {
    if (!first && f.type == "error") first = f;
  }, req);
  if (ok) return {req.windowId, std::nullopt};
  if (first) return {"", first};
  return {"", hostError(std::string(kBadDir))};
}

// Returns {queued, accepted}. {false, false} means the window is gone, {false, true} that this
// job's own turn was started, and {true, true} that it was put in the queue.
std::pair<bool, bool> groupHost::Dispatch(const std::string& windowId, const std::string& display,
                                          const std::string& prompt, const std::string& jobId) {
  auto w = m->get(windowId);
  if (!w) return {false, false};
  auto [prefix, suffix] = effectiveWrap(*m, *w);
  // Only the prompt is wrapped, not the display line. Prefix "A", prompt "P" and suffix "B" give
  // the three parts separated by blank lines; an empty part adds no separator.
  std::string wrapped = prompt;
  if (!prefix.empty()) wrapped = prefix + "\n\n" + wrapped;
  if (!suffix.empty()) wrapped += "\n\n" + suffix;
  pendingMsg msg{wrapped, display, jobId, ""};
  if (tryBeginTurn(*w)) {
    pendingMsg run = msg;
    // First come, first served: an earlier message of the queue runs first.
    if (hasPending(*w)) {
      // The new message joins the back and the head is taken out: with "u1" waiting, the queue
      // becomes u1 and this job, u1 runs, and the job is reported as queued.
      enqueueMsg(*w, msg);
      if (auto head = takeNextPending(*w)) run = std::move(*head);
    }
    // Must be read before run is moved away on the next line.
    bool queued = run.dispatch != jobId;
    startTurnWith(*m, w, std::move(run));
    return {queued, true};
  }
  enqueueMsg(*w, msg);
  m->persist();
  m->broadcast(windowStateFrame(*w));
  // The running turn may have ended between the failed tryBeginTurn and the enqueue. Without this
  // call the message could then wait in an idle window with nothing to start it.
  runQueuedIfIdle(*m, w);
  return {true, true};
}

// Withdraws only queued messages that carry a job id and returns those ids in queue order. The
// user's own messages stay queued, and a running turn is not touched.
std::vector<std::string> groupHost::DropDispatched(const std::string& windowId) {
  auto w = m->get(windowId);
  if (!w) return {};
  std::vector<std::string> ids;
  {
    base::MutexLock l(w->mu);
    std::erase_if(w->pending, [&](const pendingMsg& p) {
      if (p.dispatch.empty()) return false;
      ids.push_back(p.dispatch);
      return true;
    });
  }
  // Saved and broadcast after the lock is released, and only if something was withdrawn.
  if (!ids.empty()) {
    m->persist();
    m->broadcast(windowStateFrame(*w));
  }
  return ids;
}

bool groupHost::HasDispatch(const std::string& windowId, const std::string& jobId) {
  // The user's own messages carry an empty job id, so an empty query would otherwise match them.
  if (jobId.empty()) return false;
  auto w = m->get(windowId);
  if (!w) return false;
  // A job counts as held while its turn runs, while that turn is ending, and while it waits in the
  // queue.
  if (inflightDispatch(*w) == jobId) return true;
  base::MutexLock l(w->mu);
  if (w->endingDispatch == jobId) return true;
  for (const auto& p : w->pending)
    if (p.dispatch == jobId) return true;
  return false;
}

bool groupHost::HasWindow(const std::string& windowId) { return m->get(windowId) != nullptr; }

void groupHost::ReleaseWindow(const std::string& windowId, const std::string& memberName) {
  auto w = m->get(windowId);
  if (!w) return;
  w->leaveGroup(memberName);
  m->persist();
  m->broadcastWindows();
}

// An empty dir asks for a new quick folder, and the flag in the result is true only then. A
// dependency that is not set is treated like one that failed, and the underlying error is replaced
// by a fixed message.
group::Host::Resolved groupHost::ResolveDir(const std::string& dir) {
  if (dir.empty()) {
    auto made = deps_.quickFolder ? deps_.quickFolder() : base::Fail(base::Error("no quick folder"));
    if (!made) return {"", false, hostError("自动建目录失败,稍后再试")};
    return {*made, true, std::nullopt};
  }
  auto ok = deps_.validateDir ? deps_.validateDir(dir) : base::Fail(base::Error("no folder check"));
  if (!ok) return {"", false, hostError(std::string(kBadDir))};
  return {*ok, false, std::nullopt};
}

void groupHost::SetPersona(const std::string& windowId, const std::string& persona) {
  auto w = m->get(windowId);
  if (w && w->setPersona(persona)) m->persist();
}

std::optional<protocol::Outbound> groupHost::SetWindowEngine(const std::string& windowId, const std::string& engine,
                                                             const std::string& consent) {
  // An empty result means that no error frame was sent.
  std::optional<protocol::Outbound> first;
  SetWindowEngineWithConsent(*m, [&](const protocol::Outbound& f) {
    if (!first && f.type == "error") first = f;
  }, "", windowId, engine, "", consent);
  return first;
}

void groupHost::SetWindowOpts(const std::string& windowId, const group::Opt& model, const group::Opt& effort,
                              const group::Opt& permMode) {
  applyOpts(*m, windowId, model, effort, permMode);
}

void groupHost::SetWindowTitle(const std::string& windowId, const std::string& title) {
  // The replies are dropped, so a refused rename is not reported to the group.
  RenameWindow(*m, [](const protocol::Outbound&) {}, windowId, title);
}

void groupHost::Stop(const std::string& windowId) { StopTurn(*m, windowId); }

std::string groupHost::WindowLocale(const std::string& windowId) {
  auto w = m->get(windowId);
  return w ? w->localeOf() : "";
}

std::string groupHost::WindowPermMode(const std::string& windowId) {
  auto w = m->get(windowId);
  if (!w) return "";
  base::MutexLock l(w->mu);
  // Plan mode is a pause, not the mode the user gave the window: what it returns to counts.
  return w->permMode == "plan" ? w->prePlanMode : w->permMode;
}

namespace {
// Kept per Manager. The mutex guards fn against being replaced while another thread copies it.
struct leadReach {
  std::mutex mu;
  std::function<bool(const std::string&)> fn;
};
}  // namespace

void SetLeadToolsReachable(Manager& m, std::function<bool(const std::string& windowId)> fn) {
  auto& r = m.slot<leadReach>();
  std::lock_guard l(r.mu);
  r.fn = std::move(fn);
}

// Without the lead tools' answer the lead is never told it has them.
bool groupHost::LeadToolsReachable(const std::string& windowId) {
  // Copied under the lock and called outside it, so the callback may take its own locks or even
  // install another one without blocking on r.mu.
  std::function<bool(const std::string&)> fn;
  {
    auto& r = m->slot<leadReach>();
    std::lock_guard l(r.mu);
    fn = r.fn;
  }
  return fn && fn(windowId);
}

}  // namespace zvt::window
