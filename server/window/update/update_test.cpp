/*
 * Drives the automatic updater, its idle check and the client's update request without installing
 * anything. Updater feeds autoUpdater::step invented times and replaces its callbacks with fields
 * a test can change, so hours pass without sleeping and the returned word tells which branch was
 * taken. The idle and self-update tests use a real Manager on a temporary folder, and the last one
 * starts a small shell script in place of the program. The version record, in-use checks and
 * self-update paths are shared by the whole process, so the tests that set them put them back.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/file.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/update/check/updatecheck.hpp"
#include "server/window/core/window.hpp"
#include "server/window/update/autoupdate.hpp"
#include "server/window/update/selfupdate.hpp"
#include "server/window/update/updateidle.hpp"

namespace zvt::window {
namespace {

using namespace std::chrono;
using testutil::TempDir;

// In Unix seconds, so the time saved in the attempt file can be compared as a plain number.
const SysTime t0 = SysTime(seconds(1'900'000'000));

// The callbacks capture this, so the object must stay where it was built. The updater is the last
// member because cfg() reads the temporary folder, and a step may use any of the other fields.
struct Updater {
  TempDir dir;
  std::string blocked;
  // The version the recheck reports and whether it could be confirmed: {"", false} leads to
  // "unconfirmed", and another version with true leads to "changed".
  std::pair<std::string, bool> recheck{"1.3.0", true};
  bool spawnFails = false;
  int spawns = 0;
  std::vector<std::string> announced;
  testutil::LogCapture log;
  autoUpdater u{cfg()};

  // Can be called again for a second updater on the same folder, which stands for a restarted
  // process.
  AutoUpdate cfg() {
    AutoUpdate c;
    c.Channel = "installer";
    c.StateDir = dir.path();
    c.Blocked = [this](SysTime) { return blocked; };
    c.Recheck = [this] { return recheck; };
    c.Spawn = [this]() -> base::Status {
      // Counted before the failure is returned, so a failed start is counted too.
      ++spawns;
      if (spawnFails) return base::Fail(base::Error("exec format error"));
      return base::Ok();
    };
    c.Announce = [this](const std::string& v) { announced.push_back(v); };
    return c;
  }
  std::string at(seconds s, const std::string& target = "1.3.0") { return u.step(t0 + s, "v1.2.0", target); }
};

// Ticks at 0s and 30s are quiet, the one at 60s is blocked and clears the count, so 90s, 120s and
// 150s are the three quiet ticks that fire.
TEST(AutoUpdate, FiresOnTheThirdQuietTick) {
  Updater x;
  EXPECT_EQ(x.at(0s), "waiting");
  EXPECT_EQ(x.at(30s), "waiting");
  x.blocked = "a window is running";
  EXPECT_EQ(x.at(60s), "busy") << "a blocked tick restarts the count";
  x.blocked = "";
  EXPECT_EQ(x.at(90s), "waiting");
  EXPECT_EQ(x.at(120s), "waiting");
  EXPECT_EQ(x.spawns, 0);
  EXPECT_EQ(x.at(150s), "fired");
  EXPECT_EQ(x.spawns, 1);
  EXPECT_EQ(x.announced, std::vector<std::string>{"1.3.0"});
  // The same target is not started a second time while the first attempt is recent.
  EXPECT_EQ(x.at(180s), "started");
  EXPECT_EQ(x.at(seconds(hours(25)), "1.4.0"), "waiting") << "a newer target is tried at once";

  auto saved = base::read_file(x.dir.file("autoupdate.json"));
  ASSERT_TRUE(saved.has_value());
  // The time is t0 plus the 150 seconds of the firing tick. The file keeps the running version as
  // given, with its v, while the log line below drops it.
  EXPECT_EQ(*saved, R"({"target":"1.3.0","from":"v1.2.0","at":1900000150})");
  EXPECT_EQ(testutil::fileMode(x.dir.file("autoupdate.json")), 0600);
  EXPECT_NE(x.log.text().find("auto-update: 1.2.0 -> 1.3.0, nothing is in use; updating in the background (log: "),
            std::string::npos)
      << x.log.text();
}

TEST(AutoUpdate, OutcomesOfOneStep) {
  Updater x;
  // An equal, older, unparseable or empty target, or an empty running version, gives nothing to
  // do, and no quiet ticks are needed to say so.
  EXPECT_EQ(x.at(0s, "1.2.0"), "uptodate");
  EXPECT_EQ(x.at(0s, "1.1.9"), "uptodate");
  EXPECT_EQ(x.at(0s, "V9.0.0"), "uptodate");
  EXPECT_EQ(x.at(0s, ""), "uptodate");
  EXPECT_EQ(x.u.step(t0, "", "1.3.0"), "uptodate");

  // A default AutoUpdate has no channel, which turns the updater off even though 2.0.0 is newer
  // than 1.0.0.
  AutoUpdate off;
  EXPECT_EQ(autoUpdater(off).step(t0, "1.0.0", "2.0.0"), "off");

  // The busy line is written once per target, however long the wait.
  x.blocked = "a phone or browser was just in use";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(x.at(seconds(i * 30)), "busy");
  EXPECT_EQ(x.at(100s, "1.4.0"), "busy");
  const std::string text = x.log.text();
  const std::string line =
      "auto-update: 1.3.0 is out (running 1.2.0); waiting until nothing is in use - a phone or browser was just in use";
  EXPECT_NE(text.find(line), std::string::npos) << text;
  // The first and last match are the same place, so three busy ticks wrote the line once.
  EXPECT_EQ(text.find(line), text.rfind(line));
  EXPECT_NE(text.find("auto-update: 1.4.0 is out"), std::string::npos);
}

TEST(AutoUpdate, RecheckHoldsOrChangesTheTarget) {
  Updater x;
  x.recheck = {"", false};
  // Two quiet ticks, so that the next one is the third and reaches the recheck.
  x.at(0s), x.at(30s);
  EXPECT_EQ(x.at(60s), "unconfirmed");
  // This is 600s, which is 540s after the failed recheck at 60s and so still inside the hold.
  EXPECT_EQ(x.at(seconds(60 + 9 * 60)), "unconfirmed") << "held back for 10 minutes";
  x.recheck = {"1.3.1", true};
  // At 660s the 10 minutes are exactly over. The count starts from zero, so 660s and 690s wait and
  // 720s is the third tick, where the recheck now names 1.3.1.
  EXPECT_EQ(x.at(seconds(60 + 10 * 60)), "waiting") << "then a new quiet period";
  x.at(seconds(60 + 10 * 60 + 30));
  EXPECT_EQ(x.at(seconds(60 + 10 * 60 + 60)), "changed");
  EXPECT_EQ(x.spawns, 0);
  const std::string text = x.log.text();
  EXPECT_NE(text.find("auto-update: could not confirm 1.3.0 with the version service; not updating for now"),
            std::string::npos);
  EXPECT_NE(text.find(R"(auto-update: 1.3.0 is no longer the version to install (now "1.3.1"); not updating)"),
            std::string::npos);
}

TEST(AutoUpdate, BackoffAfterAFailedStartAndAcrossRestarts) {
  Updater x;
  x.spawnFails = true;
  x.at(0s), x.at(30s);
  // A failed start is saved as an attempt as well, which is what the second updater below relies
  // on.
  EXPECT_EQ(x.at(60s), "spawn-failed");
  EXPECT_NE(x.log.text().find("auto-update: could not start the update to 1.3.0: exec format error"), std::string::npos);
  EXPECT_EQ(x.at(90s), "backoff");
  // A new process reads the attempt file.
  autoUpdater again(x.cfg());
  EXPECT_EQ(again.step(t0 + hours(23), "v1.2.0", "1.3.0"), "backoff");
  EXPECT_EQ(again.step(t0 + hours(25), "v1.2.0", "1.3.0"), "waiting");
  // A broken attempt file counts as none.
  testutil::writeText(x.dir.file("autoupdate.json"), "{", 0600);
  // Just 40 seconds after the failed start, so "waiting" shows that the unreadable file, and not
  // the elapsed time, lifted the back-off.
  EXPECT_EQ(autoUpdater(x.cfg()).step(t0 + 100s, "v1.2.0", "1.3.0"), "waiting");
  // A time the clock cannot hold counts as none too, rather than overflowing the age.
  for (const char* at : {"9223372036854775807", "-9223372036854775807"}) {
    testutil::writeText(x.dir.file("autoupdate.json"), std::string(R"({"target":"1.3.0","at":)") + at + "}", 0600);
    autoUpdater far(x.cfg());
    // The record still loads, but its time is replaced by 0, so subtracting it from the current
    // time cannot overflow.
    EXPECT_EQ(far.loadAttempt().value().at, 0) << at;
    EXPECT_EQ(far.step(t0 + 100s, "v1.2.0", "1.3.0"), "waiting") << at;
  }
}

TEST(AutoUpdate, TargetFollowsTheService) {
  resetVersionRecord();
  EXPECT_EQ(autoTarget("installer"), "");
  // Fill the record through a refresh against loopback fakes is covered elsewhere; here the
  // npm rule: the registry's release waits until the service names it or a later one.
  struct Case {
    // On npm the target is the registry's version or nothing: with service 1.5.0 and registry
    // 1.4.0 it is 1.4.0, and with service 1.3.0 it is empty until the service catches up. An empty
    // channel has no target.
    const char *channel, *service, *npm, *want;
  } cases[] = {{"installer", "1.3.0", "1.4.0", "1.3.0"}, {"npm", "1.3.0", "1.4.0", ""},
               {"npm", "1.4.0", "1.4.0", "1.4.0"},      {"npm", "1.5.0", "1.4.0", "1.4.0"},
               {"npm", "1.5.0", "", ""},                 {"", "1.5.0", "1.5.0", ""}};
  for (auto& c : cases) {
    setVersionRecordForTest(c.service, c.npm);
    EXPECT_EQ(autoTarget(c.channel), c.want) << c.channel << " " << c.service << " " << c.npm;
  }
  resetVersionRecord();
}

TEST(AutoUpdate, StartLogsOnlyWithAVersion) {
  testutil::LogCapture log;
  // Without a running version neither the "on" nor the "off" line is written.
  setCurrentVersion("");
  StartAutoUpdate(base::Context::Background(), AutoUpdate{.Channel = "npm"});
  StartAutoUpdate(base::Context::Background(), AutoUpdate{.Why = "development build"});
  EXPECT_EQ(log.text(), "");
  setCurrentVersion("1.0.0");
  StartAutoUpdate(base::Context::Background(), AutoUpdate{.Why = "running from a source checkout"});
  // A context that can be cancelled, so that whatever this start leaves running is told to end
  // before the version is cleared.
  auto [ctx, cancel] = base::Context::Background().with_cancel();
  StartAutoUpdate(ctx, AutoUpdate{.Channel = "npm"});
  cancel();
  setCurrentVersion("");
  const std::string text = log.text();
  EXPECT_NE(text.find("auto-update: off (running from a source checkout)"), std::string::npos) << text;
  EXPECT_NE(text.find("auto-update: on (npm install) - checks every 1h0m0s, updates when nothing is in use"),
            std::string::npos)
      << text;
}

// Blockers are added from the lowest rank to the highest and the earlier ones stay in place, apart
// from the review, so each new reason shows that it outranks those before it.
TEST(UpdateIdle, BlockersInOrder) {
  TempDir dir;
  testutil::writeText(dir.file("windows.json"), R"([{"id":"a","dir":"/a","title":"A"}])");
  auto m = NewManager(nullptr, "", dir.path(), dir.file("windows.json"), base::Context::Background());
  auto now = system_clock::now();
  EXPECT_EQ(UpdateBlockedBy(*m, now), "");

  NoteInbound(*m, "ping");
  NoteInbound(*m, "ack");
  NoteInbound(*m, "groupHistory");
  EXPECT_EQ(UpdateBlockedBy(*m, system_clock::now()), "") << "passive requests are not use";
  NoteInbound(*m, "command");
  EXPECT_EQ(UpdateBlockedBy(*m, system_clock::now()), "a phone or browser was just in use");
  // Eleven minutes is past the ten that count as recent use.
  EXPECT_EQ(UpdateBlockedBy(*m, system_clock::now() + minutes(11)), "");

  SetUpdateBlocker(*m, [] { return std::string("remote desktop is streaming"); });
  EXPECT_EQ(UpdateBlockedBy(*m, system_clock::now()), "remote desktop is streaming");
  bool vm = true;
  // The check holds a reference to the local vm and is stored for the whole process, so it has to
  // be removed before this test returns.
  SetInUseCheck(InUse::kVMCreating, [&vm] { return vm; });
  EXPECT_EQ(UpdateBlockedBy(*m, system_clock::now()), "the virtual machine is being created");
  auto w = m->get("a");
  {
    std::lock_guard l(w->mu);
    w->bgTasks = 1;
    w->bgLive = true;
  }
  EXPECT_EQ(UpdateBlockedBy(*m, now), "a background task is running");
  // The background task is still set, so the review wins by order alone.
  w->reviewEnter();
  EXPECT_EQ(UpdateBlockedBy(*m, now), "a supervisor check is running");
  w->reviewLeave();
  {
    std::lock_guard l(w->mu);
    w->state = "running";
  }
  EXPECT_EQ(UpdateBlockedBy(*m, now), "a window is running");
  SetInUseCheck(InUse::kVMCreating, nullptr);
}

using Env = testutil::ScopedEnv;

// Collects the frames sent through a ReplyFn. The function keeps a pointer to this object, which
// must outlive it.
struct Frames {
  std::mutex mu;
  std::vector<protocol::Outbound> got;
  ReplyFn fn() {
    return [this](const protocol::Outbound& f) {
      std::lock_guard l(mu);
      got.push_back(f);
    };
  }
};

TEST(SelfUpdate, ClientRequestedUpdate) {
  TempDir dir;
  auto m = NewManager(nullptr, "", dir.path(), dir.file("windows.json"), base::Context::Background());
  // The update command stand-in writes its argument and what it inherits into the log.
  const std::string exe = dir.file("zvt");
  // Echoing the argument lets the log prove both that "update" was passed and that the output was
  // redirected.
  testutil::writeText(exe, "#!/bin/sh\necho \"ran $1\"\n", 0755);
  setSelfUpdatePaths(exe, dir.path());
  {
    Env am("ZVT_APP_MANAGED", "1");
    Frames f;
    // The flag is shared by the process, so it is lowered first to show that this request raises
    // it.
    updateRequested() = false;
    UpdateServer(*m, f.fn(), "r1");
    ASSERT_EQ(f.got.size(), 1u);
    EXPECT_EQ(f.got[0].type, "toast");
    EXPECT_EQ(f.got[0].reqId, "r1");
    EXPECT_EQ(f.got[0].MsgKey, "已通知电脑上的 Orvane 检查更新,更新完会自动重连");
    EXPECT_TRUE(updateRequested());
    // spawnDetachedUpdate creates the log before it starts anything, so a missing log means it was
    // not reached.
    EXPECT_FALSE(base::read_file(selfUpdateLog()).has_value()) << "nothing is started";
  }
  Env am("ZVT_APP_MANAGED", nullptr);
  // A link planted where the log goes is not followed.
  const std::string victim = dir.file("victim");
  testutil::writeText(victim, "keep", 0644);
  // The open then fails, the client gets an error frame, and the file behind the link is neither
  // truncated nor written.
  ASSERT_EQ(::symlink(victim.c_str(), selfUpdateLog().c_str()), 0);
  Frames bad;
  UpdateServer(*m, bad.fn(), "r2");
  ASSERT_EQ(bad.got.size(), 1u);
  EXPECT_EQ(bad.got[0].type, "error");
  EXPECT_EQ(bad.got[0].MsgKey, "启动更新失败:%s(请在电脑上运行 zvt update)");
  EXPECT_EQ(base::read_file(victim).value_or(""), "keep");
  ::unlink(selfUpdateLog().c_str());

  Frames ok;
  UpdateServer(*m, ok.fn(), "r3");
  ASSERT_EQ(ok.got.size(), 1u);
  EXPECT_EQ(ok.got[0].type, "toast");
  EXPECT_EQ(ok.got[0].MsgKey, "已开始更新,完成后会自动重连;若几分钟后仍未恢复,请在电脑上运行 zvt update");
  std::string text;
  // The reply comes before the child has written anything, so the log is polled every 20 ms, for
  // about 4 seconds at most.
  for (int i = 0; i < 200 && text.empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(20));
    text = base::read_file(selfUpdateLog()).value_or("");
  }
  EXPECT_EQ(text, "ran update\n");
  EXPECT_EQ(testutil::fileMode(selfUpdateLog()), 0600);
  EXPECT_EQ(selfUpdateLog(), dir.file("zvt-selfupdate.log"));

  // With no executable known, the request ends in an error frame before any log is opened.
  setSelfUpdatePaths("", dir.path());
  Frames none;
  UpdateServer(*m, none.fn(), "r4");
  ASSERT_EQ(none.got.size(), 1u);
  EXPECT_EQ(none.got[0].MsgKey, "找不到 zvt 可执行文件,请在电脑上手动运行 zvt update");
  EXPECT_FALSE(SpawnSelfUpdate());
  setSelfUpdatePaths("", "");
}

}  // namespace
}  // namespace zvt::window
