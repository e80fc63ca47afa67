/*
 * Builds a window that inherits its identity from another one, and replays a window to a client
 * that opens it. Creation itself is left to newWindowWith: the request carries a closure with the
 * inherited values, and the group membership follows only when creation succeeds. Opening first
 * settles finished background tasks, then sends its frames in a fixed order, history before state.
 * The agent list is copied under the window's lock, so its frames go out unlocked.
 */
#include "server/window/lifecycle/replace.hpp"

#include "server/protocol/frames.hpp"
#include "server/window/record/historytail.hpp"
#include "server/window/turn/bgtasks.hpp"
#include "server/window/turn/turnhooks.hpp"
#include "server/window/turn/turnstate.hpp"

namespace zvt::window {

void NewWindowReplacing(Manager& m, const CreateDeps& deps, const ReplyFn& reply, NewWindowRequest req,
                        const std::string& replaces) {
  // Naming no window, or the new window itself, means plain creation; a replacing record already
  // in the request is dropped.
  if (replaces.empty() || replaces == req.windowId) {
    req.replacing.reset();
    newWindowWith(m, deps, reply, req);
    return;
  }
  Replacing rep;
  // Stands when the old window is no longer registered: the new one then points at the id it was
  // asked to replace.
  std::string origin = replaces;
  std::optional<bool> pin;
  std::string groupID, memberID, persona;
  std::optional<soloState> solo;
  if (auto old = m.get(replaces)) {
    rep.exists = true;
    origin = old->originOf();
    if (req.title.empty()) req.title = old->titleOf();
    std::tie(groupID, memberID) = old->groupOf();
    persona = old->personaOf();
    solo = old->soloBefore();
    pin = old->pinnedRecorded();
  }
  // The captures are copies, because the closure leaves this function inside the request.
  rep.apply = [origin, pin, groupID, memberID, persona, solo](Window& w) {
    {
      base::MutexLock l(w.mu);
      w.origin = origin;
      w.pinned = pin;
      if (!groupID.empty()) {
        w.groupID = groupID;
        w.memberID = memberID;
        w.persona = persona;
        w.solo = solo;
      }
    }
    // supMu is taken after mu is released, so the two locks are not nested here.
    if (!groupID.empty()) {
      base::MutexLock l(w.supMu);
      w.supervise = false;
    }
  };
  req.replacing = std::move(rep);
  if (!newWindowWith(m, deps, reply, req) || groupID.empty()) return;
  // The membership moved with the conversation: the group follows it to the new window,
  // and the group prompts still waiting in the old one end as stopped (and leave its queue,
  // so they do not run there too).
  std::vector<std::string> queued;
  if (auto old = m.get(replaces)) {
    {
      base::MutexLock l(old->mu);
      // Only messages with a non-empty dispatch leave: with dispatches "", "d1", "" the first and
      // third stay, and queued becomes ["d1"].
      std::erase_if(old->pending, [&](const pendingMsg& p) {
        if (p.dispatch.empty()) return false;
        queued.push_back(p.dispatch);
        return true;
      });
    }
    if (!queued.empty()) m.persist();
  }
  if (turnHooks().groupWindowReplaced) turnHooks().groupWindowReplaced(m, replaces, req.windowId, queued);
}

void OpenWindowWith(Manager& m, const ReplyFn& reply, const std::string& windowId, const OpenOptions& opts) {
  auto w = m.get(windowId);
  if (!w) {
    reply(protocol::ErrorK("", windowId, "窗口不存在"));
    return;
  }
  // Tasks that ended while nobody watched leave the list before the client sees it.
  if (getState(*w) != "running") (void)reconcileBgTasks(m, *w);
  // The engine's transcript folded into the window's events, answered as this client needs.
  replyOpenHistory(m, reply, *w, HistoryAsk{opts.histSig, opts.leafUid, opts.clientId, opts.resume});

  // Read after the reconciling above, so the frame does not list tasks that were just dropped.
  protocol::WindowInfo info = w->info();
  protocol::Outbound st;
  st.type = "windowState";
  st.windowId = windowId;
  st.state = info.state;
  st.title = info.title;
  st.dir = info.dir;
  st.turnStartMs = info.turnStartMs;
  st.pending = info.pending;
  st.followUps = info.followUps;
  st.bgTasks = info.bgTasks;
  st.bgTaskList = info.bgTaskList;
  st.finalSeq = info.lastFinalSeq;
  st.quotaWaitUntil = info.quotaWaitUntil;
  st.quotaWaitAccount = info.quotaWaitAccount;
  reply(st);
  if (auto& sup = turnHooks().supervisorFrame) {
    if (auto [f, present] = sup(m, *w); present) reply(f);
  }

  std::vector<protocol::AgentUpdate> agents;
  {
    base::MutexLock l(w->mu);
    agents = w->agentPanel;
  }
  for (const auto& a : agents) {
    protocol::Outbound f;
    f.type = "agent";
    f.windowId = windowId;
    f.agent = a;
    reply(f);
  }
  if (w->processRunning()) {
    protocol::Outbound p;
    p.type = "processState";
    p.windowId = windowId;
    p.running = true;
    reply(p);
    // The preview address goes out only while the process runs, after its processState frame.
    if (std::string url = w->getPreviewURL(); !url.empty()) {
      protocol::Outbound u;
      u.type = "previewUrl";
      u.windowId = windowId;
      u.url = url;
      reply(u);
    }
  }
}

}  // namespace zvt::window
