/*
 * Checks how a window that fell back to another model gets its own model back, and how the restore
 * settings are validated and shown to clients. The fixture runs a real Manager over a recording
 * engine and a hand-set clock. A typical test notes a move, shifts the clock or the window's
 * state, asks for a restore, then reads the result from the engine's calls, the broadcast notices
 * and the window's fallback state. Where work runs off the caller's task, the test polls in real
 * time instead. A restore is verified by modelAfterTurn once modelBeforeTurn has marked a turn
 * begun since.
 */
#include "server/window/fallback/restore.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "server/window/core/testutil.hpp"
#include "server/window/fallback/fallback.hpp"
#include "server/window/lifecycle/models.hpp"

namespace zvt::window {
namespace {

using testutil::TempDir;
using namespace std::chrono_literals;

// An engine with a live process per window unless told otherwise; it records what it is asked.
class FakeEngine : public Executor, public executor::ModelSetter, public executor::Closer, public executor::ModelLister {
 public:
  executor::RunResult Run(const base::Context&, const executor::Request&, const executor::OutputFunc&) override {
    return {};
  }
  base::Status SetModel(const std::string& w, const std::string& model) override {
    std::lock_guard l(mu);
    // Recorded before the outcome is chosen, so a refused or failed write shows up in the calls
    // too.
    calls.push_back("set " + w + " " + model);
    // Tested before broken: with no process the caller gets ErrNoLiveProcess, which still lets a
    // restore succeed through the window's setting, while the plain error below makes it fail.
    if (!live) return base::Fail(executor::ErrNoLiveProcess, executor::ErrNoLiveProcess.name);
    if (broken) return base::Fail(base::Error("pipe closed"));
    return base::Ok();
  }
  void AdoptModel(const std::string& w, const std::string& model) override {
    std::lock_guard l(mu);
    calls.push_back("adopt " + w + " " + model);
  }
  void Close(const std::string& w) override {
    std::lock_guard l(mu);
    calls.push_back("close " + w);
  }
  std::vector<protocol::ModelChoice> Models(const base::Context&) override {
    std::lock_guard l(mu);
    ++modelAsks;
    return models;
  }
  // Empties the record as it returns it, so a check sees just the calls made since the previous
  // taken().
  std::vector<std::string> taken() {
    std::lock_guard l(mu);
    return std::exchange(calls, {});
  }

  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<protocol::ModelChoice> models;
  int modelAsks = 0;
  bool live = true, broken = false;
};

struct Fixture {
  // Declared first so that it is destroyed last, after the Manager and windows that were given its
  // path.
  TempDir dir;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::unique_ptr<Manager> m;
  std::shared_ptr<Window> w;
  std::mutex sentMu;
  std::vector<protocol::Outbound> sent;
  Subscription sub;
  // The Manager's clock, moved by hand: pauses and ten-minute waits pass by assignment, without
  // sleeping. The start is an arbitrary fixed hour.
  Time now = Time(std::chrono::hours(500000));

  // With an engine passed in, the Manager uses that one and the fixture's own engine records
  // nothing. Auto restore is set straight on the Manager, before any move is noted.
  explicit Fixture(std::shared_ptr<Executor> exec = nullptr, bool autoOn = true) {
    installFallbackHooks();
    ManagerOptions o;
    o.now = [this] { return now; };
    m = NewManager(exec ? exec : engine, "", dir.path(), dir.file("windows.json"), base::Context::Background(), o);
    w = addWindow("w1");
    {
      base::MutexLock l(m->mu);
      m->autoRestore = autoOn;
    }
    sub = m->Subscribe([this](const protocol::Outbound& f) {
      // Broadcasts can come from detached work as well as from the test's thread, so the list is
      // guarded and frames are copied in.
      std::lock_guard l(sentMu);
      sent.push_back(f);
    });
  }
  ~Fixture() {
    if (sub.unsubscribe) sub.unsubscribe();
    // A broadcast already under way may still call the subscriber, and detached work (the
    // restore check) may still broadcast: the Manager waits for that work as it goes, so it
    // goes before what the subscriber writes to.
    m.reset();
  }
  std::shared_ptr<Window> addWindow(const std::string& id) {
    auto win = std::make_shared<Window>(id, dir.path(), "");
    {
      base::MutexLock l(win->mu);
      win->model = "claude-opus-4-1";
    }
    // The window's lock is already released here, so the two mutexes are not held together. The
    // map and the order list must both get the id.
    base::MutexLock l(m->mu);
    m->windows[id] = win;
    m->order.push_back(id);
    return win;
  }
  // Notes a fallback from the window's own model on w. Give each move its own uuid; a test with a
  // second window calls noteFallback itself.
  void move(const std::string& uuid, Time at) {
    noteFallback(*m, *w, {.UUID = uuid, .From = "claude-opus-4-1", .To = "claude-sonnet-4-5", .Category = "cyber", .At = at});
  }
  std::vector<protocol::Outbound> of(const std::string& type) {
    std::lock_guard l(sentMu);
    std::vector<protocol::Outbound> out;
    for (const auto& f : sent)
      if (f.type == type) out.push_back(f);
    return out;
  }
  // Gives a default notice when none was sent, so a missing one fails the comparison instead of
  // crashing. A modelNotice without modelFallback would be undefined behaviour here.
  protocol::ModelFallback lastNotice() {
    auto n = of("modelNotice");
    return n.empty() ? protocol::ModelFallback{} : *n.back().modelFallback;
  }
  bool active() {
    base::MutexLock l(w->mu);
    return w->fb.active;
  }
  void setState(const std::string& s) {
    base::MutexLock l(w->mu);
    w->state = s;
  }
};

// Milliseconds since the epoch, the unit used in notice ids and in the pausedUntilMs and
// restoreAtMs fields.
int64_t ms(Time t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(); }

TEST(ModelRestore, QuickReturnsAfterRestoresPauseAndALongTurnIsRestoredAfterTenMinutes) {
  Fixture f;
  const Time t0 = f.now;
  // The schedule: restored at 0, back at 5 minutes (first strike), restored at once, back at 10
  // minutes (second strike), which pauses automatic restores until 70 minutes.
  f.move("a", t0);
  ASSERT_TRUE(tryRestore(*f.m, *f.w, true, false));
  EXPECT_EQ(f.lastNotice().state, "restored");
  // The clock has not moved since the move was noted, so t0 is the time of both the move and the
  // restore.
  EXPECT_EQ(f.lastNotice().id, "fb|restored|" + std::to_string(ms(t0)));
  f.now = t0 + 5min;
  f.move("b", f.now);  // strike one
  ASSERT_TRUE(tryRestore(*f.m, *f.w, true, false));
  f.now += 5min;
  f.move("c", f.now);  // strike two: paused
  auto paused = f.lastNotice();
  EXPECT_EQ(paused.state, "paused");
  EXPECT_EQ(paused.pausedUntilMs, ms(f.now + 1h));
  EXPECT_FALSE(tryRestore(*f.m, *f.w, true, false)) << "paused";
  // The pause binds the periodic check as well as the turn's end, even though the window is idle.
  modelRestoreTick(*f.m);
  EXPECT_TRUE(f.active());
  // A manual request ends the pause and restores.
  EXPECT_TRUE(tryRestore(*f.m, *f.w, true, true));
  EXPECT_FALSE(f.active());

  // Much later, in a running turn: not before the move is ten minutes old.
  f.now += 2h;
  // The last restore is two hours old, so this move is no strike and gets a restore time within
  // the running turn.
  f.setState("running");
  f.move("d", f.now);
  EXPECT_EQ(f.lastNotice().restoreAtMs, ms(f.now + 10min));
  f.now += 9min;
  modelRestoreTick(*f.m);
  EXPECT_TRUE(f.active());
  // Exactly ten minutes old now: the limit itself already counts as due, where nine minutes did
  // not.
  f.now += 1min;
  // Drops the calls of the earlier restores, so the check below sees this restore alone.
  f.engine->taken();
  modelRestoreTick(*f.m);
  EXPECT_FALSE(f.active());
  EXPECT_EQ(f.engine->taken(), std::vector<std::string>{"set w1 claude-opus-4-1"});
}

TEST(ModelRestore, AStrikeInARunningTurnWaitsForItsEnd) {
  Fixture f;
  f.move("a", f.now);
  ASSERT_TRUE(tryRestore(*f.m, *f.w, true, false));
  f.setState("running");
  f.now += 1min;
  f.move("b", f.now);
  // Well past the ten minutes that free an ordinary move in a running turn. A move one minute
  // after a restore is a strike, and that takes the mid-turn restore away without yet causing a
  // pause.
  f.now += 30min;
  modelRestoreTick(*f.m);
  EXPECT_TRUE(f.active());
  f.setState("idle");
  modelRestoreTick(*f.m);  // an idle window counts as at its turn's end
  EXPECT_FALSE(f.active());
}

TEST(ModelRestore, OffWaitsForTheUserWhoRestoresAnyTime) {
  Fixture f(nullptr, false);
  f.move("a", f.now);
  EXPECT_FALSE(tryRestore(*f.m, *f.w, true, false));
  modelRestoreTick(*f.m);
  EXPECT_TRUE(f.active());
  // The user's request needs neither the setting nor a turn's end; the reply is ignored because
  // the result arrives as a broadcast notice.
  RestoreModel(*f.m, [](const protocol::Outbound&) {}, "w1");
  EXPECT_FALSE(f.active());
  EXPECT_EQ(f.lastNotice().state, "restored");

  std::vector<protocol::Outbound> replies;
  // An unknown window is answered with an error carrying the id that was asked for, so the client
  // can match it.
  RestoreModel(*f.m, [&](const protocol::Outbound& o) { replies.push_back(o); }, "nope");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].type, "error");
  EXPECT_EQ(replies[0].windowId, "nope");
  EXPECT_EQ(replies[0].MsgKey, "窗口不存在");
}

TEST(ModelRestore, TheWayTheModelGoesBack) {
  struct Case {
    const char* name;
    bool live, broken;
    std::string target;  // the window's restore target
    std::vector<std::string> calls;
    bool restored, verify;
    std::string model;  // the window's setting afterwards
  };
  // With a target, a live process is first written and then told to adopt it; with no process the
  // setting alone changes and there is nothing to verify. A failed write leaves the move active
  // and the setting as it was. The last case already runs on its target, so nothing is set and
  // nothing needs verifying.
  const Case cases[] = {
      {"live process", true, false, "", {"set w1 claude-opus-4-1"}, true, true, "claude-opus-4-1"},
      {"no process", false, false, "", {"set w1 claude-opus-4-1"}, true, false, "claude-opus-4-1"},
      {"write failed", true, true, "", {"set w1 claude-opus-4-1"}, false, false, "claude-opus-4-1"},
      {"target, live", true, false, "claude-opus-4-5", {"set w1 claude-opus-4-5", "adopt w1 claude-opus-4-5"}, true,
       true, "claude-opus-4-5"},
      {"target, no process", false, false, "claude-opus-4-5", {"set w1 claude-opus-4-5"}, true, false,
       "claude-opus-4-5"},
      {"already on the target", true, false, "claude-sonnet-4-5", {"adopt w1 claude-sonnet-4-5"}, true, false,
       "claude-sonnet-4-5"},
  };
  for (const auto& c : cases) {
    // A new fixture per case keeps strikes and the Manager-wide mark against writing from leaking
    // into the next.
    Fixture f;
    f.engine->live = c.live;
    f.engine->broken = c.broken;
    {
      base::MutexLock l(f.m->mu);
      if (!c.target.empty()) f.m->restoreTarget["claude"] = c.target;
    }
    f.move("a", f.now);
    {
      base::MutexLock l(f.w->mu);
      // The model the process is on after the move. The last case's target equals it, which is
      // what spares the write; a successful restore clears it.
      f.w->actualModel = "claude-sonnet-4-5";
    }
    EXPECT_EQ(tryRestore(*f.m, *f.w, true, false), c.restored) << c.name;
    EXPECT_EQ(f.engine->taken(), c.calls) << c.name;
    base::MutexLock l(f.w->mu);
    EXPECT_EQ(f.w->fb.active, !c.restored) << c.name;
    EXPECT_EQ(f.w->fb.verify, c.verify) << c.name;
    EXPECT_EQ(f.w->model, c.model) << c.name;
    EXPECT_EQ(f.w->actualModel.empty(), c.restored) << c.name;
  }
}

TEST(ModelRestore, ASetModelThatDidNotTakeClosesTheProcessFromThenOn) {
  Fixture f;
  // Fixes the language, since the notice text is compared word for word below.
  f.w->setLocale("zh-CN");
  f.move("a", f.now);
  ASSERT_TRUE(tryRestore(*f.m, *f.w, true, false));
  EXPECT_EQ(f.engine->taken(), std::vector<std::string>{"set w1 claude-opus-4-1"});
  // Marks a turn begun after the restore; without it the report below would not be judged.
  modelBeforeTurn(*f.m, *f.w);
  // The engine still answers with the model it fell back to, and no new move was written.
  modelAfterTurn(*f.m, *f.w, "claude-sonnet-4-5[1m]");
  EXPECT_TRUE(fbNoSetModel(*f.m));
  EXPECT_EQ(f.engine->taken(), std::vector<std::string>{"close w1"});
  EXPECT_FALSE(f.active());
  EXPECT_EQ(f.of("modelNotice").back().message, "↩️ 已切回 Opus 4.1。");

  // Another window's later move goes back by a restart as well.
  auto w2 = f.addWindow("w2");
  // This window never had a write fail, yet its process is closed at once, because the mark
  // belongs to the Manager and not to the window.
  noteFallback(*f.m, *w2, {.UUID = "b", .From = "claude-opus-4-1", .To = "claude-sonnet-4-5", .Category = "", .At = f.now});
  ASSERT_TRUE(tryRestore(*f.m, *w2, true, false));
  EXPECT_EQ(f.engine->taken(), std::vector<std::string>{"close w2"});
}

TEST(ModelRestore, AVerifiedRestoreStaysRestored) {
  Fixture f;
  f.move("a", f.now);
  ASSERT_TRUE(tryRestore(*f.m, *f.w, true, false));
  // The report may still be from the turn in which the move happened, so it must not count against
  // the restore.
  modelAfterTurn(*f.m, *f.w, "claude-sonnet-4-5");  // no turn started since: nothing to verify yet
  EXPECT_FALSE(f.active());
  modelBeforeTurn(*f.m, *f.w);
  modelAfterTurn(*f.m, *f.w, "claude-opus-4-1");
  EXPECT_FALSE(f.active());
  EXPECT_FALSE(fbNoSetModel(*f.m));
  base::MutexLock l(f.w->mu);
  EXPECT_FALSE(f.w->fb.verify);
}

TEST(ModelRestore, BackgroundTasksHoldTheRestartAndAreToldOnce) {
  Fixture f;
  f.move("a", f.now);
  {
    base::MutexLock l(f.w->mu);
    // Sends the restore down the closing path directly, without first playing through a write that
    // did not take.
    f.w->fb.needRestart = true;
    f.w->bgTasks = 1;
    f.w->bgLive = true;
  }
  const size_t before = f.of("modelNotice").size();
  EXPECT_FALSE(tryRestore(*f.m, *f.w, false, false)) << "a running turn is not cut short";
  EXPECT_FALSE(tryRestore(*f.m, *f.w, true, false));
  EXPECT_FALSE(tryRestore(*f.m, *f.w, true, false));
  auto notices = f.of("modelNotice");
  // Three refusals, one notice: repeated attempts while the tasks run must not repeat the message.
  ASSERT_EQ(notices.size(), before + 1);
  EXPECT_EQ(notices.back().modelFallback->state, "failed");
  EXPECT_TRUE(notices.back().modelFallback->id.starts_with("fb|failed|"));
  EXPECT_TRUE(f.engine->taken().empty());
  {
    base::MutexLock l(f.w->mu);
    // bgLive stays true, so the count reaching zero is enough to let the restart go. The earlier
    // "failed" notice was not final either: the move remained active.
    f.w->bgTasks = 0;
  }
  EXPECT_TRUE(tryRestore(*f.m, *f.w, true, false));
  EXPECT_EQ(f.engine->taken(), std::vector<std::string>{"close w1"});
}

TEST(ModelRestore, SwitchingItOnChecksTheIdleWindowsOffTheCallersTask) {
  Fixture f(nullptr, false);
  f.move("a", f.now);
  std::vector<protocol::Outbound> replies;
  SetAutoRestoreModel(*f.m, [&](const protocol::Outbound& o) { replies.push_back(o); }, "r1", true);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].type, "config");
  EXPECT_EQ(replies[0].reqId, "r1");
  EXPECT_EQ(replies[0].autoRestoreModel, std::optional<bool>(true));
  EXPECT_TRUE(f.m->AutoRestoreModelEnabled());
  // The reply came before the call returned, but the windows are restored on another task, so wait
  // up to five seconds for it.
  for (int i = 0; i < 500 && f.active(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(f.active());
  EXPECT_FALSE(f.of("windows").empty());
}

TEST(RestoreSettings, TargetsAreCheckedStoredAndReachActiveMoves) {
  Fixture f;
  {
    base::MutexLock l(f.m->mu);
    f.m->engineModelsCache.emplace();
    (*f.m->engineModelsCache)["claude"] = {{.id = "claude-opus-4-5", .name = "Opus 4.5", .efforts = {"high"}},
                                           {.id = "opus", .name = "Opus", .efforts = {}}};
  }
  f.move("a", f.now);
  std::vector<protocol::Outbound> replies;
  auto reply = [&](const protocol::Outbound& o) { replies.push_back(o); };
  auto target = [&] {
    base::MutexLock l(f.m->mu);
    auto it = f.m->restoreTarget.find("claude");
    // The dash tells a missing entry from one stored as an empty string.
    return it == f.m->restoreTarget.end() ? std::string("-") : it->second;
  };

  SetAutoRestoreTarget(*f.m, reply, "r1", "codex", "gpt-5");
  // A refusal sends two frames under the same request id: the error, then the config as it still
  // stands.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].type, "error");
  EXPECT_EQ(replies[0].reqId, "r1");
  EXPECT_EQ(replies[0].MsgKey, "这个平台不能设置切回的目标");
  EXPECT_EQ(replies[1].type, "config");
  EXPECT_EQ(replies[1].reqId, "r1");

  replies.clear();
  SetAutoRestoreTarget(*f.m, reply, "r2", "claude", "claude-nope");
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].MsgKey, "「%s」不是 %s 的模型,不能设成它的切回目标");
  EXPECT_EQ(target(), "-");

  replies.clear();
  const size_t windowsBefore = f.of("windows").size();
  // Trimmed before the check. The alias is accepted as a target although the offered choices below
  // leave it out in favour of the full id.
  SetAutoRestoreTarget(*f.m, reply, "r3", "claude", " opus ");  // an alias the choices hide
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].type, "config");
  EXPECT_EQ(target(), "opus");
  ASSERT_EQ(replies[0].restoreTargets.size(), 1u);
  EXPECT_EQ(replies[0].restoreTargets[0].target, "opus");
  EXPECT_EQ(replies[0].restoreTargets[0].models,
            (std::vector<protocol::ModelChoice>{{.id = "claude-opus-4-5", .name = "Opus 4.5", .efforts = {}}}));
  EXPECT_GT(f.of("windows").size(), windowsBefore);
  {
    base::MutexLock l(f.w->mu);
    // Changing the setting also redirects a move already active, not just later ones.
    EXPECT_EQ(f.w->fb.target, "opus");
  }

  // Blank input trims to empty, which removes the entry and clears the active move's target.
  SetAutoRestoreTarget(*f.m, reply, "r4", "claude", "  ");
  EXPECT_EQ(target(), "-");
  base::MutexLock l(f.w->mu);
  EXPECT_EQ(f.w->fb.target, "");
}

TEST(RestoreSettings, ChoicesAndTheirKey) {
  using MC = protocol::ModelChoice;
  const std::vector<MC> list = {{.id = "claude-opus-4-1", .name = "Opus 4.1", .efforts = {"low"}},
                                {.id = "opus", .name = "Opus", .efforts = {}},
                                {.id = "haiku", .name = "Haiku", .efforts = {}},
                                {.id = "claude-sonnet", .name = "Sonnet", .efforts = {}},
                                {.id = "sonnet", .name = "S", .efforts = {}}};
  // A short alias is dropped when a full id covers it: opus and sonnet go, while haiku stays
  // because nothing longer stands for it. Efforts are emptied.
  EXPECT_EQ(restoreChoicesFrom(list), (std::vector<MC>{{.id = "claude-opus-4-1", .name = "Opus 4.1", .efforts = {}},
                                                       {.id = "haiku", .name = "Haiku", .efforts = {}},
                                                       {.id = "claude-sonnet", .name = "Sonnet", .efforts = {}}}));
  Fixture f;
  {
    base::MutexLock l(f.m->mu);
    f.m->engineModelsCache.emplace();
    (*f.m->engineModelsCache)["claude"] = {list[0], list[1]};
  }
  // The key has an embedded NUL, so the length must be given: 15 bytes of id, 1 NUL, 8 of name and
  // 1 newline make 25. The hidden alias adds nothing.
  EXPECT_EQ(restoreChoiceKey(*f.m), std::string("claude-opus-4-1\0Opus 4.1\n", 25));
}

TEST(RestoreSettings, AnEmptyListWarmsUpOncePerMinuteAndCodexIsPerRequest) {
  auto claude = std::make_shared<FakeEngine>();
  auto multi = std::make_shared<Multi>("claude");
  multi->Register("claude", claude, {}, "");
  Fixture f(multi);
  auto asks = [&] {
    std::lock_guard l(claude->mu);
    return claude->modelAsks;
  };
  // The engine's list is empty, so this call starts a warm-up in the background and returns its
  // row without waiting. As the answer is empty too, the list still needs warming later.
  auto rows = restoreTargets(*f.m);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].platform, "claude");
  EXPECT_EQ(rows[0].mode, "session");
  for (int i = 0; i < 500 && asks() == 0; ++i) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 50; ++i) std::this_thread::sleep_for(10ms);  // room for a second warm-up, were one started
  (void)restoreTargets(*f.m);
  for (int i = 0; i < 20; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(asks(), 1);
  // The once-a-minute limit follows the Manager's clock, so 61 seconds on that clock permit a
  // second request.
  f.now += 61s;
  (void)restoreTargets(*f.m);
  for (int i = 0; i < 500 && asks() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(asks(), 2);

  EXPECT_FALSE(hasPlatform(*f.m, "codex"));
  // An engine registered under a suffixed name still counts for its platform.
  multi->Register("codex-2", std::make_shared<FakeEngine>(), {}, "");
  EXPECT_TRUE(hasPlatform(*f.m, "codex"));
  rows = restoreTargets(*f.m);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].platform, "codex");
  EXPECT_EQ(rows[1].label, "Codex");
  EXPECT_EQ(rows[1].mode, "perRequest");
  EXPECT_TRUE(rows[1].models.empty());
}

}  // namespace
}  // namespace zvt::window
