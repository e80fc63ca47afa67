/*
 * Drives the event buffer, the pins, the transcript merge and the agent panel through their public
 * functions, with windows built in memory and neither an engine nor a session file behind them. A
 * typical case feeds events in, then reads them back through history, which returns a copy, so a
 * result fetched earlier does not follow later changes and has to be fetched again. Seeding and
 * merging play the part of the engine's transcript arriving, and turn state decides which of the
 * two is allowed. Some cases also look at the window's own fields where the events alone cannot
 * show the outcome.
 */
#include "server/window/record/events.hpp"

#include <gtest/gtest.h>

#include "server/window/turn/turnstate.hpp"

namespace zvt::window {
namespace {

using protocol::Event;

// The defaults carry meaning: an empty uid is an event the engine's transcript has not named, and
// ts 0 asks the buffer to stamp the time itself.
Event ev(std::string kind, std::string text, std::string uid = "", int64_t ts = 0) {
  Event e;
  e.kind = std::move(kind);
  e.text = std::move(text);
  e.uid = std::move(uid);
  e.ts = ts;
  return e;
}

std::vector<std::string> texts(const std::vector<Event>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(e.text);
  return out;
}

TEST(EventBuffer, StreamedChunksGatherIntoOneOutputEvent) {
  Window w("w", "/d", "");
  addCommandEvent(w, "hi", "");
  // Taken before the first chunk, so the difference must be exactly one event's footprint. Three
  // separate events, or text growth missing from the count, would break the equality below.
  int64_t before = eventBytesOf(w);
  for (auto c : {"a", "bb", "ccc"}) addOutput(w, c);
  auto h = history(w);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(eventBytesOf(w), before + EventRing::footprint(h[1]));
  EXPECT_EQ(h[1].text, "abbccc");
  EXPECT_GT(h[1].ts, 0);
}

TEST(EventBuffer, SealingClosesTheOutputEvent) {
  Window w("w", "/d", "");
  addOutput(w, "one ");
  addOutput(w, "two");
  sealOutput(w, "");  // nothing
  // The empty uid before this must leave the output open, or "u1" would find nothing to mark.
  sealOutput(w, "u1");
  addOutput(w, "three");
  auto h = history(w);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].uid, "u1");
  EXPECT_EQ(h[0].text, "one two");
  EXPECT_EQ(h[1].text, "three");
  // With a status event last, sealing must not put "u2" on it: a uid belongs to streamed output.
  addEvent(w, "status", "s");
  sealOutput(w, "u2");
  EXPECT_EQ(history(w).back().uid, "");
}

TEST(EventBuffer, AnOutputEventAddedWholeIsNeverOverwrittenByLaterChunks) {
  Window w("w", "/d", "");
  // A complete output event looks like a streamed one by kind alone, yet a chunk must not extend
  // it, or "next" would run on from the plan's text.
  addTaggedPinEvent(w, "", ev("output", "the plan"));
  addOutput(w, "next");
  auto h = history(w);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].text, "the plan");
  EXPECT_EQ(h[1].text, "next");
}

TEST(EventBuffer, CapDropsTheOldestButKeepsTheNewest) {
  Window w("w", "/d", "");
  // The text alone is 10 bytes over the cap, but the newest event stays, so trimming cannot empty
  // the buffer. The next event then pushes it out.
  addEvent(w, "output", std::string(kEventBufferCap + 10, 'x'));
  ASSERT_EQ(history(w).size(), 1u);
  addEvent(w, "status", "s");
  auto h = history(w);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].text, "s");
}

// The cap counts what events hold in memory, not only their text: many short events stay
// within it, and the count always matches the events kept.
TEST(EventBuffer, CapCountsEachEventsFootprint) {
  Window w("w", "/d", "");
  // The texts "s0" to "s99999" add up to 588,890 bytes, well under the 2 MiB cap, so a count of
  // text alone would drop nothing. The lower bound on the size catches trimming that goes much too
  // far.
  for (int i = 0; i < 100000; ++i) addEvent(w, "status", "s" + std::to_string(i));
  auto h = history(w);
  EXPECT_LE(eventBytesOf(w), kEventBufferCap);
  EXPECT_LT(h.size(), 100000u);
  EXPECT_GT(h.size(), 1000u);
  EXPECT_EQ(h.back().text, "s99999");
  int64_t sum = 0;
  for (const auto& e : h) sum += EventRing::footprint(e);
  EXPECT_EQ(sum, eventBytesOf(w));
}

// A streamed answer far longer than the cap keeps its end, cut on a character boundary,
// and stays the one open event that later chunks extend.
TEST(EventBuffer, LongStreamedAnswerKeepsItsEndWithinTheCap) {
  Window w("w", "/d", "");
  addEvent(w, "command", "go");
  std::string chunk;
  for (int i = 0; i < 1365; ++i) chunk += "é";  // 2 bytes each: cuts may fall inside one
  chunk += "\n";
  int64_t most = 0;
  for (int i = 0; i < 4000; ++i) {  // ~11 MB
    addOutput(w, chunk);
    // Sampled after every chunk, because the cap has to hold while the answer streams and not just
    // once it has ended.
    most = std::max(most, eventBytesOf(w));
  }
  addOutput(w, "THE END");
  EXPECT_LE(most, kEventBufferCap);
  auto h = history(w);
  ASSERT_FALSE(h.empty());
  const auto& t = h.back().text;
  EXPECT_EQ(h.back().kind, "output");
  EXPECT_TRUE(t.ends_with("THE END"));
  // More than one chunk must survive, which rules out trimming that simply restarts the event with
  // the latest chunk.
  EXPECT_GT(t.size(), chunk.size());
  // In UTF-8 a byte of the form 10xxxxxx continues a character. "é" is C3 A9, so a cut between its
  // bytes would put A9 first, and A9 & C0 is 80.
  EXPECT_NE(static_cast<unsigned char>(t[0]) & 0xC0, 0x80) << "starts on a character";
  sealOutput(w, "u1");
  addOutput(w, "next");
  EXPECT_EQ(history(w).back().text, "next");
}

// A snapshot keeps the events as they were: changing an event that a snapshot shares
// changes a copy.
TEST(EventRingTest, SnapshotsAreUntouchedByLaterChanges) {
  EventRing r(std::vector<Event>{ev("output", "a"), ev("status", "b")});
  auto snap = r.share();
  r.mutBack().text = "B";
  // This event is popped right after, so the change could show up only in the snapshot, which
  // would then read "a!" instead of "a".
  r.mut(0).text += "!";
  r.pop_front();
  r.push_back(ev("status", "c"));
  EXPECT_EQ(texts(EventRing::copyOf(snap)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(texts(r.copy()), (std::vector<std::string>{"B", "c"}));
  // "c" was pushed after the snapshot was taken, so the same address before and after the change
  // proves that no copy was made.
  auto* before = &r.back();
  r.mutBack().text = "C";  // nothing shares it: changed in place
  EXPECT_EQ(&r.back(), before);
  EXPECT_EQ(texts(r.take()), (std::vector<std::string>{"B", "C"}));
  EXPECT_TRUE(r.empty());
}

TEST(EventBuffer, TimesAndCommandUids) {
  Window w("w", "/d", "");
  addEventWith(w, ev("status", "a"));
  addEventWith(w, ev("status", "b", "", 42));
  // A pin gets its own time even when the event brings one, since that time later decides where
  // the pin is placed among transcript events.
  addTaggedPinEvent(w, "", ev("status", "c", "", 42));
  auto h = history(w);
  EXPECT_GT(h[0].ts, 0);
  EXPECT_EQ(h[1].ts, 42);
  EXPECT_NE(h[2].ts, 42);

  addCommandEvent(w, "msg", "", "cmd-1");
  EXPECT_EQ(history(w).back().uid, "cmd-1");
  addCommandEvent(w, "plain", "");
  EXPECT_EQ(history(w).back().uid, "");
}

TEST(EventBuffer, ClaimKeys) {
  EXPECT_EQ(cmdClaimKeys("hello", ""), (std::vector<std::string>{"hello"}));
  // One character longer than the cut, so both the full prompt and its first 8000 characters plus
  // "…" become keys; a transcript copy can then match in either form.
  std::string big(8001, 'a');
  auto keys = cmdClaimKeys("x", big);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], big);
  EXPECT_EQ(keys[1], std::string(8000, 'a') + "…");
  // A supervisor part is cut off for the clean key.
  auto sup = cmdClaimKeys("do it", "do it\n\n【监工模式】rules");
  ASSERT_EQ(sup.size(), 2u);
  EXPECT_EQ(sup[1], "do it");

  Window w("w", "/d", "");
  // The limit of 200 is checked before adding, so the map reaches 201 entries and the following
  // message clears it, leaving just its own key.
  for (int i = 0; i < 201; ++i) addCommandEvent(w, "m" + std::to_string(i), "");
  EXPECT_EQ(w.unclaimedCmd.size(), 201u);
  addCommandEvent(w, "next", "");
  EXPECT_EQ(w.unclaimedCmd.size(), 1u);
}

TEST(EventBuffer, SeedIsRefusedDuringAnOwnTurnOnly) {
  Window w("w", "/d", "");
  addEvent(w, "status", "live");
  ASSERT_TRUE(tryBeginTurn(w));
  EXPECT_FALSE(seedEvents(w, {ev("output", "disk")}));
  EXPECT_EQ(texts(history(w)), (std::vector<std::string>{"live"}));
  finishAndNext(w, false);
  // A mirror of the engine's activity is not an own turn, so the transcript may still replace the
  // buffer while it runs.
  ASSERT_TRUE(beginIdleMirror(w));
  EXPECT_TRUE(seedEvents(w, {ev("output", "disk")}));
  EXPECT_EQ(texts(history(w)), (std::vector<std::string>{"disk"}));
}

TEST(Pins, PlacedAfterTheirAnchorOnEveryRebuild) {
  Window w("w", "/d", "");
  addTaggedPin(w, "status", "note", "");
  // The pin's time is set when it is added, so the transcript times are built around it: two
  // events before it and one after.
  int64_t pinTs = w.pins.back().ev.ts;
  // The newest event not later than the pin is B.
  seedEvents(w, {ev("output", "A", "a", pinTs - 2), ev("output", "B", "b", pinTs - 1), ev("output", "C", "c", pinTs + 5)});
  EXPECT_EQ(texts(history(w)), (std::vector<std::string>{"A", "B", "note", "C"}));
  EXPECT_TRUE(w.pins.back().bound);
  // These events carry no times, so the pin can find its place only through the anchor bound by
  // the first seed, uid "b".
  seedEvents(w, {ev("output", "B", "b"), ev("output", "D", "d")});
  EXPECT_EQ(texts(history(w)), (std::vector<std::string>{"B", "note", "D"}));
  seedEvents(w, {ev("output", "X", "x")});
  EXPECT_EQ(texts(history(w)), (std::vector<std::string>{"note", "X"})) << "anchor gone: the pin comes first";
}

TEST(Pins, TurnEndPinReplacesTheLastAndAnchorsAtTheEnd) {
  Window w("w", "/d", "");
  addTaggedPin(w, "status", "end 1", std::string(kTurnEndTag));
  addTaggedPin(w, "status", "end 2", std::string(kTurnEndTag));
  ASSERT_EQ(w.pins.size(), 1u);
  seedEvents(w, {});
  EXPECT_EQ(texts(history(w)), (std::vector<std::string>{"end 2"})) << "an empty seed binds nothing";
  EXPECT_FALSE(w.pins.back().bound);
  // The pin is still unbound, so this first seed with events settles its anchor: the last event,
  // "a". The events have no uid, and the next seed shows the anchor holding when "q2" follows.
  seedEvents(w, {ev("command", "q"), ev("output", "a")});
  EXPECT_EQ(texts(history(w)), (std::vector<std::string>{"q", "a", "end 2"}));
  seedEvents(w, {ev("command", "q"), ev("output", "a"), ev("command", "q2")});
  EXPECT_EQ(texts(history(w)), (std::vector<std::string>{"q", "a", "end 2", "q2"}));
}

TEST(Pins, AtMost32) {
  Window w("w", "/d", "");
  for (int i = 0; i < 33; ++i) addPinnedEvent(w, "status", std::to_string(i));
  ASSERT_EQ(w.pins.size(), 32u);
  EXPECT_EQ(w.pins.front().ev.text, "1");
  std::vector<pinnedEvent> forty(40);
  for (int i = 0; i < 40; ++i) forty[i].ev.text = std::to_string(i);
  // Restoring applies the same limit and keeps the newest: 40 pins less 32 leaves "8" as the
  // first.
  w.restorePins(forty);
  EXPECT_EQ(w.pinsSnapshot().front().ev.text, "8");
}

TEST(Merge, TranscriptEventsJoinTheLiveBuffer) {
  struct Case {
    const char* name;
    std::vector<Event> buffer;
    std::vector<Event> disk;
    bool added;
    std::vector<std::string> want;
  };
  // The same message under a second uid, whose altUid names the one the buffer already holds.
  Event altCopy = ev("output", "A copy", "a2");
  altCopy.altUid = "a";
  // Time places a new event behind its anchor: B at 30 passes the status at 20 but stops before
  // the one at 50. An event listed ahead of the first known one goes directly before it, which is
  // why Z lands after the local "s".
  std::vector<Case> cases = {
      {"known uid adds nothing", {ev("output", "A", "a")}, {ev("output", "A", "a")}, false, {"A"}},
      {"uid-less twin takes the uid", {ev("output", "A")}, {ev("output", "A", "a")}, false, {"A"}},
      {"alt uid binds", {ev("output", "A", "a")}, {altCopy}, false, {"A"}},
      {"new event after the anchor", {ev("output", "A", "a", 10), ev("status", "s", "", 20)}, {ev("output", "A", "a", 10), ev("output", "B", "b", 30)}, true, {"A", "s", "B"}},
      {"new event stops before a later one", {ev("output", "A", "a", 10), ev("status", "s", "", 50)}, {ev("output", "A", "a", 10), ev("output", "B", "b", 30)}, true, {"A", "B", "s"}},
      {"listed twice, added once", {}, {ev("output", "B", "b"), ev("output", "B", "b")}, true, {"B"}},
      {"lead events go before the first anchor", {ev("status", "s"), ev("output", "A", "a")}, {ev("output", "Z", "z"), ev("output", "A", "a")}, true, {"s", "Z", "A"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Window w("w", "/d", "");
    seedEvents(w, c.buffer);
    EXPECT_EQ(mergeTailFromDisk(w, c.disk), c.added);
    auto h = history(w);
    EXPECT_EQ(texts(h), c.want);
  }
  // Texts cannot show which uid an event took, so the two binding cases are run again to look at
  // the uid and altUid themselves.
  Window w("w", "/d", "");
  seedEvents(w, {ev("output", "A")});
  mergeTailFromDisk(w, {ev("output", "A", "a")});
  EXPECT_EQ(history(w)[0].uid, "a");
  Window alt("w", "/d", "");
  seedEvents(alt, {ev("output", "A", "a")});
  mergeTailFromDisk(alt, {altCopy});
  EXPECT_EQ(history(alt)[0].altUid, "a2");

  Window cmd("w", "/d", "");
  addCommandEvent(cmd, "hello", "", "cmd-1-1-0");
  EXPECT_FALSE(mergeTailFromDisk(cmd, {ev("command", "hello", "e1")})) << "the engine's copy of our message";
  // The claim is used up by the match, so a second identical message from the engine would count
  // as new. The lookup also gives 0 when the key is gone.
  EXPECT_EQ(cmd.unclaimedCmd["hello"], 0);

  Window empty("w", "/d", "");
  // A transcript event without a uid is left out, as a later merge could not recognise it and
  // would add it again.
  EXPECT_TRUE(mergeTailFromDisk(empty, {ev("output", "A", "a"), ev("output", "nouid")}));
  EXPECT_EQ(texts(history(empty)), (std::vector<std::string>{"A"}));
  EXPECT_TRUE(empty.tailSealed);
}

TEST(AgentPanel, ReplacesByIdAndDropsTheOldestFinished) {
  Window w("w", "/d", "");
  protocol::AgentUpdate a;
  a.id = "a";
  a.status = "running";
  a.description = "scan";
  recordAgent(w, a);
  // An update without a description keeps the earlier one, while the status is replaced.
  a.description = "";
  a.status = "done";
  recordAgent(w, a);
  ASSERT_EQ(agentSnapshot(w).size(), 1u);
  EXPECT_EQ(agentSnapshot(w)[0].description, "scan");
  EXPECT_EQ(agentSnapshot(w)[0].status, "done");

  Window full("w", "/d", "");
  for (int i = 0; i < 201; ++i) {
    protocol::AgentUpdate u;
    u.id = std::to_string(i);
    // The oldest agent is still running, so going one over the limit of 200 drops "1", the oldest
    // finished one, and "2" moves up behind "0".
    u.status = i == 0 ? "running" : "done";
    recordAgent(full, u);
  }
  auto snap = agentSnapshot(full);
  ASSERT_EQ(snap.size(), 200u);
  EXPECT_EQ(snap[0].id, "0");
  EXPECT_EQ(snap[1].id, "2");

  Window wf("w", "/d", "");
  for (auto [id, st] : {std::pair{"wf:1", "running"}, {"wf:2", "done"}, {"x", "running"}}) {
    protocol::AgentUpdate u;
    u.id = id;
    u.status = st;
    recordAgent(wf, u);
  }
  // Pruning keeps an agent only if it is both running and has a "wf:" id: "wf:2" is done and "x"
  // lacks the prefix.
  pruneAgentPanel(wf);
  ASSERT_EQ(agentSnapshot(wf).size(), 1u);
  EXPECT_EQ(agentSnapshot(wf)[0].id, "wf:1");
}

}  // namespace
}  // namespace zvt::window
