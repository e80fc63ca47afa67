// Stops, interrupts, the hold of self-started turns, follow-ups, self-started turns and the
// work-done report over an in-process engine that plays the persistent stream's controls.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "base/file.hpp"
#include "server/window/events.hpp"
#include "server/window/followup.hpp"
#include "server/window/idleout.hpp"
#include "server/window/intake.hpp"
#include "server/window/msglog.hpp"
#include "server/window/runloop.hpp"
#include "server/window/stophold.hpp"
#include "server/window/testutil.hpp"
#include "server/window/turnhooks.hpp"
#include "server/window/turnstate.hpp"
#include "server/window/workdone.hpp"

namespace zvt::window {
namespace {

using namespace std::chrono_literals;
using protocol::Outbound;
using testutil::TempDir;

// Polls every 5 ms on the calling thread and returns as soon as the condition holds. The last
// check after the deadline counts a condition that came true during the final sleep. No lock is
// held while the condition runs, so it must do its own locking when it reads shared state.
bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// Plays the persistent engine: Run waits until cancelled or interrupted; Interrupt ends the
// turn when `obeys` is set; follow-up calls are recorded and answered by `fuOk`.
class StreamEngine : public Executor,
                     public executor::Closer,
                     public executor::Interrupter,
                     public executor::IdleTurnReporter,
                     public executor::FollowUpper,
                     public executor::SessionIdler {
 public:
  bool interruptible = true;  // Interrupt reports the request written
  bool obeys = true;          // and the turn then ends
  bool fuOk = true;
  // Answer of IdleTurnActive: whether the engine is in a turn it began by itself. Tests switch it
  // through setIdleActive once other threads may be reading it, and Close turns it off.
  bool idleActive = false;
  // Answer of SessionIdle. This default lets the work-done recheck report; RecheckStandsBack swaps
  // it to make the recheck hold off.
  Idle idle{true, false};

  // Plays one turn. It announces itself through started_, emits one piece of output, then blocks
  // until finish(), an obeyed interrupt or a cancelled context. finish_ is tested first, so a turn
  // that was both finished and interrupted ends without an error.
  executor::RunResult Run(const base::Context& ctx, const executor::Request&, const executor::OutputFunc& out) override {
    {
      std::lock_guard l(mu_);
      ++started_;
      running_ = true;
      cv_.notify_all();
    }
    // Called without mu_ held: the mutex is not recursive, so an output callback that came back
    // into this engine would otherwise deadlock.
    out("working");
    std::unique_lock l(mu_);
    // Cancelling the context does not notify cv_, so the wait wakes every 5 ms to look at
    // ctx.done(). The other two conditions are flags set under mu_ and do notify.
    while (!cv_.wait_for(l, 5ms, [&] { return interrupted_ || ctx.done() || finish_; })) {
    }
    running_ = false;
    executor::RunResult r;
    // Every ending carries these numbers, including interrupted and killed turns. The work totals
    // rely on them: 3 output tokens here plus 2 from a self-started turn give the 5 expected in
    // the Work tests.
    r.result.InputTokens = 10;
    r.result.OutputTokens = 3;
    r.result.DurationMs = 5;
    if (finish_) {
      // The flag is used up by the turn it ends, so the next Run starts blocking again instead of
      // returning at once.
      finish_ = false;
      return r;
    }
    if (interrupted_) {
      interrupted_ = false;
      r.err = base::Error(executor::ErrInterrupted, "interrupted");
    } else {
      r.err = base::Error(base::ErrCanceled, "killed");
    }
    return r;
  }
  // Records the call and ends the engine's own turn, but does not touch a Run in progress; that
  // still needs its context cancelled.
  void Close(const std::string& id) override {
    std::lock_guard l(mu_);
    closed_.push_back(id);
    idleActive = false;
  }
  // Counts every request, refused ones included. The return value only says whether the request
  // was written, so with obeys off it returns true and the turn carries on, which is how the grace
  // timer gets tested.
  bool Interrupt(const std::string&) override {
    std::lock_guard l(mu_);
    ++interrupts_;
    if (!interruptible) return false;
    // Without a Run in progress the flag stays unset; otherwise an interrupt aimed at a
    // self-started turn would end the next own turn as soon as it began.
    if (obeys && running_) {
      interrupted_ = true;
      cv_.notify_all();
    }
    return true;
  }
  bool IdleTurnActive(const std::string&) override {
    std::lock_guard l(mu_);
    return idleActive;
  }
  // The call is recorded before the refusal is decided, so calls() also shows attempts that
  // failed. The same holds for the cancel and send-now calls below.
  base::Status SubmitFollowUp(const std::string&, const std::string&, const std::string& id) override {
    std::lock_guard l(mu_);
    calls_.push_back("submit " + id);
    if (!fuOk) return base::Fail(executor::ErrFollowUpRefused, "no");
    return base::Ok();
  }
  base::Status CancelFollowUp(const std::string&, const std::string& id) override {
    std::lock_guard l(mu_);
    calls_.push_back("cancel " + id);
    if (!fuOk) return base::Fail(executor::ErrNoLiveProcess, "no process");
    return base::Ok();
  }
  base::Status SendFollowUpNow(const std::string&, const std::string& id) override {
    std::lock_guard l(mu_);
    calls_.push_back("now " + id);
    if (!fuOk) return base::Fail(executor::ErrNoLiveProcess, "no process");
    return base::Ok();
  }
  Idle SessionIdle(const std::string&) override {
    std::lock_guard l(mu_);
    return idle;
  }

  // Ends the current turn normally. It is a single flag, not a counter: two calls before a Run has
  // consumed the first end just one turn, so tests wait for the second turn to start before
  // calling it again. Called with no turn running, it ends the next one at once.
  void finish() {
    std::lock_guard l(mu_);
    finish_ = true;
    cv_.notify_all();
  }
  // Waits for the n-th Run since the engine was made, not for n turns at once, so the second turn
  // is waitStarted(2). There is no time limit: a turn that never starts hangs the test here.
  void waitStarted(int n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return started_ >= n; });
  }
  int interrupts() {
    std::lock_guard l(mu_);
    return interrupts_;
  }
  std::vector<std::string> closed() {
    std::lock_guard l(mu_);
    return closed_;
  }
  std::vector<std::string> calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  void setIdleActive(bool on) {
    std::lock_guard l(mu_);
    idleActive = on;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0, interrupts_ = 0;
  bool interrupted_ = false, finish_ = false, running_ = false;
  std::vector<std::string> closed_, calls_;
};

// An engine with nothing but Run: a stop can only end its turn by force.
class PlainEngine : public Executor {
 public:
  // Blocks until the context is cancelled and emits no output, so the turn has no other way to
  // end.
  executor::RunResult Run(const base::Context& ctx, const executor::Request&, const executor::OutputFunc&) override {
    started = true;
    ctx.wait();
    return {{}, base::Error(base::ErrCanceled, "killed")};
  }
  // Atomic because Run sets it on another thread while the test polls it.
  std::atomic<bool> started{false};
};

// Collects the frames a subscriber receives. Frames can arrive from run loops and timers while the
// test reads, so every access locks, and the readers hand out copies that can be examined without
// the lock.
struct Frames {
  std::mutex mu;
  std::vector<Outbound> all;
  // The callback captures this object, so the subscription must end before the object goes away;
  // Fixture unsubscribes in its destructor.
  SendFn fn() {
    return [this](const Outbound& f) {
      std::lock_guard l(mu);
      all.push_back(f);
    };
  }
  // Frame types in order of arrival, leaving out "windows" frames so that the exact sequences the
  // tests compare are not disturbed by them.
  std::vector<std::string> types() {
    std::lock_guard l(mu);
    std::vector<std::string> t;
    for (const auto& f : all)
      if (f.type != "windows") t.push_back(f.type);
    return t;
  }
  std::vector<Outbound> of(const std::string& type) {
    std::lock_guard l(mu);
    std::vector<Outbound> out;
    for (const auto& f : all)
      if (f.type == type) out.push_back(f);
    return out;
  }
  size_t count(const std::string& type) { return of(type).size(); }
  void clear() {
    std::lock_guard l(mu);
    all.clear();
  }
};

protocol::BgTask task(std::string id) {
  protocol::BgTask t;
  t.id = std::move(id);
  t.name = "task " + t.id;
  return t;
}

// A settable clock for the window's time stamps.
struct ManualClock {
  std::mutex mu;
  // Starts 50 times 365 days after the zero time. hold.at equal to Time{} means that no stop is
  // recorded, so a clock starting at zero would make a real stop look like none.
  Time now = Time{} + std::chrono::hours(24 * 365 * 50);
  // Replaces the clock for every Window in the process, so tests using it cannot overlap, and a
  // captured reference to this object stays installed until the destructor puts the real clock
  // back.
  ManualClock() {
    Window::clock() = [this] {
      std::lock_guard l(mu);
      return now;
    };
  }
  ~ManualClock() { Window::clock() = [] { return Clock::now(); }; }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard l(mu);
    now += d;
  }
};

// One manager with a single window "w1", loaded from a temporary store, with its frames, replies
// and log captured. The settings and hooks it changes are global, which is why the destructor puts
// them back for the next test.
struct Fixture {
  TempDir dir;
  std::shared_ptr<Executor> exec;
  std::unique_ptr<Manager> m;
  Frames frames;
  Subscription sub;
  std::vector<Outbound> replies;
  ReplyFn reply = [this](const Outbound& f) { replies.push_back(f); };
  testutil::LogCapture log;
  std::shared_ptr<Window> w;

  explicit Fixture(std::shared_ptr<Executor> e = std::make_shared<StreamEngine>()) : exec(std::move(e)) {
    // Short enough to wait for, long enough for a test to act before it runs out. The expected log
    // lines spell out "150ms", so changing this value means changing those strings too.
    stopSettings().grace = 150ms;
    stopSettings().workCheck = 100ms;
    stopSettings().settle = 0ms;
    installWorkHooks();
    // Message logs are kept by window id, and every fixture uses "w1", so whatever an earlier test
    // left under that id is dropped before the manager is made and again at teardown.
    forgetMsgLog("w1");
    // Must be written before NewManager, which gets this path; the get("w1") below depends on it.
    // The title "T" is what the self-started report is later expected to carry.
    testutil::writeText(dir.file("windows.json"), R"([{"id":"w1","dir":"/tmp","title":"T"}])");
    m = NewManager(exec, "", dir.path(), dir.file("windows.json"), base::Context::Background());
    sub = m->Subscribe(frames.fn());
    w = m->get("w1");
  }
  ~Fixture() {
    // Some tests reset the manager themselves to wait for its timers, so it may already be gone.
    // Otherwise the run loops finish first, while the frame collector is still subscribed.
    if (m) {
      waitRunLoops(*m);
      sub.unsubscribe();
    }
    w.reset();
    m.reset();  // waits for the timers
    forgetMsgLog("w1");
    stopSettings() = StopSettings{};
    turnHooks().beginWork = nullptr;
    turnHooks().endWorkTurn = nullptr;
  }
  // An unchecked cast: valid only when the fixture was built with a StreamEngine, which is the
  // default. The PlainEngine test keeps its own pointer instead.
  StreamEngine& engine() { return *std::static_pointer_cast<StreamEngine>(exec); }
  // Sends a command the way a client does. With followUp set during a running turn, the text is
  // handed to the engine under cmd as its id rather than started as a turn of its own.
  void send(const std::string& text, const std::string& cmd = "", bool followUp = false) {
    CommandRequest r;
    r.windowId = "w1";
    r.text = text;
    r.cmdID = cmd;
    r.followUp = followUp;
    CommandOpts(*m, reply, r);
  }
  bool logHas(const std::string& s) { return log.text().find(s) != std::string::npos; }
  bool pinned(const std::string& text) {
    for (const auto& e : history(*w))
      if (e.text == text) return true;
    return false;
  }
  // Waits for at least one turnDone frame since the last clear, so it cannot tell a second turn's
  // end from the first; tests with two turns count frames instead. A failed ASSERT leaves just
  // this helper, and the test goes on.
  void waitIdle() {
    ASSERT_TRUE(waitUntil([&] { return frames.count("turnDone") > 0 && getState(*w) != "running"; }));
    waitRunLoops(*m);
  }
};

// --- stop of an own turn ---

TEST(Stop, EngineWithoutInterruptIsForceKilled) {
  auto plain = std::make_shared<PlainEngine>();
  Fixture f(plain);
  f.send("go");
  // Stopping before Run has begun would test a different path, so the test waits for the engine to
  // hold the turn.
  ASSERT_TRUE(waitUntil([&] { return plain->started.load(); }));
  Cancel(*f.m, "w1");
  f.waitIdle();
  EXPECT_TRUE(f.logHas("[stop] window=w1 — force-killing this turn"));
  EXPECT_EQ(turnEnd(*f.w), "cancelled");
  EXPECT_TRUE(f.pinned("⏹ 已取消"));
  EXPECT_FALSE(f.frames.of("turnDone").empty());
}

TEST(Stop, InterruptWithinGraceKillsNothing) {
  Fixture f;
  f.send("go");
  f.engine().waitStarted(1);
  Cancel(*f.m, "w1");
  f.waitIdle();
  // Destroying the manager waits for its timers, so the absence checks below are made after the
  // last moment at which the timer could have logged something. The window stays usable because
  // the fixture holds its own reference.
  f.m.reset();  // the grace timer has run by now
  EXPECT_EQ(f.engine().interrupts(), 1);
  EXPECT_TRUE(f.logHas("asked the engine to interrupt this turn; force-killing if it has not stopped within 150ms"));
  EXPECT_FALSE(f.logHas("force-killing this turn"));
  EXPECT_FALSE(f.logHas("interrupt had no effect"));
  EXPECT_EQ(turnEnd(*f.w), "cancelled");
  EXPECT_TRUE(f.pinned("⏹ 已取消"));
}

TEST(Stop, IgnoredInterruptIsForcedAfterGraceAndRepeatedTapIsLogged) {
  Fixture f;
  // The interrupt is accepted but changes nothing, so the turn is still stopping when the second
  // tap arrives, provided both come within the 150 ms grace.
  f.engine().obeys = false;
  f.send("go");
  f.engine().waitStarted(1);
  Cancel(*f.m, "w1");
  Cancel(*f.m, "w1");
  EXPECT_TRUE(f.logHas("[stop] window=w1 — this turn is already stopping (repeated tap), ignoring"));
  f.waitIdle();
  EXPECT_TRUE(f.logHas("[stop] window=w1 — interrupt had no effect after 150ms, force-killing"));
  // The repeated tap sent no second request, and the forced end did not send one either.
  EXPECT_EQ(f.engine().interrupts(), 1);
  EXPECT_EQ(turnEnd(*f.w), "cancelled");
}

// The grace timer belongs to the turn that was stopped. When it fires after that turn has ended
// and another runs in the same window, it must do nothing.
TEST(Stop, LateGraceTimerLeavesTheNextTurnAlone) {
  Fixture f;
  f.engine().obeys = false;
  f.send("one");
  f.engine().waitStarted(1);
  Cancel(*f.m, "w1");
  f.engine().finish();  // the turn ends by itself before the grace runs out
  ASSERT_TRUE(waitUntil([&] { return f.frames.count("turnDone") == 1; }));
  f.send("two");
  f.engine().waitStarted(2);
  // Twice the grace, 300 ms, takes the test past the first stop's 150 ms deadline with the second
  // turn still running.
  std::this_thread::sleep_for(stopSettings().grace * 2);
  EXPECT_EQ(getState(*f.w), "running") << "the new turn must survive the first stop's timer";
  EXPECT_FALSE(f.logHas("interrupt had no effect"));
  // A stop of the new turn is not a repeated tap.
  f.engine().obeys = true;
  Cancel(*f.m, "w1");
  ASSERT_TRUE(waitUntil([&] { return f.frames.count("turnDone") == 2; }));
  EXPECT_FALSE(f.logHas("repeated tap"));
}

TEST(Stop, OwnTurnWhileEngineRunsItsOwnTurnIsForcedWithoutInterrupt) {
  Fixture f;
  f.send("go");
  f.engine().waitStarted(1);
  // With the engine reporting a turn of its own, the stop must not use Interrupt at all. This
  // engine would obey one and the turn would end as cancelled either way, so the count of zero is
  // what tells the paths apart.
  f.engine().setIdleActive(true);
  Cancel(*f.m, "w1");
  f.waitIdle();
  EXPECT_EQ(f.engine().interrupts(), 0);
  EXPECT_TRUE(f.logHas("force-killing this turn"));
}

TEST(Stop, UnreadFollowUpsAreWithdrawnFirst) {
  Fixture f;
  // Keeps the turn alive after the stop, so the follow-ups can be seen in their "cancelling" state
  // before the forced end.
  f.engine().obeys = false;
  f.send("go", "c0");
  f.engine().waitStarted(1);
  f.send("more", "c1", true);
  f.send("again", "c2", true);
  // Leaves one follow-up "sent" and the other "queued", to show that a stop withdraws both kinds.
  FollowUpState(*f.m, "w1", "c2", "queued");
  ASSERT_EQ(f.w->info().followUps.size(), 2u);
  Cancel(*f.m, "w1");
  auto fus = f.w->info().followUps;
  ASSERT_EQ(fus.size(), 2u);
  EXPECT_EQ(fus[0].state, "cancelling");
  EXPECT_EQ(fus[1].state, "cancelling");
  EXPECT_TRUE(f.logHas("withdrew 2 follow-up(s)"));
  auto calls = f.engine().calls();
  EXPECT_EQ(calls, (std::vector<std::string>{"submit c1", "submit c2", "cancel c1", "cancel c2"}));
  // The turn ends before the engine confirms: both are dropped, none requeued.
  FollowUpState(*f.m, "w1", "c1", "lost");
  FollowUpState(*f.m, "w1", "c2", "lost");
  f.waitIdle();
  EXPECT_TRUE(f.w->info().pending.empty());
  EXPECT_EQ(f.engine().calls().size(), 4u);
}

TEST(Stop, FollowUpTheEngineCannotWithdrawIsDroppedAtOnce) {
  Fixture f;
  f.send("go", "c0");
  f.engine().waitStarted(1);
  f.send("more", "c1", true);
  // Switched off after the hand-over, so the submit succeeds and the withdrawal fails. With no
  // engine report to wait for, the entry has to disappear within Cancel itself.
  f.engine().fuOk = false;
  Cancel(*f.m, "w1");
  EXPECT_TRUE(f.w->info().followUps.empty());
  f.waitIdle();
}

// The soft interrupt asks the engine first and falls back to the turn's own cancel operation, if
// it has one. Each block takes a fresh fixture for one of the outcomes.
TEST(Interrupt, SoftInterruptOnlyAsksOrForces) {
  {
    Fixture f;  // nothing running: nothing at all
    Interrupt(*f.m, "w1");
    Interrupt(*f.m, "nope");
    EXPECT_EQ(f.engine().interrupts(), 0);
  }
  {
    Fixture f;  // a mirrored turn without cancel operation is left alone
    f.engine().interruptible = false;
    // Puts the window in "running" for a turn it only mirrors. With the engine refusing and no
    // cancel operation to call, the state must stay as it was.
    ASSERT_TRUE(beginIdleMirror(*f.w));
    Interrupt(*f.m, "w1");
    EXPECT_EQ(getState(*f.w), "running");
    endIdleMirror(*f.w);
  }
  {
    Fixture f;  // an engine that cannot interrupt: the turn's cancel operation runs
    f.engine().interruptible = false;
    f.send("go");
    f.engine().waitStarted(1);
    Interrupt(*f.m, "w1");
    f.waitIdle();
    EXPECT_EQ(turnEnd(*f.w), "cancelled");
    EXPECT_FALSE(f.logHas("[stop]")) << "a soft interrupt keeps no stop record and logs nothing";
    EXPECT_EQ(f.w->hold.at, Time{});
  }
}

// --- the stop hold ---

TEST(StopHold, SelfStartedTurnsAfterAStop) {
  struct Case {
    const char* name;
    std::chrono::milliseconds after;
    bool held;
  };
  for (const Case& c : {Case{"9 s after", 9s, true}, Case{"exactly 10 s", 10s, true}, Case{"11 s after", 11s, false}}) {
    ManualClock clock;
    Window w("w", "/tmp", "");
    EXPECT_FALSE(beginHoldIfStopped(w)) << "no stop yet";
    noteUserStop(w);
    clock.advance(c.after);
    EXPECT_EQ(beginHoldIfStopped(w), c.held) << c.name;
    EXPECT_EQ(isHolding(w), c.held) << c.name;
  }
}

// A background task that was running at the stop can wake the engine long afterwards, so its end
// opens a new 10 s window counted from that moment.
TEST(StopHold, BackgroundTaskEndRestartsTheWindow) {
  ManualClock clock;
  Window w("w", "/tmp", "");
  {
    std::lock_guard l(w.mu);
    w.bgLive = true;
    // The task without an id cannot be matched against later lists, so it is not remembered with
    // the stop.
    w.bgTaskList = {task("t1"), task("t2"), task("")};
  }
  noteUserStop(w);
  EXPECT_EQ(w.hold.bg, (std::set<std::string>{"t1", "t2"}));
  clock.advance(30s);
  // 30 s after the stop, t1 is missing from the list and so has ended, which restarts the window.
  // t9 was not running at the stop and is not added to the watched set.
  noteBgForStop(w, {task("t2"), task("t9")});
  EXPECT_EQ(w.hold.bg, (std::set<std::string>{"t2"}));
  clock.advance(5s);
  // 35 s after the stop but 5 s after t1 ended, so the turn is held. Taking the hold and moving on
  // 10 s makes it 15 s, past the limit, although t2 is still being watched.
  EXPECT_TRUE(beginHoldIfStopped(w));
  takeHolding(w);
  clock.advance(10s);
  EXPECT_FALSE(beginHoldIfStopped(w)) << "15 s after the task ended";

  // The next own turn lifts the record but leaves a hold in flight held.
  noteUserStop(w);
  EXPECT_TRUE(beginHoldIfStopped(w));
  liftUserStop(w);
  EXPECT_TRUE(isHolding(w));
  EXPECT_EQ(w.hold.at, Time{});
  EXPECT_TRUE(w.hold.bg.empty());
  EXPECT_FALSE(beginHoldIfStopped(w));
}

TEST(StopHold, StopWithNothingRunningHoldsTheNextSelfStartedTurn) {
  Fixture f;
  // A stop in an idle window ends nothing but is still recorded, and that record is what holds the
  // turn started below.
  Cancel(*f.m, "w1");
  EXPECT_TRUE(f.logHas("[stop] window=w1 state=idle — no turn to stop"));
  // The engine accepts an interrupt here but has no Run to end, so IdleTurnActive keeps answering
  // true. To the grace timer this looks like an engine that ignored the request.
  f.engine().setIdleActive(true);
  IdleTurnStart(*f.m, "w1");
  ASSERT_TRUE(waitUntil([&] { return f.engine().interrupts() == 1; }));
  EXPECT_EQ(getState(*f.w), "idle");
  EXPECT_TRUE(f.frames.types().empty()) << "a held turn is never shown";
  EXPECT_TRUE(waitUntil([&] { return f.logHas("a background task woke the engine"); }));
  // The engine does not stop it: after the grace the process is closed.
  ASSERT_TRUE(waitUntil([&] { return !f.engine().closed().empty(); }));
  EXPECT_TRUE(f.logHas("held self-started turn: interrupt had no effect after 150ms, closing the process"));
  EXPECT_FALSE(isHolding(*f.w));
  // Its end then takes the ordinary way: nothing shown, since the hold was taken by the close.
}

TEST(StopHold, HeldTurnThatEndsOnlyLogs) {
  Fixture f;
  Cancel(*f.m, "w1");
  f.engine().setIdleActive(true);
  IdleTurnStart(*f.m, "w1");
  ASSERT_TRUE(waitUntil([&] { return f.engine().interrupts() == 1; }));
  executor::Result r;
  r.SelfInitiated = true;
  // Cleared before the end is reported, as with a real engine, so that the grace timer finds no
  // turn in progress.
  f.engine().setIdleActive(false);
  idleTurnDone(*f.m, "claude", "w1", r);
  EXPECT_TRUE(f.logHas("the self-started turn held back after the user's stop has ended (interrupted)"));
  EXPECT_TRUE(f.frames.types().empty());
  EXPECT_FALSE(f.w->work.open);
  // Waits for the grace timer to have run; checking closed() earlier would pass even if the
  // process were closed later.
  f.m.reset();
  EXPECT_TRUE(f.engine().closed().empty()) << "the timer saw the hold was over";
}

TEST(StopHold, HeldAt9sShownAt11s) {
  // The same steps on both sides of the 10 s limit: held, the turn is interrupted and its end
  // sends no report; past the limit, it shows as running and ends with one report.
  for (auto [after, held] : {std::pair{9s, true}, std::pair{11s, false}}) {
    Fixture f;
    ManualClock clock;
    Cancel(*f.m, "w1");
    clock.advance(after);
    f.engine().setIdleActive(true);
    IdleTurnStart(*f.m, "w1");
    if (held) {
      EXPECT_EQ(getState(*f.w), "idle");
      EXPECT_TRUE(waitUntil([&] { return f.engine().interrupts() == 1; }));
      f.engine().setIdleActive(false);
      idleTurnDone(*f.m, "claude", "w1", executor::Result{});
      EXPECT_EQ(f.frames.count("selfTurnDone"), 0u);
    } else {
      EXPECT_EQ(getState(*f.w), "running");
      EXPECT_EQ(f.engine().interrupts(), 0);
      f.engine().setIdleActive(false);
      idleTurnDone(*f.m, "claude", "w1", executor::Result{});
      EXPECT_EQ(f.frames.count("selfTurnDone"), 1u);
    }
  }
}

// --- stop of a self-started turn ---

TEST(StopIdle, EngineStopsIt) {
  Fixture f;
  f.engine().setIdleActive(true);
  IdleTurnStart(*f.m, "w1");
  ASSERT_EQ(getState(*f.w), "running");
  Cancel(*f.m, "w1");
  EXPECT_TRUE(f.logHas("self-started turn: asked the engine to interrupt; closing the process if it has not stopped "
                       "within 150ms"));
  // Drops the frames from the start and the stop, so the sequence below covers the ending alone.
  f.frames.clear();
  f.engine().setIdleActive(false);
  executor::Result r;
  r.SelfInitiated = true;
  idleTurnDone(*f.m, "claude", "w1", r);
  EXPECT_TRUE(f.logHas("self-started turn stopped"));
  EXPECT_TRUE(f.logHas("after stop was tapped (engine interrupt)"));
  EXPECT_EQ(turnEnd(*f.w), "cancelled");
  EXPECT_TRUE(f.pinned("⏹ 已取消"));
  // No selfTurnDone frame: a turn the user stopped is recorded in the history but not announced as
  // finished work.
  EXPECT_EQ(f.frames.types(), (std::vector<std::string>{"history", "windowState"}));
  EXPECT_EQ(getState(*f.w), "idle");
}

TEST(StopIdle, ProcessClosedWhenItDoesNotStop) {
  Fixture f;
  f.engine().obeys = false;
  f.engine().setIdleActive(true);
  IdleTurnStart(*f.m, "w1");
  f.frames.clear();
  Cancel(*f.m, "w1");
  ASSERT_TRUE(waitUntil([&] { return !f.engine().closed().empty(); }));
  // A separate wait, because the process is closed before the window's new state has necessarily
  // reached the subscriber.
  ASSERT_TRUE(waitUntil([&] { return f.frames.count("windowState") == 1; }));
  EXPECT_TRUE(f.logHas("self-started turn: interrupt had no effect after 150ms, closing the process"));
  EXPECT_TRUE(f.logHas("after stop was tapped (process closed)"));
  EXPECT_EQ(turnEnd(*f.w), "cancelled");
  EXPECT_TRUE(f.pinned("⏹ 已取消"));
  EXPECT_EQ(getState(*f.w), "idle");
}

TEST(StopIdle, EngineWithoutInterruptClosesAtOnce) {
  Fixture f;
  f.engine().interruptible = false;
  f.engine().setIdleActive(true);
  IdleTurnStart(*f.m, "w1");
  Cancel(*f.m, "w1");
  // Checked without waiting: when the interrupt is refused there is no grace period, and the close
  // happens inside Cancel.
  EXPECT_EQ(f.engine().closed(), (std::vector<std::string>{"w1"}));
  EXPECT_EQ(turnEnd(*f.w), "cancelled");
}

// --- follow-ups ---

TEST(FollowUp, ReadMidTurnEntersTheTranscriptInOrder) {
  Fixture f;
  f.send("go", "c0");
  f.engine().waitStarted(1);
  // The engine's first output goes through the batcher; the follow-up is read after it.
  auto hasWorking = [&] {
    for (const auto& e : history(*f.w))
      if (e.kind == "output" && e.text == "working") return true;
    return false;
  };
  // It is in the buffer before the batcher has broadcast it; both must have happened before
  // the frames are counted.
  auto passed = [&] { return hasWorking() && f.frames.count("output") > 0; };
  for (int i = 0; i < 1000 && !passed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(passed());
  f.send("more", "c1", true);
  ASSERT_EQ(f.w->info().followUps.size(), 1u);
  EXPECT_EQ(f.w->info().followUps[0].state, "sent");
  FollowUpState(*f.m, "w1", "c1", "queued");
  EXPECT_EQ(f.w->info().followUps[0].state, "queued");
  // Old frames must be gone before the "started" report, as the next check compares the full
  // sequence; a late output frame would spoil it, hence the wait above.
  f.frames.clear();
  FollowUpState(*f.m, "w1", "c1", "started");
  EXPECT_EQ(f.frames.types(), (std::vector<std::string>{"followUp", "windowState"}));
  auto fu = f.frames.of("followUp")[0];
  EXPECT_EQ(fu.cmdId, "c1");
  EXPECT_EQ(fu.data, "more");
  EXPECT_FALSE(fu.uid.empty());
  EXPECT_TRUE(f.w->info().followUps.empty());
  EXPECT_TRUE(f.logHas("[cmd] FOLLOW-UP-READ window=w1 cmdID=\"c1\""));
  f.engine().finish();
  f.waitIdle();
  std::vector<std::string> order;
  for (const auto& e : history(*f.w)) order.push_back(e.kind + ":" + e.text);
  // At least three, not exactly three: the end of the turn adds its own entries after these.
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[0], "command:go");
  EXPECT_EQ(order[1], "output:working");
  EXPECT_EQ(order[2], "command:more");
  auto ledger = base::read_file(msgLogPath(f.m->storePath, "w1")).value_or("");
  // The uid sent to clients is also the one stored in the window's message log on disk, so the two
  // can be matched.
  EXPECT_NE(ledger.find(fu.uid), std::string::npos);
}

TEST(FollowUp, LostOneIsRequeuedAndRunsNext) {
  Fixture f;
  f.send("go", "c0");
  f.engine().waitStarted(1);
  f.send("later", "c1", true);
  // Nobody withdrew this one, so losing it returns the text to the queue, and it runs as a turn of
  // its own once the current one ends.
  FollowUpState(*f.m, "w1", "c1", "lost");
  EXPECT_TRUE(f.logHas("FOLLOW-UP-REQUEUED window=w1 cmdID=\"c1\""));
  EXPECT_EQ(f.w->info().pending, (std::vector<std::string>{"later"}));
  f.engine().finish();
  // The second finish must wait for the second turn, since an earlier call could merge with the
  // first and leave that turn blocked.
  f.engine().waitStarted(2);
  f.engine().finish();
  ASSERT_TRUE(waitUntil([&] { return f.frames.count("turnDone") == 2; }));
}

// Drives the engine's reports directly, without a running turn, to check what each one does to a
// follow-up in a given state.
TEST(FollowUp, EngineReports) {
  Fixture f;
  // 250 characters, longer than the error entry quotes: the text below keeps the first 200 and
  // ends in an ellipsis.
  addFollowUp(*f.w, "a", std::string(250, 'x'), "p");
  addFollowUp(*f.w, "b", "bee", "p");
  addFollowUp(*f.w, "c", "sea", "p");
  setFollowUpState(*f.w, "c", "cancelling");
  FollowUpState(*f.m, "w1", "c", "queued");
  EXPECT_EQ(followUpState(*f.w, "c"), "cancelling") << "a queued report leaves a withdrawal alone";
  FollowUpState(*f.m, "w1", "a", "refused");
  auto h = history(*f.w);
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(h.back().kind, "error");
  EXPECT_EQ(h.back().text, "⚠️ 这条追问 Claude 没有接收:" + std::string(200, 'x') + "…");
  EXPECT_TRUE(f.logHas("[cmd] FOLLOW-UP-REFUSED window=w1 cmdID=\"a\""));
  FollowUpState(*f.m, "w1", "b", "cancelled");
  EXPECT_TRUE(f.logHas("[cmd] FOLLOW-UP-CANCELLED window=w1 cmdID=\"b\""));
  // "c" was still "cancelling", so losing it drops the text; from "sent" or "queued" it would have
  // been put back in the queue.
  FollowUpState(*f.m, "w1", "c", "lost");
  EXPECT_TRUE(f.logHas("withdrawn; the turn ended before the engine confirmed, dropping it"));
  EXPECT_TRUE(f.w->info().pending.empty());
  EXPECT_TRUE(f.w->info().followUps.empty());
  f.frames.clear();
  // Reports for an unknown follow-up or window are ignored without sending a frame.
  FollowUpState(*f.m, "w1", "zz", "started");
  FollowUpState(*f.m, "w1", "zz", "lost");
  FollowUpState(*f.m, "nope", "a", "queued");
  EXPECT_TRUE(f.frames.types().empty());
}

TEST(FollowUp, Withdrawal) {
  Fixture f;
  CancelFollowUp(*f.m, f.reply, "nope", "a");
  addFollowUp(*f.w, "a", "ay", "p");
  CancelFollowUp(*f.m, f.reply, "w1", "gone");
  ASSERT_EQ(f.replies.size(), 2u);
  EXPECT_EQ(f.replies[0].MsgKey, "窗口不存在");
  EXPECT_EQ(f.replies[1].MsgKey, "这条 Claude 已经读到了,撤不回");
  f.frames.clear();
  // The second request finds the follow-up already "cancelling" and does nothing, so one engine
  // call and one windowState frame come out of two taps.
  CancelFollowUp(*f.m, f.reply, "w1", "a");
  CancelFollowUp(*f.m, f.reply, "w1", "a");
  EXPECT_EQ(followUpState(*f.w, "a"), "cancelling");
  EXPECT_EQ(f.engine().calls(), (std::vector<std::string>{"cancel a"}));
  EXPECT_EQ(f.frames.count("windowState"), 1u);
  SendFollowUpNow(*f.m, f.reply, "w1", "a");
  EXPECT_EQ(f.engine().calls().size(), 1u) << "a follow-up being withdrawn is not sent";
  FollowUpState(*f.m, "w1", "a", "cancelled");
  EXPECT_TRUE(f.w->info().followUps.empty());

  // An engine that cannot be asked: the follow-up goes at once.
  addFollowUp(*f.w, "b", "bee", "p");
  f.engine().fuOk = false;
  CancelFollowUp(*f.m, f.reply, "w1", "b");
  EXPECT_TRUE(f.w->info().followUps.empty());
  // Still the two replies from the start of the test: a failed withdrawal removes the follow-up
  // without telling the user it could not be taken back.
  EXPECT_EQ(f.replies.size(), 2u);
}

TEST(FollowUp, SendNow) {
  Fixture f;
  addFollowUp(*f.w, "a", "ay", "p");
  SendFollowUpNow(*f.m, f.reply, "w1", "a");
  // An unknown id is passed over in silence, with neither an engine call nor a reply.
  SendFollowUpNow(*f.m, f.reply, "w1", "unknown");
  EXPECT_EQ(f.engine().calls(), (std::vector<std::string>{"now a"}));
  EXPECT_TRUE(f.replies.empty());
  EXPECT_EQ(followUpState(*f.w, "a"), "sent");
  f.engine().fuOk = false;
  SendFollowUpNow(*f.m, f.reply, "w1", "a");
  ASSERT_EQ(f.replies.size(), 1u);
  EXPECT_EQ(f.replies[0].MsgKey, "现在没法立即发送,Claude 会在下一步读到它");
  // A refusal is reported to the user but leaves the follow-up where it was, so the engine can
  // still read it at its next step.
  EXPECT_EQ(followUpState(*f.w, "a"), "sent");
}

TEST(FollowUp, RefusedHandOverQueuesTheMessage) {
  Fixture f;
  f.send("go", "c0");
  f.engine().waitStarted(1);
  f.engine().fuOk = false;
  f.frames.clear();
  f.send("more", "c1", true);
  EXPECT_TRUE(f.w->info().followUps.empty());
  // No frame may have shown the message as a follow-up, even briefly, as clients would then see it
  // move from one list to the other.
  for (const auto& s : f.frames.of("windowState")) EXPECT_TRUE(s.followUps.empty());
  EXPECT_EQ(f.w->info().pending, (std::vector<std::string>{"more"}));
  f.engine().finish();
  f.engine().waitStarted(2);
  f.engine().finish();
  ASSERT_TRUE(waitUntil([&] { return f.frames.count("turnDone") == 2; }));
}

// --- self-started turns ---

TEST(IdleTurn, ShownThenReported) {
  Fixture f;
  IdleTurnStart(*f.m, "nope");
  IdleTurnStart(*f.m, "w1");
  EXPECT_EQ(getState(*f.w), "running");
  EXPECT_TRUE(isMirroring(*f.w));
  EXPECT_EQ(f.frames.types(), (std::vector<std::string>{"windowState"}));
  executor::Result r;
  r.SelfInitiated = true;
  r.InputTokens = 7;
  r.OutputTokens = 2;
  r.DurationMs = 40;
  // Runs on the test's thread, so the frames it sends can be compared at once without polling.
  idleTurnDone(*f.m, "claude", "w1", r);
  EXPECT_EQ(f.frames.types(), (std::vector<std::string>{"windowState", "history", "windowState", "selfTurnDone"}));
  auto done = f.frames.of("selfTurnDone")[0];
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(done.title, "T");
  EXPECT_EQ(done.durationMs, 40);
  ASSERT_TRUE(done.work.has_value());
  // No background task is left and the turn succeeded, so the work closes here and the report
  // travels on this same frame. selfStart is true because no user command opened the work.
  EXPECT_EQ(done.work->turns, 1);
  EXPECT_TRUE(done.work->selfStart);
  EXPECT_EQ(getState(*f.w), "idle");
  EXPECT_EQ(f.w->totals().turns, 1);
  EXPECT_TRUE(f.pinned("✅ 完成 · ⚙️ 这轮是后台任务续跑,不是在回你"));
}

TEST(IdleTurn, OwnTurnTakesOver) {
  Fixture f;
  IdleTurnStart(*f.m, "w1");
  // A user command ends the mirroring and takes over the window while the self-started turn's end
  // is still to come.
  f.send("hi");
  f.engine().waitStarted(1);
  EXPECT_FALSE(isMirroring(*f.w));
  // The own turn's first output reaches the clients through the batcher; let it pass first.
  for (int i = 0; i < 1000 && f.frames.count("output") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(f.frames.count("output"), 1u);
  f.frames.clear();
  executor::Result r;
  r.OutputTokens = 4;
  // The end of the turn that was taken over shows nothing, but it still counts towards the open
  // work: one turn now, two once the own turn finishes.
  idleTurnDone(*f.m, "claude", "w1", r);
  EXPECT_TRUE(f.frames.types().empty());
  {
    std::lock_guard l(f.w->mu);
    EXPECT_TRUE(f.w->work.open);
    EXPECT_EQ(f.w->work.turns, 1);
  }
  f.engine().finish();
  f.waitIdle();
  auto done = f.frames.of("turnDone");
  ASSERT_EQ(done.size(), 1u);
  ASSERT_TRUE(done[0].work.has_value());
  EXPECT_EQ(done[0].work->turns, 2);
}

TEST(IdleTurn, QuotaHitAndErrors) {
  Fixture f;
  // Stands in for the quota check: a message containing "limit" counts as a quota hit. The hook is
  // global and the fixture's destructor does not clear it, so the test does so itself further
  // down.
  turnHooks().quotaHitTurn = [](Manager&, Window&, const std::string&, const std::string& msg)
      -> std::optional<protocol::QuotaNotice> {
    if (msg.find("limit") == std::string::npos) return std::nullopt;
    protocol::QuotaNotice n;
    n.hit = true;
    return n;
  };
  executor::Result r;
  r.IsError = true;
  r.Summary = "usage limit reached";
  IdleTurnStart(*f.m, "w1");
  idleTurnDone(*f.m, "claude-2", "w1", r);
  EXPECT_EQ(turnEnd(*f.w), "error");
  EXPECT_TRUE(f.pinned("❌ usage limit reached"));
  auto done = f.frames.of("selfTurnDone");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_FALSE(done[0].ok);
  EXPECT_FALSE(done[0].work.has_value());
  EXPECT_EQ(f.w->totals().turns, 0) << "a quota-hit turn is not counted";

  // The same from a folder that names no Claude account: an ordinary error.
  IdleTurnStart(*f.m, "w1");
  // The folder matches no account, so the quota check does not apply although the message is the
  // same. The turn is then counted, and the total goes from 0 to 1.
  IdleTurnDoneOn(*f.m, "/nowhere", "w1", r);
  ASSERT_FALSE(f.w->pins.empty());
  EXPECT_EQ(f.w->pins.back().ev.text, "❌ usage limit reached");
  EXPECT_FALSE(f.w->pins.back().ev.quota.has_value());
  EXPECT_EQ(f.w->totals().turns, 1);
  turnHooks().quotaHitTurn = nullptr;
  EXPECT_EQ(accountIDForDir(*f.m, ""), "claude");
}

TEST(IdleTurn, BackgroundTasksKeepTheWorkOpen) {
  Fixture f;
  // One running task is enough to withhold the work report. The turn still gets its own
  // selfTurnDone frame, which carries the number of tasks left instead.
  BgTasksChanged(*f.m, "w1", {task("t1")});
  IdleTurnStart(*f.m, "w1");
  executor::Result r;
  idleTurnDone(*f.m, "claude", "w1", r);
  auto done = f.frames.of("selfTurnDone");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_FALSE(done[0].work.has_value());
  EXPECT_EQ(done[0].bgTasks, 1);
  std::lock_guard l(f.w->mu);
  EXPECT_TRUE(f.w->work.open);
}

// --- the work-done report ---

TEST(Work, TurnTotals) {
  ManualClock clock;
  Window w("w", "/tmp", "");
  executor::Result r;
  r.InputTokens = 10;
  r.OutputTokens = 3;
  r.DurationMs = 1234;
  beginWork(w, false);
  clock.advance(5s);
  // The second argument is the number of background tasks still running; a work can close with a
  // report only at 0. Five seconds passed on the clock, yet the single turn reports the engine's
  // 1234 ms.
  auto t = endWorkTurn(w, 0, true, r);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->turns, 1);
  EXPECT_EQ(t->ms, 1234) << "one turn reports the engine's duration";
  EXPECT_TRUE(t->id.starts_with("w|"));

  beginWork(w, false);
  EXPECT_FALSE(endWorkTurn(w, 0, false, r)) << "a failed turn reports nothing";
  EXPECT_FALSE(w.work.open);

  beginWork(w, false);
  EXPECT_FALSE(endWorkTurn(w, 2, true, r)) << "background tasks keep it open";
  clock.advance(20s);
  beginWork(w, true);
  EXPECT_FALSE(w.work.selfStart) << "an open work keeps how it began";
  t = endWorkTurn(w, 0, true, r);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->turns, 2);
  EXPECT_EQ(t->ms, 20000) << "a longer work reports the wall time";
  // 10 input tokens from each of the two turns.
  EXPECT_EQ(t->in, 20);

  // A turn that ended without a begin starts its work its duration ago.
  r.SelfInitiated = true;
  // Just 1 s has passed since the last work closed, yet 1234 ms is reported, so the start is
  // worked out from the turn's duration and not from the clock's last event.
  clock.advance(1s);
  t = endWorkTurn(w, 0, true, r);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->selfStart);
  EXPECT_EQ(t->ms, 1234);
}

TEST(Work, QuietRecheckReportsOnce) {
  Fixture f;
  beginWork(*f.w, false);
  executor::Result r;
  r.InputTokens = 5;
  r.OutputTokens = 1;
  // Leaves the work open with one task running. Its end, reported next as an empty list, schedules
  // the recheck that runs 100 ms later.
  EXPECT_FALSE(endWorkTurn(*f.w, 1, true, r));
  BgTasksChanged(*f.m, "w1", {});
  scheduleWorkCheck(*f.m, f.w);  // a second check with the same generation
  ASSERT_TRUE(waitUntil([&] { return f.frames.count("selfTurnDone") == 1; }));
  // Waits for the second check too. It finds the work already closed by the first, logs that and
  // sends nothing, so the count below is final.
  f.m.reset();
  EXPECT_EQ(f.frames.count("selfTurnDone"), 1u);
  auto types = f.frames.types();
  ASSERT_GE(types.size(), 4u);
  // Compares the last three frames alone, since the change of the task list has sent at least one
  // frame before them.
  EXPECT_EQ(std::vector<std::string>(types.end() - 3, types.end()),
            (std::vector<std::string>{"history", "windowState", "selfTurnDone"}));
  auto done = f.frames.of("selfTurnDone")[0];
  ASSERT_TRUE(done.work.has_value());
  EXPECT_EQ(done.work->turns, 1);
  EXPECT_EQ(done.bgTasks, 0);
  EXPECT_TRUE(f.pinned("✅ 完成"));
  EXPECT_TRUE(f.logHas("reporting done (1 turns)"));
  EXPECT_TRUE(f.logHas("recheck found nothing to report (work still open=false"));
}

TEST(Work, OneReportForAnOwnTurnAndTheSelfStartedTurnsAfterIt) {
  Fixture f;
  BgTasksChanged(*f.m, "w1", {task("t1")});
  f.send("build it");
  f.engine().waitStarted(1);
  f.engine().finish();
  f.waitIdle();
  auto own = f.frames.of("turnDone");
  ASSERT_EQ(own.size(), 1u);
  EXPECT_FALSE(own[0].work.has_value()) << "a background task keeps the work open";
  IdleTurnStart(*f.m, "w1");
  executor::Result r;
  r.SelfInitiated = true;
  r.OutputTokens = 2;
  idleTurnDone(*f.m, "claude", "w1", r);
  EXPECT_FALSE(f.frames.of("selfTurnDone").back().work.has_value());
  BgTasksChanged(*f.m, "w1", {});
  ASSERT_TRUE(waitUntil([&] { return f.frames.count("selfTurnDone") == 2; }));
  auto report = f.frames.of("selfTurnDone").back();
  ASSERT_TRUE(report.work.has_value());
  EXPECT_EQ(report.work->turns, 2);
  // 3 output tokens from the own turn plus 2 from the self-started one. selfStart stays false
  // because the user's command opened the work.
  EXPECT_EQ(report.work->out, 5);
  EXPECT_FALSE(report.work->selfStart);
  EXPECT_TRUE(f.pinned("✅ 完成"));
  f.m.reset();
  EXPECT_EQ(f.frames.count("selfTurnDone"), 2u) << "reported once";
}

TEST(Work, RecheckStandsBack) {
  {
    Fixture f;  // a new turn in between voids the check
    beginWork(*f.w, false);
    BgTasksChanged(*f.m, "w1", {});
    // Comes before the 100 ms check has run, so the check sees that a new turn has begun since it
    // was scheduled and gives way to that turn's own end.
    beginWork(*f.w, false);
    f.m.reset();
    EXPECT_EQ(f.frames.count("selfTurnDone"), 0u);
    EXPECT_TRUE(f.logHas("new turn since=true"));
  }
  {
    Fixture f;  // the engine says it is still busy
    // Set before the task change, so the scheduled recheck already gets this answer from
    // SessionIdle.
    f.engine().idle = {false, true};
    beginWork(*f.w, false);
    BgTasksChanged(*f.m, "w1", {});
    f.m.reset();
    EXPECT_EQ(f.frames.count("selfTurnDone"), 0u);
    EXPECT_TRUE(f.logHas("the engine says it is still running"));
  }
  {
    Fixture f;  // no open work
    BgTasksChanged(*f.m, "w1", {});
    EXPECT_TRUE(f.logHas("no work is open — nothing to recheck"));
  }
}

}  // namespace
}  // namespace zvt::window
