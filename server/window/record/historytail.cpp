/*
 * Answers a client that opens a window with the cheapest history frame that brings it up to date.
 * replyOpenHistory first brings the buffer in line with the stored transcript, then replyHistory
 * tries in turn an "unchanged" notice, a resumed tail, the events since the client's last visit,
 * and at last the history cut to a size budget. The signature is computed over the full event list
 * even when fewer events are sent, so that it can be compared with the one the client returns next
 * time.
 */
#include "server/window/record/historytail.hpp"

#include <unordered_map>

#include <fmt/format.h>

#include "base/log.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/record/chatlog.hpp"
#include "server/window/record/events.hpp"
#include "server/window/record/msglog.hpp"
#include "server/window/record/sessions.hpp"

namespace zvt::window {

using protocol::Event;

namespace {

// An estimate, with a flat 64 bytes for the other fields: a "status" event with text "s" counts as
// 6 + 1 + 64 = 71.
int64_t sizeOf(const Event& e) { return static_cast<int64_t>(e.kind.size() + e.text.size() + 64); }

protocol::Outbound historyTailFrame(const std::string& windowId, const std::vector<Event>& events,
                                    const std::string& sig, bool more) {
  auto f = protocol::History(windowId, events);
  f.histSig = sig;
  f.hasMore = more;
  return f;
}

}  // namespace

int64_t eventsBytes(const std::vector<Event>& events) {
  int64_t n = 0;
  for (const auto& e : events) n += sizeOf(e);
  return n;
}

// Returns the index of the first event to send. The newest is kept even if it exceeds the budget
// by itself: with three events of 0.6 budgets each, the sum passes the limit at the second, and 2
// is returned.
size_t historyTail(const std::vector<Event>& events) {
  int64_t sum = 0;
  for (size_t i = events.size(); i > 0; --i) {
    sum += sizeOf(events[i - 1]);
    if (sum > kHistoryBudget && i != events.size()) return i;
  }
  return 0;
}

std::string humanBytes(int64_t n) {
  if (n >= 1048576) return fmt::format("{:.1f}MB", static_cast<double>(n) / 1048576.0);
  if (n < 1024) return fmt::format("{}B", n);
  return fmt::format("{:.0f}KB", static_cast<double>(n) / 1024.0);
}

std::vector<Event> stampLogSeq(const Manager& m, const std::string& windowId, std::vector<Event> events) {
  if (events.empty()) return events;
  auto log = loadMsgLog(m, windowId);
  base::MutexLock l(log->mu);
  for (auto& e : events) {
    // A number already set is kept, and an event the ledger does not know stays at 0, which
    // resumeTail reads as not seen.
    if (e.logSeq != 0 || e.uid.empty()) continue;
    auto it = log->uids.find(e.uid);
    if (it != log->uids.end()) e.logSeq = it->second.seq;
  }
  return events;
}

protocol::Outbound historyFrame(const Manager& m, const std::string& windowId, const std::vector<Event>& events,
                                const std::string& sig, bool more) {
  size_t start = historyTail(events);
  // Cut first, so that ledger numbers are looked up just for the events being sent.
  auto kept = stampLogSeq(m, windowId, std::vector<Event>(events.begin() + static_cast<std::ptrdiff_t>(start), events.end()));
  if (start > 0)
    base::logf("history frame for {}: capped {} events (~{}) down to {} (~{})", windowId, events.size(),
               humanBytes(eventsBytes(events)), kept.size(), humanBytes(eventsBytes(kept)));
  // Older events exist if the caller knows of some or if the cut above removed any.
  return historyTailFrame(windowId, kept, sig, more || start > 0);
}

std::optional<protocol::Outbound> WindowHistoryFrame(const Manager& m, const std::string& windowId) {
  auto w = m.get(windowId);
  if (!w) return std::nullopt;
  auto evs = history(*w);
  return historyFrame(m, windowId, evs, protocol::HistorySig(evs), false);
}

bool leafMatches(const std::vector<Event>& events, const std::string& leafUid) {
  if (leafUid.empty()) return true;
  // Only the newest event with a uid is compared, since status lines without one may follow it. If
  // no event has a uid, nothing contradicts the client.
  for (auto it = events.rbegin(); it != events.rend(); ++it)
    if (!it->uid.empty()) return it->uid == leafUid;
  return true;
}

std::optional<protocol::Outbound> resumeTail(const Manager& m, const std::string& windowId, const std::string& clientId,
                                             const std::string& leafUid, const std::string& sig,
                                             const std::vector<Event>& events) {
  if (clientId.empty() || leafUid.empty() || events.empty()) return std::nullopt;
  int64_t cursor = m.Cursor(clientId, windowId);
  if (cursor <= 0) return std::nullopt;
  auto stamped = stampLogSeq(m, windowId, events);
  // Read by the same index as stamped below, so both lists must keep the same length and order.
  auto annotated = annotateAltUids(m, windowId, stamped);
  int64_t leafPos = -1, seenPos = -1;
  for (size_t i = 0; i < stamped.size(); ++i) {
    const auto& e = stamped[i];
    if (e.uid.empty()) continue;
    if (e.uid == leafUid || (!annotated[i].altUid.empty() && annotated[i].altUid == leafUid))
      leafPos = static_cast<int64_t>(i);
    // Both positions end at the last match: the newest event the client names as its leaf, and the
    // newest one its cursor covers.
    if (e.logSeq > 0 && e.logSeq <= cursor) seenPos = static_cast<int64_t>(i);
  }
  if (leafPos < 0 || seenPos < 0) return std::nullopt;
  // Starting from the earlier position leaves no gap: with the leaf at 40 and the cursor at 35,
  // the tail begins kResumeMargin events before 35.
  int64_t mpos = std::min(leafPos, seenPos);
  int64_t start = static_cast<int64_t>(historyTail(stamped));
  // A tail that reaches back to the normal cut or further saves nothing. As start is at least 0,
  // this also keeps the iterator below from going before the first event.
  if (start >= mpos - kResumeMargin) return std::nullopt;
  auto f = protocol::History(windowId, std::vector<Event>(stamped.begin() + (mpos - kResumeMargin), stamped.end()));
  f.histSig = sig;
  return f;
}

void replyHistory(const Manager& m, const ReplyFn& reply, const std::string& windowId, const std::vector<Event>& events,
                  bool more, const HistoryAsk& ask) {
  std::string sig = protocol::HistorySig(events);
  // An equal signature alone is not enough: the client's last known uid must also agree before it
  // is told to keep what it has.
  if (!ask.histSig.empty() && ask.histSig == sig && leafMatches(events, ask.leafUid)) {
    protocol::Outbound f;
    f.type = "historyUnchanged";
    f.windowId = windowId;
    f.histSig = sig;
    reply(f);
    return;
  }
  if (ask.resume) {
    if (auto f = resumeTail(m, windowId, ask.clientId, ask.leafUid, sig, events)) {
      reply(*f);
      return;
    }
  }
  auto c = catchupSince(m, windowId, ask.clientId);
  // Events since the last visit make sense only to a client that already holds some history, which
  // its signature shows; others get the full frame.
  if (!ask.histSig.empty() && !c.empty()) {
    reply(historyTailFrame(windowId, c, sig, true));
    return;
  }
  reply(historyFrame(m, windowId, events, sig, more));
}

void replyOpenHistory(Manager& m, const ReplyFn& reply, Window& w, const HistoryAsk& ask) {
  WindowTranscript t;
  if (chatLogged(w.engineOf())) {
    // The engine keeps no transcript of its own: the server's chat log stands in for it,
    // first brought up to date from the buffer unless a turn is still adding to it.
    if (!w.realTurnRunning()) logChatTurn(m, w);
    auto tail = chatLogTail(m, w);
    t.events = std::move(tail.events);
    t.more = tail.more;
  } else {
    t = readWindowTranscript(m, w);
  }
  if (!t.events.empty()) {
    // During a turn the buffer holds live events the transcript may lack, so they are merged.
    // Otherwise the transcript replaces the buffer, and the pins are put back.
    if (w.realTurnRunning()) {
      mergeTailFromDisk(w, t.events);
    } else {
      seedEvents(w, t.events);
    }
  }
  // Read again from the buffer, not from t.events, so that pins and live events are part of the
  // reply. An empty transcript leaves the buffer as it was, and no older events are announced.
  replyHistory(m, reply, w.ID, history(w), !t.events.empty() && t.more, ask);
}

}  // namespace zvt::window
