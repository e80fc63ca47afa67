// Message intake and the run loop over a scripted engine, watched as a client would see it.
#include "server/window/turn/runloop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "base/file.hpp"
#include "base/timer.hpp"

#include "server/window/core/testutil.hpp"
#include "server/window/record/events.hpp"
#include "server/window/record/msglog.hpp"
#include "server/window/turn/coalesce.hpp"
#include "server/window/turn/frames_fixture.hpp"
#include "server/window/turn/idleout.hpp"
#include "server/window/turn/intake.hpp"
#include "server/window/turn/resume.hpp"
#include "server/window/turn/stophold.hpp"
#include "server/window/turn/turnstate.hpp"

namespace zvt::window {
namespace {

using namespace std::chrono_literals;
using protocol::Outbound;
using testutil::Frames;
using testutil::TempDir;
using testutil::settledThreads;
using testutil::threadsSettleTo;

// One scripted turn: chunks to stream, then an error or a result. A gated turn waits for
// release() before it returns.
struct Turn {
  // Passed to the output callback one by one and in order, before the turn waits on a gate or a
  // cancel; a marker has to be a chunk of its own.
  std::vector<std::string> chunks;
  // The text of the error Run returns. Both this error and a cancelled turn's carry ErrCanceled,
  // yet the tests expect "boom" to pause the queue and a cancel to go on with it, so the code
  // alone does not tell the two apart.
  std::optional<std::string> error;
  bool gated = false;
  // Run blocks until the turn's context ends and then returns the error "killed", in place of any
  // scripted error.
  bool waitForCancel = false;
};

Turn turn(std::vector<std::string> chunks, std::optional<std::string> error = std::nullopt, bool gated = false) {
  Turn t;
  t.chunks = std::move(chunks);
  t.error = std::move(error);
  t.gated = gated;
  return t;
}

// A blocking engine: each Run takes the next Turn off the script and acts it out on the calling
// thread. With the script empty it uses a default Turn, which streams nothing and succeeds at
// once, so tests script only the turns whose output or timing matters.
class FakeEngine : public Executor {
 public:
  executor::RunResult Run(const base::Context& ctx, const executor::Request& req, const executor::OutputFunc& out) override {
    Turn t;
    {
      // The prompt, the script step and the start count change under one lock, so a test woken by
      // waitStarted(n) finds the nth prompt already recorded. The lock is gone before out is
      // called.
      std::unique_lock l(mu_);
      prompts_.push_back(req.Prompt);
      if (!script_.empty()) {
        t = script_.front();
        script_.pop_front();
      }
      ++started_;
      cv_.notify_all();
    }
    // The start was counted before this, so waitStarted may return while the chunks are still
    // going out; it proves that the turn runs, not that its output has left.
    for (const auto& c : t.chunks) out(c);
    if (t.waitForCancel) ctx.wait();
    if (t.gated) {
      std::unique_lock l(mu_);
      // released_ is a count, not a flag: a release() that comes before the turn gets here is not
      // lost, and each one lets exactly one gated turn go.
      cv_.wait(l, [&] { return released_ > 0; });
      --released_;
    }
    // The result is filled in for failed and cancelled turns as well; only err sets them apart.
    executor::RunResult r;
    r.result.SessionID = "sess-1";
    r.result.Summary = "sum";
    r.result.CostUSD = 0.5;
    r.result.InputTokens = 10;
    r.result.OutputTokens = 3;
    if (t.error) r.err = base::Error(base::ErrCanceled, *t.error);
    if (t.waitForCancel) r.err = base::Error(base::ErrCanceled, "killed");
    return r;
  }
  // Turns are used in the order they are added. One added after its turn has started goes to the
  // next turn instead.
  void add(Turn t) {
    std::lock_guard l(mu_);
    script_.push_back(std::move(t));
  }
  void release() {
    std::lock_guard l(mu_);
    ++released_;
    cv_.notify_all();
  }
  // Counts starts since the engine was made, not since the last call, so a second turn is waited
  // for with 2.
  void waitStarted(int n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return started_ >= n; });
  }
  std::vector<std::string> prompts() {
    std::lock_guard l(mu_);
    return prompts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Turn> script_;
  std::vector<std::string> prompts_;
  int started_ = 0;
  int released_ = 0;
};

// A Manager over a temporary store with the scripted engine and one subscribed client. Frames sent
// to the client land in frames, direct answers to the sender in replies.
struct Fixture {
  TempDir dir;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::unique_ptr<Manager> m;
  Frames frames;
  Subscription sub;
  std::vector<Outbound> replies;
  // Tests read replies right after send() with no wait, so they count on the answer coming before
  // CommandOpts returns. A test may replace this function to look at the state at that moment.
  ReplyFn reply = [this](const Outbound& f) { replies.push_back(f); };
  // windows.json has to be on disk before NewManager is given its path. send() addresses w1, so a
  // test that passes its own JSON must keep that id.
  explicit Fixture(const std::string& windowsJson = R"([{"id":"w1","dir":"/tmp","title":"T"}])") {
    testutil::writeText(dir.file("windows.json"), windowsJson);
    m = NewManager(engine, "", dir.path(), dir.file("windows.json"), base::Context::Background());
    sub = m->Subscribe(frames.fn());
  }
  ~Fixture() {
    // The loops must be over before the members go: frames is destroyed ahead of the Manager, and
    // a turn still running would report into it.
    waitRunLoops(*m);
    sub.unsubscribe();
  }
  // An empty cmd leaves the message without a command id, which is fine for tests that do not look
  // at acknowledgements or resends.
  void send(const std::string& text, const std::string& cmd = "") {
    CommandRequest r;
    r.windowId = "w1";
    r.text = text;
    r.cmdID = cmd;
    CommandOpts(*m, reply, r);
  }
};

// The display text falls back to the bare file names only when the message has no text; the prompt
// lists the full paths either way, after a blank line even when the text is empty.
TEST(Intake, ComposesAttachments) {
  auto c = composeTurn("", {"/a/b/report.pdf", "/c/notes.txt"});
  EXPECT_EQ(c.display, "📎 report.pdf, notes.txt");
  EXPECT_EQ(c.prompt, "\n\n[The user attached files; please read/view them]:\n/a/b/report.pdf\n/c/notes.txt");
  c = composeTurn("look", {"/x.png"});
  EXPECT_EQ(c.display, "look");
  EXPECT_EQ(c.prompt, "look\n\n[The user attached files; please read/view them]:\n/x.png");
}

TEST(Intake, UnknownWindowGetsOnlyTheError) {
  Fixture f;
  CommandRequest r;
  r.windowId = "nope";
  r.text = "hi";
  r.cmdID = "c1";
  CommandOpts(*f.m, f.reply, r);
  ASSERT_EQ(f.replies.size(), 1u);
  EXPECT_EQ(f.replies[0].type, "error");
  EXPECT_EQ(f.replies[0].message, "窗口不存在");
  // This one goes to w1, which exists, so the unchanged count shows that an empty message gets
  // neither an acknowledgement nor an error.
  f.send("", "c2");
  EXPECT_EQ(f.replies.size(), 1u) << "an empty message is ignored silently";
}

// A message is acknowledged only once it is on disk: at the moment the acknowledgement
// goes out, windows.json already holds it, both when it starts at once (as the running
// message) and when it waits in the queue.
TEST(Intake, AcknowledgedOnlyOnceDurable) {
  Fixture f;
  // The gate keeps the first turn running while the second message arrives, which forces that one
  // into the queue.
  f.engine->add(turn({"a"}, std::nullopt, true));
  std::vector<std::string> onDiskAtAck;
  // The file is read inside the callback on purpose: read after send() returned, it would also
  // pass if the save came after the acknowledgement.
  f.reply = [&](const Outbound& fr) {
    if (fr.type == "commandAck") onDiskAtAck.push_back(base::read_file(f.dir.file("windows.json")).value_or(""));
  };
  f.send("first message", "c1");
  f.engine->waitStarted(1);
  f.send("second message", "c2");
  ASSERT_EQ(onDiskAtAck.size(), 2u);
  EXPECT_NE(onDiskAtAck[0].find("first message"), std::string::npos) << onDiskAtAck[0];
  EXPECT_NE(onDiskAtAck[1].find("second message"), std::string::npos) << onDiskAtAck[1];
  // Scripted before the release, so that the second turn finds it; the loop may start that turn as
  // soon as the first one ends.
  f.engine->add(turn({"b"}));
  f.engine->release();
  f.frames.waitFor("turnDone", 2);
}

// A follow-up the engine reports in its own output takes the same road as one it reports
// through its state callback: moved into the ledger and the history, and logged.
TEST(RunLoop, InBandFollowUpTakesTheOneRoad) {
  Fixture f;
  testutil::LogCapture log;
  {
    auto w = f.m->get("w1");
    base::MutexLock l(w->mu);
    // Placed in the window by hand as already sent, so that the id f1 in the engine's marker has
    // an entry to match.
    w->followUps.push_back({"f1", "and also this", "and also this", "sent"});
  }
  // The marker chunk is the prefix with the follow-up's id right behind it, set between two plain
  // chunks as an engine would report it mid-turn.
  f.engine->add(turn({"a", std::string(executor::kFollowUpMarker) + "f1", "b"}));
  f.send("first", "c1");
  f.frames.waitFor("turnDone", 1);
  auto fu = f.frames.of("followUp");
  ASSERT_EQ(fu.size(), 1u);
  EXPECT_EQ(fu[0].cmdId, "f1");
  EXPECT_EQ(fu[0].data, "and also this");
  EXPECT_NE(log.text().find("[cmd] FOLLOW-UP-READ window=w1 cmdID=\"f1\""), std::string::npos) << log.text();
  auto ledger = base::read_file(msgLogPath(f.m->storePath, "w1")).value_or("");
  EXPECT_NE(ledger.find(R"("text":"and also this")"), std::string::npos) << ledger;
  EXPECT_EQ(ledger.find(R"("cmdId":"f1")"), std::string::npos) << "a follow-up's ledger line carries no cmdId";
  // Moved, not copied: once it has been read, the follow-up no longer counts as outstanding.
  EXPECT_TRUE(f.m->get("w1")->info().followUps.empty());
}

// Follows one turn through all its outlets: the reply, the frames, the window's state, its history
// and pins, the totals, the ledger and the log.
TEST(RunLoop, OneTurnStreamsThenReports) {
  Fixture f;
  testutil::LogCapture log;
  f.engine->add(turn({"Hel", "lo", std::string(executor::UidMarker("m1")), "again"}));
  f.send("secret words", "c1");
  auto all = f.frames.waitFor("turnDone", 1);
  ASSERT_EQ(f.replies.size(), 1u);
  EXPECT_EQ(f.replies[0].type, "commandAck");
  EXPECT_EQ(f.replies[0].cmdId, "c1");

  std::vector<std::string> order;
  // The windows frames are left out, as the order checked here is that of the turn's own frames.
  for (const auto& fr : all)
    if (fr.type != "windows") order.push_back(fr.type);
  // running state, the output (batched), the seal, more output, then the end.
  ASSERT_GE(order.size(), 5u);
  EXPECT_EQ(order.front(), "windowState");
  EXPECT_EQ(order[order.size() - 2], "windowState");
  EXPECT_EQ(order.back(), "turnDone");
  std::string text;
  int64_t lastSeq = 0, uidSeq = -1;
  for (const auto& fr : all) {
    if (fr.type == "output") {
      text += fr.data;
      // Output frames are numbered without gaps from 1, which is how a client can notice a lost
      // one.
      EXPECT_EQ(fr.seq, lastSeq + 1);
      lastSeq = fr.seq;
    }
    if (fr.type == "outputUid") {
      EXPECT_EQ(fr.uid, "m1");
      uidSeq = fr.seq;
    }
  }
  EXPECT_EQ(text, "Helloagain");
  // The uid frame carries the number of the last output before it. "Hel" goes out at once as 1,
  // the marker pushes out the waiting "lo" as 2, and "again" follows as 3; so the uid frame says 2
  // and finalSeq is 3.
  EXPECT_EQ(uidSeq, lastSeq - 1);
  const auto& done = all.back();
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(done.title, "T");
  EXPECT_EQ(done.summary, "sum");
  EXPECT_EQ(done.costUsd, 0.5);
  EXPECT_EQ(done.finalSeq, lastSeq);
  // These two index the unfiltered list: the idle state comes directly before turnDone, and one
  // frame precedes the running state.
  EXPECT_EQ(all[all.size() - 2].state, "idle");
  EXPECT_EQ(all[1].state, "running");

  auto w = f.m->get("w1");
  EXPECT_EQ(w->claudeSession, "sess-1");
  EXPECT_EQ(turnEnd(*w), "done");
  auto h = history(*w);
  // The command, the text up to the marker, the text after it, and the end mark. "Hel" and "lo"
  // form one entry although they may leave in separate frames: the marker cuts the history, not
  // the batches.
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[0].kind, "command");
  EXPECT_EQ(h[1].text, "Hello");
  EXPECT_EQ(h[1].uid, "m1");
  EXPECT_EQ(h[2].text, "again");
  EXPECT_EQ(h[3].text, "✅ 完成");
  EXPECT_EQ(w->pins.back().tag, "turnend");
  EXPECT_EQ(turnTotals(*f.m).turns, 1);
  // The ledger holds the command; the log never holds the text.
  auto ledger = base::read_file(msgLogPath(f.m->storePath, "w1")).value_or("");
  EXPECT_NE(ledger.find(R"("text":"secret words")"), std::string::npos);
  EXPECT_NE(log.text().find("[cmd] RECV window=w1"), std::string::npos);
  EXPECT_EQ(log.text().find("secret words"), std::string::npos);
}

// The gate holds "one" while the others arrive. The later turns are not scripted and so succeed at
// once with no output.
TEST(RunLoop, QueuedMessagesRunInOrder) {
  Fixture f;
  f.engine->add(turn({"first"}, std::nullopt, true));
  f.send("one", "c1");
  f.engine->waitStarted(1);
  f.send("two", "c2");
  f.send("three", "c3");
  f.send("three", "c3");  // a resend of the same command: acknowledged, then dropped
  auto w = f.m->get("w1");
  // The running message is not listed as pending, and the resent c3 was not added a second time.
  EXPECT_EQ(w->info().pending, (std::vector<std::string>{"two", "three"}));
  // One acknowledgement per send, the dropped resend included, so a client that repeats a command
  // still learns that it arrived.
  EXPECT_EQ(f.replies.size(), 4u);
  f.engine->release();
  f.frames.waitFor("turnDone", 3);
  EXPECT_EQ(f.engine->prompts(), (std::vector<std::string>{"one", "two", "three"}));
  std::vector<std::string> cmds;
  for (const auto& e : history(*w))
    if (e.kind == "command") cmds.push_back(e.text);
  EXPECT_EQ(cmds, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(getState(*w), "idle");
}

TEST(RunLoop, AFailedTurnPausesTheQueue) {
  Fixture f;
  // Gated, so that both followers are in the queue before the failure; the notice below counts
  // them.
  f.engine->add(turn({}, std::string("boom"), true));
  f.send("one");
  f.engine->waitStarted(1);
  f.send("two");
  f.send("three");
  f.engine->release();
  auto all = f.frames.waitFor("turnDone", 1);
  auto done = f.frames.of("turnDone");
  EXPECT_FALSE(done[0].ok);
  // Keeps the last non-empty state message, which is the engine's error with the notice about the
  // 2 paused messages appended.
  std::string msg;
  for (const auto& fr : all)
    if (fr.type == "windowState" && !fr.message.empty()) msg = fr.message;
  EXPECT_EQ(msg, "boom\n⚠️ 2 条排队消息已暂停(本回合出错)。处理后发任意消息即继续执行。");
  auto w = f.m->get("w1");
  EXPECT_EQ(getState(*w), "error");
  // Paused messages stay in the queue; a failure does not discard them.
  EXPECT_EQ(w->info().pending.size(), 2u);

  // Any new message resumes the paused queue, oldest first.
  f.send("four");
  // The count includes the failed turn: "one", then "two", "three" and "four". The new message
  // queues behind the paused ones and does not jump ahead.
  f.frames.waitFor("turnDone", 4);
  EXPECT_EQ(f.engine->prompts(), (std::vector<std::string>{"one", "two", "three", "four"}));
}

TEST(RunLoop, ACancelledTurnGoesOnWithTheQueue) {
  Fixture f;
  Turn t;
  t.waitForCancel = true;
  f.engine->add(t);
  f.send("one");
  // There is a turn to cancel only once the engine has it.
  f.engine->waitStarted(1);
  f.send("two");
  auto w = f.m->get("w1");
  // Calls the running turn's cancel function, which ends the context FakeEngine waits on. "two" is
  // already queued, so the loop has something to go on with.
  peekCancel(*w).first();
  f.frames.waitFor("turnDone", 2);
  auto done = f.frames.of("turnDone");
  EXPECT_FALSE(done[0].ok);
  // The engine's "killed" is not shown to the client; a cancel leaves its own mark in the history
  // instead.
  EXPECT_EQ(done[0].message, "");
  EXPECT_TRUE(done[1].ok);
  bool pinned = false;
  for (const auto& e : history(*w)) pinned |= e.text == "⏹ 已取消";
  EXPECT_TRUE(pinned);
}

TEST(RunLoop, RunQueuedIfIdleStartsAWaitingMessage) {
  Fixture f;
  auto w = f.m->get("w1");
  runQueuedIfIdle(*f.m, w);
  EXPECT_EQ(getState(*w), "idle");
  // With nothing queued no turn starts: a turn would have added at least a running and an idle
  // state to this count.
  EXPECT_EQ(f.frames.of("windowState").size(), 1u);
  // enqueueMsg only queues; the call after it starts the turn. The prompt and the display text
  // differ here, and the engine must get the prompt.
  enqueueMsg(*w, {"queued prompt", "queued", "", ""});
  runQueuedIfIdle(*f.m, w);
  f.frames.waitFor("turnDone", 1);
  EXPECT_EQ(f.engine->prompts(), (std::vector<std::string>{"queued prompt"}));
}

// Built without Fixture because it needs a Manager whose root context can be cancelled.
TEST(RunLoop, StoppingTheServerKeepsTheQueueForTheRestart) {
  TempDir dir;
  testutil::writeText(dir.file("windows.json"), R"([{"id":"w1","dir":"/tmp","title":"T"}])");
  auto engine = std::make_shared<FakeEngine>();
  Turn t;
  t.waitForCancel = true;
  engine->add(t);
  auto [ctx, stop] = base::Context::Background().with_cancel();
  auto m = NewManager(engine, "", dir.path(), dir.file("windows.json"), ctx);
  auto w = m->get("w1");
  ReplyFn none = [](const Outbound&) {};
  for (auto text : {"one", "two", "three"}) {
    CommandRequest r;
    r.windowId = "w1";
    r.text = text;
    CommandOpts(*m, none, r);
    // Waits until "one" is with the engine, so that the two after it are queued behind a running
    // turn.
    if (std::string(text) == "one") engine->waitStarted(1);
  }
  // Cancels the context the Manager was made with. That ends the running turn too, but unlike a
  // user's cancel it must not move on to the queue.
  stop();
  // The file is read only after the loops are over, when no turn's end can still change it.
  waitRunLoops(*m);
  EXPECT_EQ(engine->prompts(), (std::vector<std::string>{"one"})) << "nothing more runs while stopping";
  auto saved = base::read_file(dir.file("windows.json")).value_or("");
  auto one = saved.find(R"("display": "one")");
  ASSERT_NE(one, std::string::npos) << saved;
  // Searched from the position of "one": the interrupted message is saved as in flight, which is
  // the mark ResumeRestoredQueue relies on after a restart.
  EXPECT_NE(saved.find(R"("inflight": true)", one), std::string::npos);
  EXPECT_NE(saved.find(R"("display": "three")"), std::string::npos);
}

TEST(RunLoop, BurstOfChunksIsBatched) {
  Fixture f;
  Turn t;
  for (int i = 0; i < 100; ++i) t.chunks.push_back("c");
  f.engine->add(t);
  f.send("go");
  f.frames.waitFor("turnDone", 1);
  auto out = f.frames.of("output");
  // The first chunk goes out at once and the other 99 wait together for the interval or the turn's
  // end, which makes two frames. This counts on the chunks being streamed well within the 90 ms.
  EXPECT_LE(out.size(), 2u);
  std::string all;
  for (const auto& o : out) all += o.data;
  EXPECT_EQ(all, std::string(100, 'c'));
}

TEST(Coalesce, MarkersGoAloneAndBigChunksAtOnce) {
  std::vector<std::string> got;
  // A minute's interval keeps the timer out of the test, so each flush comes from a push or from
  // close().
  OutputBatcher b(std::chrono::milliseconds(60000), [&](const std::string& s) { got.push_back(s); });
  b.push("a");
  b.push("b");
  b.push(executor::UidMarker("u"));
  b.push(std::string(20000, 'x'));
  b.push("tail");
  // The four are "a" at once, then "b" pushed out by the marker, the marker itself, and the big
  // chunk.
  EXPECT_EQ(got.size(), 4u) << "the tail waits for the interval";
  // close() sends what still waits, and a push after it is dropped: "tail" arrives as the fifth
  // piece, "after" does not.
  b.close();
  b.push("after");
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "a") << "the first chunk after a quiet period goes out at once";
  EXPECT_EQ(got[1], "b");
  EXPECT_EQ(got[2], executor::UidMarker("u"));
  EXPECT_EQ(got[3].size(), 20000u);
  EXPECT_EQ(got[4], "tail");
}

// Text that waited and the marker that makes it due are flushed inside one send hold, so a
// client gets both in one write; a piece due alone is sent as it is flushed.
TEST(Coalesce, PiecesDueTogetherAreFlushedInOneSendHold) {
  // Each piece is stored with whether a send hold was active at the moment it was flushed.
  std::vector<std::pair<std::string, bool>> got;
  OutputBatcher b(std::chrono::milliseconds(60000), [&](const std::string& s) {
    got.emplace_back(s, base::SendHold::active());
  });
  b.push("first");
  b.push("waits");
  b.push(executor::UidMarker("u"));
  b.push(executor::UidMarker("v"));
  // The hold ends with the push that opened it; left open, it would delay whatever this thread
  // sends next.
  EXPECT_FALSE(base::SendHold::active());
  b.close();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (std::pair<std::string, bool>{"first", false}));
  EXPECT_EQ(got[1], (std::pair<std::string, bool>{"waits", true}));
  EXPECT_EQ(got[2], (std::pair<std::string, bool>{executor::UidMarker("u"), true}));
  // The second marker finds no text waiting, so it is due alone and needs no hold.
  EXPECT_EQ(got[3], (std::pair<std::string, bool>{executor::UidMarker("v"), false}));
}

TEST(Coalesce, TheTimerFlushesWhatWaitsAndIntervalZeroGoesAtOnce) {
  std::mutex mu;
  std::vector<std::string> got;
  std::vector<std::thread::id> on;
  std::promise<void> all;
  size_t bytes = 0;
  auto record = [&](const std::string& s) {
    std::lock_guard l(mu);
    got.push_back(s);
    on.push_back(std::this_thread::get_id());
    // Fulfilled once "a" and "bc" make 3 bytes. bytes is not reset for the second half below,
    // where it goes on to 4, 5 and 6; a reset would set the promise twice, which throws.
    if ((bytes += s.size()) == 3) all.set_value();
  };
  {
    OutputBatcher b(std::chrono::milliseconds(300), record);
    b.push("a");
    b.push("b");
    b.push("c");
    ASSERT_EQ(all.get_future().wait_for(20s), std::future_status::ready);
    // The timer's thread writes got and on, so reading them needs the lock. It is declared after
    // the batcher and therefore released before the batcher is destroyed.
    std::lock_guard l(mu);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "bc"}));
    EXPECT_NE(on.back(), std::this_thread::get_id()) << "the timer flushed the rest";
  }
  got.clear();
  on.clear();
  // With interval 0 each push is flushed on the caller's thread before it returns, so the checks
  // below need neither a wait nor the lock.
  OutputBatcher now(std::chrono::milliseconds(0), record);
  for (auto c : {"x", "y", "z"}) now.push(c);
  EXPECT_EQ(got, (std::vector<std::string>{"x", "y", "z"}));
  for (auto id : on) EXPECT_EQ(id, std::this_thread::get_id());
}

// Chunks from the engine and from watchers on other threads leave in the order they came.
TEST(Coalesce, ManyCallersKeepTheirOrder) {
  std::string all;
  std::mutex mu;
  // The 1 ms interval makes timer flushes compete with the three pushing threads, which is where
  // pieces could overtake each other.
  OutputBatcher b(std::chrono::milliseconds(1), [&](const std::string& s) {
    std::lock_guard l(mu);
    all += s;
  });
  std::vector<std::thread> ts;
  for (char who : {'a', 'b', 'c'})
    ts.emplace_back([&, who] {
      // Pieces look like "a12;": the letter names the caller and the number its position, so each
      // caller's order can be checked in the joined text.
      for (int i = 0; i < 2000; ++i) b.push(std::string(1, who) + std::to_string(i) + ";");
    });
  for (auto& t : ts) t.join();
  // Flushes the rest; only after the join and this call is the text complete.
  b.close();
  for (char who : {'a', 'b', 'c'}) {
    int next = 0;
    // Walks the text piece by piece and checks the numbers of one caller, skipping the others.
    // Order between callers is not promised. Batches may join pieces, but a split or interleaved
    // one would break the parse.
    for (size_t p = 0; p < all.size();) {
      size_t e = all.find(';', p);
      ASSERT_NE(e, std::string::npos);
      if (all[p] == who) {
        ASSERT_EQ(all.substr(p + 1, e - p - 1), std::to_string(next)) << who;
        ++next;
      }
      p = e + 1;
    }
    // Catches pieces missing at the end, which the order check alone would let pass.
    EXPECT_EQ(next, 2000) << who;
  }
}

// HOME points at a temporary folder holding one Claude session of /proj whose newest
// user message is "again".
struct SessionHome {
  TempDir dir;
  std::string saved;
  // Changes HOME for the whole process, so the object has to exist before anything looks up the
  // session and outlive everything that does.
  SessionHome() {
    if (const char* h = std::getenv("HOME")) saved = h;
    ::setenv("HOME", dir.path().c_str(), 1);
    // The session folder is named after the project's directory, with the slash of /proj turned
    // into a dash.
    std::string d = dir.path() + "/.claude/projects/-proj";
    EXPECT_TRUE(base::make_dirs(d, 0755));
    testutil::writeText(d + "/s1.jsonl",
                        R"({"type":"user","uuid":"e1","message":{"content":"again"}})" "\n"
                        R"({"type":"assistant","uuid":"e2","message":{"content":"ok"}})" "\n");
  }
  ~SessionHome() { ::setenv("HOME", saved.c_str(), 1); }
};

// A restored message is dropped only if it was in flight and is also the session's newest user
// message, meaning the engine already had it. Either condition alone is not enough: "again"
// without the in-flight mark still runs, and so does the unrecorded "new".
TEST(Resume, DropsOnlyTheRecordedMessageInFlight) {
  struct Case {
    const char* name;
    const char* pending;
    std::vector<std::string> want;
  } cases[] = {
      {"in flight and recorded: dropped",
       R"([{"prompt":"again","display":"again","inflight":true},{"prompt":"next","display":"next"}])", {"next"}},
      {"a queued repeat is sent on purpose", R"([{"prompt":"again","display":"again"}])", {"again"}},
      {"in flight but not recorded", R"([{"prompt":"new","display":"new","inflight":true}])", {"new"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the Fixture, so HOME is restored only after the Fixture has waited for its
    // loops.
    SessionHome home;
    Fixture f(std::string(R"([{"id":"w1","dir":"/proj","title":"T","claudeSession":"s1","pending":)") + c.pending + "}]");
    ResumeRestoredQueue(*f.m);
    ResumeRestoredQueue(*f.m);  // a second call does nothing
    f.frames.waitFor("turnDone", c.want.size());
    EXPECT_EQ(f.engine->prompts(), c.want);
    // turnDone comes before the loop is over, so the loops are waited for before the saved file is
    // read.
    waitRunLoops(*f.m);
    auto saved = base::read_file(f.dir.file("windows.json")).value_or("");
    // An emptied queue is saved without the key, so a further restart finds nothing to run again.
    EXPECT_EQ(saved.find(R"("pending")"), std::string::npos) << saved;
  }
}

// An engine that takes a turn and answers it later from a thread of its own, as an engine
// reading many processes on shared threads does.
class LaterEngine : public Executor, public executor::TurnStarter {
 public:
  LaterEngine() : thread_([this] { work(); }) {}
  // Turns still waiting are dropped unanswered: work() checks stop_ before it takes a batch.
  ~LaterEngine() override {
    {
      std::lock_guard l(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }
  // The blocking form a caller without TurnStarter gets: the turn held until its answer.
  executor::RunResult Run(const base::Context& ctx, const executor::Request& req,
                          const executor::OutputFunc& out) override {
    std::promise<executor::RunResult> answered;
    Start(ctx, req, out, [&](executor::RunResult r) { answered.set_value(std::move(r)); });
    return answered.get_future().get();
  }
  // Only stores the turn and returns, so the caller's thread is free while the turn is open. The
  // context is not used: cancelling does not end a turn of this engine.
  void Start(const base::Context&, const executor::Request& req, executor::OutputFunc out,
             executor::DoneFunc done) override {
    std::lock_guard l(mu_);
    waiting_.push_back({req.WindowID, req.Prompt, std::move(out), std::move(done)});
    ++started_;
    cv_.notify_all();
  }
  void waitStarted(int n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return started_ >= n; });
  }
  // Answers every turn waiting now, on the engine's thread.
  void answerAll() {
    // One count answers one batch, whatever is waiting when the thread gets to it. Callers use
    // waitStarted first, or the answer could be spent on an incomplete batch.
    std::lock_guard l(mu_);
    ++answers_;
    cv_.notify_all();
  }
  std::thread::id thread() const { return thread_.get_id(); }

 private:
  struct Waiting {
    std::string window, prompt;
    executor::OutputFunc out;
    executor::DoneFunc done;
  };
  void work() {
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || answers_ > 0; });
      if (stop_) return;
      --answers_;
      // Taking the whole list leaves turns that start from now on for the next answerAll().
      auto batch = std::exchange(waiting_, {});
      // out and done run without the lock, because the end of a turn can lead to the next Start,
      // which takes mu_.
      l.unlock();
      for (auto& t : batch) {
        t.out("answer to " + t.prompt);
        executor::RunResult r;
        r.result.Summary = t.window + ":" + t.prompt;
        r.result.SessionID = "s1";
        // The uid a loop later looks for in the session file: "u-two" for the prompt "two". The
        // test decides when it appears there.
        r.result.LastUid = "u-" + t.prompt;
        t.done(std::move(r));
      }
      l.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Waiting> waiting_;
  int started_ = 0, answers_ = 0;
  bool stop_ = false;
  // Declared last, so that the mutex, the condition and the counters are initialised before the
  // thread starts to use them.
  std::thread thread_;
};

// Many windows whose turns all run at once hold no thread of the turn layer while their
// engine works, nor while their loops wait for the engine's record of the last turn; the
// queue, the order of each window's frames and waitRunLoops hold as before, and no turn's
// end runs on the engine's thread.
// The engine's record of one more reply in the session file of SessionHome.
struct Recorder {
  std::string transcript;
  void operator()(const std::string& uid) const {
    // Reads the file and writes it back with one more line, so the earlier records stay.
    auto text = base::read_file(transcript).value_or("");
    testutil::writeText(transcript, text + R"({"type":"assistant","uuid":")" + uid + R"(","message":{"content":"ok"}})" "\n");
  }
};

// The settle waits until the test writes the record.
struct LongSettle {
  // Read before the constructor's body replaces it, so the destructor can put the old value back.
  // The setting is shared by the process, hence the restore.
  std::chrono::milliseconds was = stopSettings().settle;
  LongSettle() { stopSettings().settle = 600s; }
  ~LongSettle() { stopSettings().settle = was; }
};

// The windows w1 to wn in /proj, whose engine session file the test writes; the settle
// waits for it.
struct ManyWindows {
  SessionHome home;
  // Built from home's path, so it must stay declared after home.
  Recorder recorded{home.dir.path() + "/.claude/projects/-proj/s1.jsonl"};
  LongSettle keep;
  TempDir dir;
  ManyWindows(int n, const std::string& fields) {
    // The warm-up's uid is recorded in advance, so a warm-up turn does not have to wait for it.
    recorded("u-warm");
    testutil::writeText(dir.file("windows.json"), testutil::numberedWindows(n, fields));
  }
};

TEST(RunLoop, RunningTurnsHoldNoThread) {
  constexpr int kWindows = 16;
  ManyWindows many(kWindows, R"("dir":"/proj","title":"T")");
  const auto& recorded = many.recorded;
  const TempDir& dir = many.dir;
  auto engine = std::make_shared<LaterEngine>();
  auto m = NewManager(engine, "", dir.path(), dir.file("windows.json"), base::Context::Background());
  Frames frames;
  std::mutex endsMu;
  std::vector<std::thread::id> endedOn;
  // Notes the thread before passing the frame on, so once waitFor has seen a turnDone its thread
  // id is already in endedOn.
  auto sub = m->Subscribe([&, record = frames.fn()](const Outbound& f) {
    if (f.type == "turnDone") {
      std::lock_guard l(endsMu);
      endedOn.push_back(std::this_thread::get_id());
    }
    record(f);
  });
  ReplyFn none = [](const Outbound&) {};
  auto send = [&](int window, const std::string& text) {
    CommandRequest r;
    r.windowId = "w" + std::to_string(window);
    r.text = text;
    CommandOpts(*m, none, r);
  };

  // One turn first, so that what every turn shares (the timers) already runs.
  (void)base::after_func(0ms, [] {});
  send(1, "warm");
  engine->waitStarted(1);
  engine->answerAll();
  frames.waitFor("turnDone", 1);
  waitRunLoops(*m);
  // The baseline is taken only after the warm-up loop has ended and the thread count has settled.
  const int before = settledThreads();

  for (int i = 1; i <= kWindows; ++i) send(i, "one");
  // Each "one" is with the engine before any "two" is sent, so each "two" has to queue.
  engine->waitStarted(1 + kWindows);
  for (int i = 1; i <= kWindows; ++i) send(i, "two");
  // The margin of 2 leaves room for passing threads, while one thread per running turn would show
  // up as 16 more.
  EXPECT_LE(threadsSettleTo(before), before + 2) << "while " << kWindows << " turns run";
  for (int i = 1; i <= kWindows; ++i)
    EXPECT_EQ(m->get("w" + std::to_string(i))->info().pending, std::vector<std::string>{"two"});

  engine->answerAll();
  // Warm-up, 16 first and 16 second turns make 33 starts; the queued ones start without a further
  // message.
  engine->waitStarted(1 + 2 * kWindows);
  EXPECT_LE(threadsSettleTo(before), before + 2) << "while the queued turns run";
  engine->answerAll();
  frames.waitFor("turnDone", 1 + 2 * kWindows);
  // The turns are reported as done, but the loops stay open because "u-two" is not in the session
  // file yet.
  EXPECT_LE(threadsSettleTo(before), before + 2) << "while the loops wait for the engine's record";
  // One record frees all 16 loops, since every window works in /proj with session s1.
  recorded("u-two");
  waitRunLoops(*m);

  for (int i = 1; i <= kWindows; ++i) {
    const std::string id = "w" + std::to_string(i);
    SCOPED_TRACE(id);
    std::vector<std::string> seen;
    std::lock_guard l(frames.mu);
    for (const auto& f : frames.all) {
      if (f.windowId != id) continue;
      if (f.type == "output") seen.push_back(f.data);
      if (f.type == "turnDone") seen.push_back("done " + f.summary);
    }
    // w1 alone has two entries more, the output and the end of "warm".
    if (i == 1) seen.erase(seen.begin(), seen.begin() + 2);  // the warm-up turn
    EXPECT_EQ(seen, (std::vector<std::string>{"answer to one", "done " + id + ":one", "answer to two",
                                              "done " + id + ":two"}));
    EXPECT_EQ(getState(*m->get(id)), "idle");
  }
  EXPECT_EQ(turnTotals(*m).turns, 1 + 2 * kWindows);
  std::lock_guard l(endsMu);
  for (auto on : endedOn) EXPECT_NE(on, engine->thread()) << "a turn's end ran on the engine's thread";
  sub.unsubscribe();
}

// Self-started turns of many windows whose ends wait for the engine's record hold no
// thread; a report that comes meanwhile (the engine's next self-started turn) waits behind
// the end, and each window's frames come in the order they did.
TEST(IdleTurn, EndsWaitingForTheRecordHoldNoThread) {
  constexpr int kWindows = 16;
  ManyWindows many(kWindows, R"("dir":"/proj","title":"T","claudeSession":"s1")");
  const auto& recorded = many.recorded;
  const TempDir& dir = many.dir;
  auto m = NewManager(std::make_shared<LaterEngine>(), "", dir.path(), dir.file("windows.json"),
                      base::Context::Background());
  Frames frames;
  auto sub = m->Subscribe(frames.fn());
  // Reports a whole self-started turn: its start, then its end with the uid the end waits for. The
  // engine is not asked to run anything in this test.
  auto selfTurn = [&](const std::string& id, const std::string& uid) {
    IdleTurnStart(*m, id);
    executor::Result r;
    r.SelfInitiated = true;
    r.LastUid = uid;
    idleTurnDone(*m, "claude", id, r);
  };

  // One end whose record is there already, so that what every end shares runs.
  (void)base::after_func(0ms, [] {});
  selfTurn("w1", "u-warm");
  // Checked without a wait: with "u-warm" already recorded, the end is reported before
  // idleTurnDone returns.
  ASSERT_EQ(frames.of("selfTurnDone").size(), 1u);
  const int before = settledThreads();
  {
    std::lock_guard l(frames.mu);
    // Drops the warm-up's frames, so the lists compared below begin with the measured turns.
    frames.all.clear();
  }

  for (int i = 1; i <= kWindows; ++i) selfTurn("w" + std::to_string(i), "u-idle");
  EXPECT_LE(threadsSettleTo(before), before + 2) << "while " << kWindows << " ends wait";
  // The next start arrives while w1's end still waits. Handled at once, its running state would
  // come before the idle state of the turn it follows.
  IdleTurnStart(*m, "w1");
  EXPECT_TRUE(frames.of("selfTurnDone").empty());
  recorded("u-idle");
  frames.waitFor("selfTurnDone", kWindows);
  // w1's held-back start has to be through as well, because its frame and state are checked next.
  waitRunLoops(*m);

  for (int i = 1; i <= kWindows; ++i) {
    const std::string id = "w" + std::to_string(i);
    SCOPED_TRACE(id);
    auto w = m->get(id);
    std::vector<std::string> seen;
    {
      std::lock_guard l(frames.mu);
      for (const auto& f : frames.all)
        if (f.windowId == id) seen.push_back(f.type + (f.type == "windowState" ? ":" + f.state : ""));
    }
    std::vector<std::string> want{"windowState:running", "history", "windowState:idle", "selfTurnDone"};
    if (i == 1) want.push_back("windowState:running");
    EXPECT_EQ(seen, want);
    // w1's second self-started turn was begun and not ended, so it stays running.
    EXPECT_EQ(getState(*w), i == 1 ? "running" : "idle");
    auto events = history(*w);
    // No output was streamed for these turns, yet the reply with the awaited uid has to be in each
    // window's history.
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) { return e.uid == "u-idle"; }));
  }
  sub.unsubscribe();
}

}  // namespace
}  // namespace zvt::window
