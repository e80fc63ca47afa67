// Read cursors in cursors.json and the keep-awake measurement and switch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "server/window/core/cursorstore.hpp"
#include "server/keepawake/window/demand.hpp"
#include "server/window/core/manager.hpp"
#include "server/window/core/testutil.hpp"

namespace zvt::window {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;
using ::testing::HasSubstr;

const char kWindows[] = R"([{"id":"w1","dir":"/tmp","title":"A"},{"id":"w2","dir":"/tmp","title":"B"}])";

// Rewrites windows.json but leaves cursors.json and config.json alone, so a second call on the
// same folder acts as a restart with the saved state.
std::unique_ptr<Manager> managerIn(const TempDir& dir, ManagerOptions o = {}) {
  testutil::writeText(dir.file("windows.json"), kWindows);
  return NewManager(nullptr, "", dir.path(), dir.file("windows.json"), base::Context::Background(), std::move(o));
}

TEST(Cursors, RestoredWithoutBadEntries) {
  TempDir dir;
  // Mixes two good entries, phone/w1 and tab/w2, with ones to be dropped: a zero, a negative
  // number, an empty window id, an empty client and a client key of 129 characters.
  testutil::writeText(dir.file("cursors.json"),
                      R"({"phone":{"w1":7,"w2":0,"w3":-4,"":9},"":{"w1":3},")" + std::string(129, 'c') +
                          R"(":{"w1":5},"tab":{"w2":2}})");
  auto m = managerIn(dir);
  EXPECT_EQ(m->Cursor("phone", "w1"), 7);
  EXPECT_EQ(m->Cursor("phone", "w2"), 0);
  EXPECT_EQ(m->Cursor("", "w1"), 0);
  EXPECT_EQ(m->Cursor(std::string(129, 'c'), "w1"), 0);
  EXPECT_EQ(m->Cursor("tab", "w2"), 2);
  // Dropping bad entries does not count as a change, so a restore alone causes no write.
  EXPECT_FALSE(m->cursorsDirty());

  // A damaged file starts empty; the next acknowledgement replaces it.
  testutil::writeText(dir.file("cursors.json"), "{not json");
  auto damaged = managerIn(dir);
  EXPECT_EQ(damaged->Cursor("phone", "w1"), 0);
  damaged->Ack("phone", "w2", 4);
  FlushCursors(*damaged);
  EXPECT_EQ(base::read_file(dir.file("cursors.json")).value_or(""), R"({"phone":{"w2":4}})");
}

TEST(Cursors, SavedOnlyWhenRisenCompactPrivateAndForExistingWindows) {
  TempDir dir;
  auto m = managerIn(dir);
  FlushCursors(*m);
  EXPECT_FALSE(std::filesystem::exists(dir.file("cursors.json")));  // nothing acknowledged

  m->Ack("phone", "w1", 5);
  m->Ack("phone", "w1", 3);  // never lowers
  m->Ack("phone", "gone", 9);
  m->Ack(std::string(129, 'x'), "w1", 9);  // too long to be a key
  // Zero does not rise above the 0 that a missing cursor already answers, so no entry for tab is
  // created.
  m->Ack("tab", "w2", 0);
  FlushCursors(*m);
  EXPECT_EQ(base::read_file(dir.file("cursors.json")).value_or(""), R"({"phone":{"w1":5}})");
  EXPECT_EQ(testutil::fileMode(dir.file("cursors.json")), 0600);

  // A failed write stays dirty and is tried again.
  std::filesystem::remove(dir.file("cursors.json"));
  // A folder that is not empty at the file's path cannot be replaced by a file, so the flush
  // fails, even for root.
  std::filesystem::create_directories(dir.file("cursors.json") + "/in-the-way");
  m->Ack("phone", "w2", 2);
  FlushCursors(*m);
  EXPECT_TRUE(m->cursorsDirty());
  std::filesystem::remove_all(dir.file("cursors.json"));
  // No new acknowledgement is needed: the cursors are still marked as changed. The result also
  // contains w1, whose saved file was removed, because the full set is written from memory.
  FlushCursors(*m);
  EXPECT_FALSE(m->cursorsDirty());
  EXPECT_EQ(base::read_file(dir.file("cursors.json")).value_or(""), R"({"phone":{"w1":5,"w2":2}})");
}

TEST(Cursors, TheSaverWritesOnceMoreWhenTheManagerEnds) {
  TempDir dir;
  {
    ManagerOptions o;
    // An hour is far longer than the test, so the periodic save cannot run and the file must come
    // from the one made as the manager ends.
    o.cursorSaveEvery = 1h;
    auto m = managerIn(dir, o);
    StartCursorSaver(*m);
    m->Ack("phone", "w1", 11);
  }
  EXPECT_EQ(base::read_file(dir.file("cursors.json")).value_or(""), R"({"phone":{"w1":11}})");
}

// Stands in for the system's sleep blocker: it accepts each request and records it, so tests can
// count holds and releases.
class FakeInhibitor : public keepawake::Inhibitor {
 public:
  base::Status Hold(keepawake::Demand d) override {
    std::lock_guard l(mu);
    holds.push_back(d);
    return base::Ok();
  }
  void Release() override {
    std::lock_guard l(mu);
    ++releases;
  }
  bool Supported() const override { return true; }
  std::mutex mu;
  std::vector<keepawake::Demand> holds;
  int releases = 0;
};

TEST(KeepAwake, DemandFollowsTheWindowsAndLingersAfterTheTurn) {
  TempDir dir;
  auto inh = std::make_shared<FakeInhibitor>();
  // The test and the manager's clock function share this value, so adding to it moves the
  // manager's time without waiting.
  auto now = std::make_shared<Time>(Time(1'800'000'000s));
  ManagerOptions o;
  o.inhibitor = inh;
  o.now = [now] { return *now; };
  auto m = managerIn(dir, o);
  auto w1 = m->get("w1");
  EXPECT_EQ(awakeDemand(*m), keepawake::Demand::None);
  {
    std::lock_guard l(w1->mu);
    w1->bgTasks = 2;
    w1->bgLive = true;
  }
  EXPECT_EQ(awakeDemand(*m), keepawake::Demand::AC);
  // A group at work holds the computer awake on battery too, with no window replying.
  bool groupsBusy = true;
  // The hook is global and captures a local variable by reference. It has to be cleared before
  // this test returns, or a later call would read a dead variable.
  awakeGroupsBusy() = [&](Manager&) { return groupsBusy; };
  EXPECT_EQ(awakeDemand(*m), keepawake::Demand::Always);
  groupsBusy = false;
  EXPECT_EQ(awakeDemand(*m), keepawake::Demand::AC);
  awakeGroupsBusy() = nullptr;
  {
    std::lock_guard l(m->get("w2")->mu);
    m->get("w2")->state = "running";
  }
  EXPECT_EQ(awakeDemand(*m), keepawake::Demand::Always);
  // awakeDemand only measures; the tick applies the result to the inhibitor and starts the state
  // that AwakeState reports.
  keepAwakeTick(*m);
  EXPECT_EQ(AwakeState(*m), "always");

  // The turn ends; a minute later only the background tasks keep level 1, then nothing.
  {
    std::lock_guard l(m->get("w2")->mu);
    m->get("w2")->state = "idle";
  }
  *now += 59s;
  keepAwakeTick(*m);
  EXPECT_EQ(AwakeState(*m), "always");
  *now += 1s;
  // The limit is inclusive: 59 seconds after the last tick with a running turn the level is still
  // held, and at 60 it drops to what the background tasks need.
  keepAwakeTick(*m);
  EXPECT_EQ(AwakeState(*m), "ac");
  {
    std::lock_guard l(w1->mu);
    w1->bgTasks = 0;
  }
  *now += 60s;
  keepAwakeTick(*m);
  EXPECT_EQ(AwakeState(*m), "");
  // One release in total: the step from always to ac changed the level without letting go in
  // between.
  EXPECT_EQ(inh->releases, 1);
}

TEST(KeepAwake, TheSwitchIsSavedAnsweredAndSentToEveryone) {
  TempDir dir;
  auto inh = std::make_shared<FakeInhibitor>();
  ManagerOptions o;
  o.inhibitor = inh;
  auto m = managerIn(dir, o);
  std::vector<protocol::Outbound> all, mine;
  auto sub = m->Subscribe([&](const protocol::Outbound& f) { all.push_back(f); });
  {
    std::lock_guard l(m->get("w1")->mu);
    m->get("w1")->state = "running";
  }
  keepAwakeTick(*m);
  ASSERT_EQ(AwakeState(*m), "always");

  // The caller gets its answer through the function passed in, marked with its request id.
  // Subscribers get the same kind of frame with an empty id, so they do not take it for a reply to
  // themselves.
  SetKeepAwake(*m, [&](const protocol::Outbound& f) { mine.push_back(f); }, "r1", false);
  EXPECT_EQ(AwakeState(*m), "");
  EXPECT_EQ(inh->releases, 1);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].type, "config");
  EXPECT_EQ(mine[0].reqId, "r1");
  EXPECT_EQ(mine[0].keepAwake, false);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().type, "config");
  EXPECT_EQ(all.back().reqId, "");
  EXPECT_THAT(base::read_file(dir.file("config.json")).value_or(""), HasSubstr("\"keepAwakeOff\": true"));
  keepAwakeTick(*m);
  // The single hold dates from the first tick, before the switch; w1 is still running, so without
  // the switch this tick would ask for another.
  EXPECT_EQ(inh->holds.size(), 1u);  // switched off: nothing is held
  sub.unsubscribe();

  // The saved switch holds after a restart.
  auto again = managerIn(dir, o);
  // The new manager reads the setting from config.json, and its awake part must agree, or a
  // running window would hold the computer awake despite the saved choice.
  EXPECT_FALSE(again->KeepAwakeEnabled());
  EXPECT_FALSE(again->awake->Enabled());
}

}  // namespace
}  // namespace zvt::window
