/*
 * Takes a user's message from arrival to a turn, a follow-up or a place in the queue. CommandOpts
 * composes the text and filters it, then tries the running engine, a new turn and the queue, in
 * that order. tryBeginTurn decides who may start a turn; whoever wins sets the in-flight message
 * and persists it before the ledger line is written and the run loop starts. State changes reach
 * clients through windowStateFrame.
 */
#include "server/window/turn/intake.hpp"

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/core/settings.hpp"
#include "server/window/record/events.hpp"
#include "server/window/record/msglog.hpp"
#include "server/window/turn/runloop.hpp"
#include "server/window/turn/turnhooks.hpp"
#include "server/window/turn/turnstate.hpp"

namespace zvt::window {

// The frame is filled from one w.info() result. A caller with a notice, such as the end of a
// loop's turn, sets message on the returned frame itself.
protocol::Outbound windowStateFrame(const Window& w) {
  auto info = w.info();
  protocol::Outbound f;
  f.type = "windowState";
  f.windowId = info.id;
  f.state = info.state;
  f.title = info.title;
  f.dir = info.dir;
  f.turnStartMs = info.turnStartMs;
  f.pending = info.pending;
  f.followUps = info.followUps;
  f.bgTasks = info.bgTasks;
  f.bgTaskList = info.bgTaskList;
  f.finalSeq = info.lastFinalSeq;
  f.quotaWaitUntil = info.quotaWaitUntil;
  f.quotaWaitAccount = info.quotaWaitAccount;
  return f;
}

// Display is what the chat shows, prompt what the engine gets. Empty text with /tmp/a.png and
// /tmp/b.txt displays "📎 a.png, b.txt", while the prompt lists both full paths. With text present
// the display stays that text alone.
Composed composeTurn(const std::string& text, const std::vector<std::string>& attachments) {
  Composed c{text, text};
  if (attachments.empty()) return c;
  if (text.empty()) {
    std::vector<std::string> names;
    for (const auto& a : attachments) names.push_back(base::base_name(a));
    c.display = "📎 " + base::join(names, ", ");
  }
  c.prompt = text + "\n\n[The user attached files; please read/view them]:\n" + base::join(attachments, "\n");
  return c;
}

// The message is marked in flight and persisted before anything else, so a restart during the turn
// still finds it. The ledger's uid goes into the event, which ties the two records together. No
// acknowledgement is sent from here.
void startTurnWith(Manager& m, const std::shared_ptr<Window>& w, pendingMsg msg) {
  setInflightMsg(*w, msg);
  m.persist();
  std::string uid = appendCommandNow(m, w->ID, msg.display, msg.prompt, msg.cmdID);
  addCommandEvent(*w, msg.display, msg.prompt, uid);
  m.broadcast(windowStateFrame(*w));
  if (!msg.dispatch.empty() && turnHooks().dispatchStarted) turnHooks().dispatchStarted(m, w->ID, msg.dispatch);
  startRunLoop(m, w, msg.prompt);
}

void runQueuedIfIdle(Manager& m, const std::shared_ptr<Window>& w) {
  // False means another turn has the window; its loop picks up the queue through finishAndNext
  // when that turn ends.
  if (!tryBeginTurn(*w)) return;
  if (auto next = takeNextPending(*w)) {
    startTurnWith(m, w, std::move(*next));
    return;
  }
  // A message queued between the empty take and this end becomes the in-flight message
  // here; it gets its run loop at once instead of waiting for a turn that never comes.
  if (auto late = finishAndNext(*w, false)) {
    // The turn is still claimed here, so tryBeginTurn is not called a second time; loopTurnEnded
    // clears the same mark for its next message.
    clearStarting(*w);
    startTurnWith(m, w, std::move(*late));
    return;
  }
  m.broadcast(windowStateFrame(*w));
}

void CommandOpts(Manager& m, const ReplyFn& reply, const CommandRequest& req) {
  auto w = m.get(req.windowId);
  if (!w) {
    reply(protocol::ErrorK("", req.windowId, "窗口不存在"));
    return;
  }
  // Attachments alone make a valid message. With neither text nor attachments nothing is answered,
  // not even an acknowledgement.
  if (req.text.empty() && req.attachments.empty()) return;
  // The gate runs before noteCommand, so a message it turns away is not remembered and can be sent
  // again without counting as a duplicate.
  if (turnHooks().commandProviderGate && !turnHooks().commandProviderGate(m, reply, *w, req.consent)) return;

  Composed c = composeTurn(req.text, req.attachments);
  // The message text itself stays out of the log: only its length is noted.
  base::logf("[cmd] RECV window={} state={} cmdID={} attach={} display=<{} chars>", w->ID, getState(*w),
             base::quote(req.cmdID), req.attachments.size(), base::rune_count(c.display));
  // The client is told its message arrived only once the message is on disk (the queue in
  // windows.json, or the ledger once its turn started), so a crash after the
  // acknowledgement cannot lose it.
  auto ack = [&] {
    if (req.cmdID.empty()) return;
    protocol::Outbound f;
    f.type = "commandAck";
    f.windowId = w->ID;
    f.cmdId = req.cmdID;
    reply(f);
  };
  // A repeat starts nothing but is still acknowledged once persisted, because the sender may have
  // missed the first acknowledgement.
  if (isDuplicateCommand(*w, c.display, req.cmdID)) {
    base::logf(
        "[cmd] DROPPED-as-duplicate window={} cmdID={} display=<{} chars> — if this is a real message you just sent, "
        "this is where it got swallowed",
        w->ID, base::quote(req.cmdID), base::rune_count(c.display));
    if (m.persist()) ack();
    m.broadcast(windowStateFrame(*w));
    return;
  }
  // Noted only after the check above, or the message would match itself. The display is used
  // because the prompt is still to be wrapped.
  noteCommand(*w, c.display, req.cmdID);

  c.prompt = wrappedPrompt(m, *w, std::move(c.prompt));
  if (turnHooks().superviseIntake) turnHooks().superviseIntake(m, *w, req.text, c.display, c.prompt);

  if (req.followUp && !req.cmdID.empty() && w->realTurnRunning()) {
    if (auto* fu = dynamic_cast<executor::FollowUpper*>(m.exec.get())) {
      {
        // The entry is listed before the engine is asked, since the engine may report taking it
        // from another thread at once, and TurnRun::output drops a marker whose id is not found.
        base::MutexLock l(w->mu);
        w->followUps.push_back({req.cmdID, c.display, c.prompt, "sent"});
      }
      if (fu->SubmitFollowUp(w->ID, c.prompt, req.cmdID)) {
        ack();
        base::logf(
            "[cmd] FOLLOW-UP window={} cmdID={} — handed to the engine's own queue (folds into the running turn at the "
            "next tool boundary)",
            w->ID, base::quote(req.cmdID));
        m.broadcast(windowStateFrame(*w));
        return;
      }
      // The engine declined, so the entry goes again and the message falls through to the normal
      // start or queue instead of standing in both lists.
      base::MutexLock l(w->mu);
      std::erase_if(w->followUps, [&](const followUp& f) { return f.id == req.cmdID; });
    }
  }

  pendingMsg msg{c.prompt, c.display, "", req.cmdID};
  if (tryBeginTurn(*w)) {
    pendingMsg run = msg;
    // Older messages go first: with A and B queued and C arriving, C joins the end and A is run.
    if (hasPending(*w)) {
      enqueueMsg(*w, msg);
      if (auto front = takeNextPending(*w)) run = std::move(*front);
    }
    setInflightMsg(*w, run);
    // A failed save does not stop the turn; it only holds back the acknowledgement.
    const bool saved = m.persist();
    std::string uid = appendCommandNow(m, w->ID, run.display, run.prompt, run.cmdID);
    // Not saved: no acknowledgement; the retrier saves it, and a resend is acknowledged then.
    if (saved) ack();
    addCommandEvent(*w, run.display, run.prompt, uid);
    base::logf("[cmd] RUN-now window={} cmdID={} — written to the transcript and started running", w->ID,
               base::quote(req.cmdID));
    m.broadcast(windowStateFrame(*w));
    if (!run.dispatch.empty() && turnHooks().dispatchStarted) turnHooks().dispatchStarted(m, w->ID, run.dispatch);
    startRunLoop(m, w, run.prompt);
    return;
  }
  enqueueMsg(*w, msg);
  if (m.persist()) ack();
  base::logf(
      "[cmd] QUEUED window={} cmdID={} — the previous turn is still running, so this one is queued (should show as "
      "\"queued\")",
      w->ID, base::quote(req.cmdID));
  m.broadcast(windowStateFrame(*w));
  // The turn that blocked tryBeginTurn above may have ended before the message was queued, with
  // its loop seeing an empty queue. This second try starts the message in that case.
  runQueuedIfIdle(m, w);
}

}  // namespace zvt::window
