/*
 * Covers file access and the remote-desktop rows, from the single rules up to the classes that use
 * them. The FullDiskAccess tests feed the folding, phase and text rules with tables and try the
 * probes on real files and FIFOs. The DesktopAccess tests check the mapping from the server's
 * status, once with a real server on a virtual X display. The Permissions tests run on a manual
 * loop, where time moves only when advanced, and use GatedReader to decide when a background
 * reading may finish. They therefore wait for a reading with runUntil before they look at its
 * result.
 */
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/fulldisk.hpp"
#include "app/core/manualloop.hpp"
#include "app/core/permissions.hpp"
#include "base/file.hpp"
#include "testing/run/free_port.hpp"
#include "testing/run/zvt_run.hpp"
#include "testing/xrecorder/xprocs.hpp"

namespace orvane {
namespace {

namespace fda = FullDiskAccess;
using fda::Probe;
using fda::Reading;
using fda::Status;

// One readable path outweighs everything else, then one blocked path means denied. With neither,
// or with no paths at all, nothing can be said and the status is unknown.
TEST(FullDiskAccess, StatusFoldsProbes) {
  struct Case {
    std::vector<Probe> probes;
    Status want;
  } cases[] = {
      {{Probe::missing, Probe::blocked}, Status::denied},
      {{Probe::blocked, Probe::other}, Status::denied},
      {{Probe::readable, Probe::blocked}, Status::granted},
      {{Probe::missing, Probe::readable}, Status::granted},
      {{Probe::other, Probe::readable}, Status::granted},
      {{Probe::missing, Probe::missing}, Status::unknown},
      {{Probe::other, Probe::missing}, Status::unknown},
      {{}, Status::unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(fda::status(c.probes), c.want) << c.probes.size();
}

// A dd that is still running (or a zombie) under this process.
bool ddChildLeft() {
  DIR* d = opendir("/proc");
  bool found = false;
  const std::string me = std::to_string(getpid());
  // When /proc cannot be opened the loop does not run and the answer is false.
  while (auto* e = d ? readdir(d) : nullptr) {
    const std::string stat = std::string("/proc/") + e->d_name + "/stat";
    auto text = zvt::base::read_file(stat);
    // Entries that are no process have no such file, and a process may end between the listing and
    // the read.
    if (!text) continue;
    // "pid (comm) state ppid ..."
    const std::string& s = *text;
    // The name in parentheses may itself contain a closing one, so the last is the one that ends
    // it.
    const auto close = s.rfind(')');
    if (close == std::string::npos || s.find("(dd)") == std::string::npos) continue;
    // Skips the parenthesis and the space, so `rest` begins with the state. For "123 (dd) Z 77 1",
    // `rest` is "Z 77 1", the spaces are at 1 and 4, and the two characters from position 2 are
    // the parent's id, 77.
    std::string rest = s.substr(close + 2);
    const auto sp1 = rest.find(' ');
    const auto sp2 = rest.find(' ', sp1 + 1);
    if (rest.substr(sp1 + 1, sp2 - sp1 - 1) == me) found = true;
  }
  if (d) closedir(d);
  return found;
}

TEST(FullDiskAccess, ChildCanRead) {
  zvt::testing::TempHome home;
  const std::string file = home.path() + "/one";
  ASSERT_TRUE(zvt::base::write_file_atomic(file, "x").has_value());
  // Three answers are possible: true when the child could read, false when it could not, and none
  // when it did not finish.
  EXPECT_EQ(fda::childCanRead(file), std::optional<bool>(true));
  EXPECT_EQ(fda::childCanRead(home.path() + "/nothing/here"), std::optional<bool>(false));

  // A FIFO without a writer holds dd in its open: no answer, and no dd left behind.
  const std::string fifo = home.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(fda::childCanRead(fifo), std::nullopt);
  // ddChildLeft also counts zombies, so the child must have been waited for and not merely killed.
  EXPECT_FALSE(ddChildLeft());
}

TEST(FullDiskAccess, ProbeOpensWithoutReading) {
  zvt::testing::TempHome home;
  const std::string fifo = home.path() + "/fifo";
  // Without O_NONBLOCK, opening a FIFO for reading waits for a writer, and there is none here; the
  // probe would hang the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(zvt::base::write_file_atomic(home.path() + "/f", "x").has_value());
  EXPECT_EQ(fda::probe(fifo), Probe::readable);  // opened non-blocking, never waited on
  EXPECT_EQ(fda::probe(home.path() + "/f"), Probe::readable);
  EXPECT_EQ(fda::probe(home.path() + "/none"), Probe::missing);
  // A path below a regular file does not exist either, so this error counts as missing and not as
  // blocked.
  EXPECT_EQ(fda::probe(home.path() + "/f/under"), Probe::missing);  // ENOTDIR
}

TEST(FullDiskAccess, ReadingCombinesProbesAndChildren) {
  // The second member of a Reading says that access is granted but takes effect only for a new
  // process. It comes out true when this process is blocked while a fresh child can read.
  struct Case {
    std::vector<Probe> probes;
    // What the child would say for each path, even where the case expects that it is not asked.
    std::vector<std::optional<bool>> child;  // answers for paths 0, 1
    Reading want;
    // The paths for which a child was started, in order. A readable probe settles the matter with
    // none. Otherwise only blocked paths are tried, and the first true answer ends the search:
    // with no answer for path 0 and true for path 1 the list is {0, 1}, with true for path 0 it is
    // {0}.
    std::vector<int> asked;
  } cases[] = {
      {{Probe::readable, Probe::blocked}, {true, true}, {Status::granted, false}, {}},
      {{Probe::blocked, Probe::blocked}, {std::nullopt, true}, {Status::granted, true}, {0, 1}},
      {{Probe::blocked, Probe::blocked}, {true, true}, {Status::granted, true}, {0}},
      {{Probe::missing, Probe::blocked}, {true, false}, {Status::denied, false}, {1}},
      {{Probe::blocked, Probe::missing}, {std::nullopt, true}, {Status::denied, false}, {0}},
      {{Probe::missing, Probe::other}, {true, true}, {Status::unknown, false}, {}},
  };
  const std::vector<std::string> paths{"/p0", "/p1"};
  for (const auto& c : cases) {
    std::vector<int> asked;
    // The comparison with "/p1" yields 0 or 1 and so serves as the index into both lists.
    auto r = fda::takeReading(
        paths, [&](const std::string& p) { return c.probes[p == "/p1"]; },
        [&](const std::string& p) {
          asked.push_back(p == "/p1");
          return c.child[p == "/p1"];
        });
    EXPECT_EQ(r, c.want);
    EXPECT_EQ(asked, c.asked);
  }
  // Linux gates none of the user's files: nothing to probe, nothing needed.
  EXPECT_TRUE(fda::probePaths("/home/u").empty());
  EXPECT_EQ(fda::readPlatform("/home/u"), (Reading{Status::notNeeded, false}));
}

TEST(FullDiskAccess, PhaseAndTimerRule) {
  using fda::Phase;
  // The timer reads only in the waiting phase: the settings have been opened and access is neither
  // granted nor unnecessary. An unknown status is treated like a denied one.
  struct Case {
    Reading r;
    bool opened;
    Phase phase;
    bool tick;
  } cases[] = {
      {{Status::granted, true}, false, Phase::needsRelaunch, false},
      {{Status::granted, false}, true, Phase::done, false},
      {{Status::notNeeded, false}, true, Phase::done, false},
      {{Status::denied, false}, false, Phase::intro, false},
      {{Status::denied, false}, true, Phase::waiting, true},
      {{Status::unknown, false}, false, Phase::intro, false},
      {{Status::unknown, false}, true, Phase::waiting, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fda::phaseFor(c.r, c.opened), c.phase);
    EXPECT_EQ(fda::tickReads(c.r, c.opened), c.tick);
  }
}

TEST(FullDiskAccess, BusyNote) {
  // Zero conversations give no note in either language, and a negative count is treated like zero.
  EXPECT_EQ(fda::busyNote(0, false), std::nullopt);
  EXPECT_EQ(fda::busyNote(0, true), std::nullopt);
  EXPECT_EQ(fda::busyNote(-1, false), std::nullopt);
  // English changes noun, verb and pronoun between one and several; the Chinese sentence changes
  // only the number.
  EXPECT_EQ(fda::busyNote(1, false), "1 conversation is working right now, and relaunching Orvane interrupts it. You "
                                     "can come back once it finishes.");
  EXPECT_EQ(fda::busyNote(2, false), "2 conversations are working right now, and relaunching Orvane interrupts "
                                     "them. You can come back once they finish.");
  EXPECT_EQ(fda::busyNote(1, true), "现在有 1 个对话正在跑任务,重新打开 Orvane 会中断它们。可以等它们跑完再来。");
  EXPECT_EQ(fda::busyNote(2, true), "现在有 2 个对话正在跑任务,重新打开 Orvane 会中断它们。可以等它们跑完再来。");
}

TEST(FullDiskAccess, RowAndTitleTexts) {
  using B = fda::RowText::Button;
  // A button appears only where the user can do something: open the guide while access is off or
  // unknown, or relaunch when the grant waits for a new process.
  struct Case {
    Reading r;
    const char* title;
    B button;
  } cases[] = {
      {{Status::notNeeded, false}, "No file-access permission is needed on Linux", B::none},
      {{Status::unknown, false}, "Full Disk Access", B::showGuide},
      {{Status::denied, false}, "Full Disk Access is off", B::showGuide},
      {{Status::granted, true}, "Full Disk Access is on — relaunch Orvane to finish", B::relaunch},
      {{Status::granted, false}, "Full Disk Access is on", B::none},
  };
  for (const auto& c : cases) {
    auto t = fda::rowText(c.r, false);
    EXPECT_EQ(t.title, c.title);
    EXPECT_EQ(t.button, c.button) << c.title;
  }
  // An unknown status has a neutral title, so the detail line must say that the state could not be
  // determined.
  EXPECT_EQ(fda::rowText({Status::unknown, false}, false).detail, "Can't tell whether it is on for this Mac.");
  EXPECT_EQ(fda::rowText({Status::notNeeded, false}, true).title, "Linux 上不需要文件访问授权");
  EXPECT_EQ(fda::rowText({Status::notNeeded, false}, false).detail, "");
  // The done phase is reached both by a grant and by a system that needs none, so its title has to
  // look at the reading as well.
  EXPECT_EQ(fda::phaseTitle(fda::Phase::done, {Status::notNeeded, false}, false),
            "No file-access permission is needed on Linux");
  EXPECT_EQ(fda::phaseTitle(fda::Phase::done, {Status::granted, false}, true), "完全磁盘访问权限已打开");
}

// What the server reports is what the rows show: no rule of the app's own about the session.
TEST(DesktopAccess, FollowsTheServersStatus) {
  // Builds a status record in which only the two permission words vary.
  auto status = [](std::string screen, std::string input) {
    DaemonStatus s;
    s.version = "v1";
    s.pid = 1;
    s.screenRecording = std::move(screen);
    s.accessibility = std::move(input);
    return std::optional<DaemonStatus>(s);
  };
  // The two words are mapped independently: an unknown one makes its own row notReported and
  // leaves the other alone.
  struct Case {
    std::optional<DaemonStatus> status;
    Grant screen, input;
  } cases[] = {
      {std::nullopt, Grant::serviceOff, Grant::serviceOff},
      {status("", ""), Grant::notReported, Grant::notReported},  // an older server, or no capture
      {status("granted", "granted"), Grant::granted, Grant::granted},
      {status("granted", "missing"), Grant::granted, Grant::missing},
      {status("missing", "n/a"), Grant::missing, Grant::notNeeded},
      {status("later", "granted"), Grant::notReported, Grant::granted},  // a word this app does not know
  };
  for (const auto& c : cases) {
    auto a = desktopAccessFrom(c.status);
    EXPECT_EQ(a.screenRecording.state, c.screen) << (c.status ? c.status->screenRecording : "off");
    EXPECT_EQ(a.accessibility.state, c.input) << (c.status ? c.status->accessibility : "off");
  }
}

TEST(DesktopAccess, RowTexts) {
  struct Case {
    Grant state;
    bool usable;
    const char* en;
    const char* zh;
  } cases[] = {
      {Grant::granted, true, "Allowed", "已允许"},
      {Grant::notNeeded, true, "Not needed", "不需要授权"},
      {Grant::missing, false, "Not granted — the service's log says why", "未获准,原因见服务日志"},
      {Grant::notReported, false, "Not reported by the service", "服务没有报告"},
      {Grant::serviceOff, false, "Shown once the service runs", "服务运行后显示"},
  };
  // Only granted and notNeeded are usable; the three other states include two in which nothing is
  // known, and those do not count as permission.
  for (const auto& c : cases) {
    EXPECT_EQ(grantText({c.state}, false), c.en);
    EXPECT_EQ(grantText({c.state}, true), c.zh);
    EXPECT_EQ(DesktopPermission{c.state}.usable(), c.usable) << c.en;
  }
}

// The status as the real server answers it, through the decoder the supervisor uses.
TEST(DesktopAccess, DecodesTheServersFieldsAndToleratesTheirAbsence) {
  auto with = DaemonStatus::decode(
      R"({"version":"v","pid":3,"appManaged":false,"screenRecording":"granted","accessibility":"missing"})");
  ASSERT_TRUE(with);
  EXPECT_EQ(with->screenRecording, "granted");
  EXPECT_EQ(with->accessibility, "missing");
  // Fields that are absent leave the record valid, and the rows then say notReported.
  auto without = DaemonStatus::decode(R"({"version":"v","pid":3})");
  ASSERT_TRUE(without);
  EXPECT_EQ(desktopAccessFrom(without).screenRecording.state, Grant::notReported);
  // A field of the wrong type is different from an absent one: it refuses the whole record.
  EXPECT_FALSE(DaemonStatus::decode(R"({"version":"v","pid":3,"accessibility":1})"));
}

// The real server on an X server, with and without XTEST: its status carries what its
// desktop backend found, and the rows follow it.
TEST(DesktopAccess, RealServerReportsItsDesktopReading) {
  // `xvfb` holds extra arguments for the X server. Without the XTEST extension the screen can
  // still be captured but input cannot be sent, so only the second permission is missing.
  struct Case {
    std::vector<std::string> xvfb;
    std::string screen, input;
    bool relaunch;
  } cases[] = {
      {{}, "granted", "granted", false},
      {{"-extension", "XTEST"}, "granted", "missing", true},
  };
  for (const auto& c : cases) {
    zvt::testing::Xvfb x(c.xvfb);
    // An empty display name means that the X server did not come up, and the server would then
    // report on something else.
    ASSERT_FALSE(x.display().empty());
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_SESSION_TYPE");
    zvt::testing::TempHome home;
    // A free port and no relay keep the server apart from any other running on this machine.
    auto p = zvt::testing::StartZvt(home, {"-addr", "127.0.0.1:" + zvt::testing::FreePort(), "-relay-url", "off"});
    ASSERT_TRUE(p);
    const std::string sock = home.state_dir() + "/ctl.sock";
    // The reading joins the status a moment after it first says ready.
    std::optional<DaemonStatus> st;
    // Asks every 50 ms, at most 400 times, so for about 20 s. A status that has no accessibility
    // word yet is not enough, and a server that has exited ends the wait early.
    for (int i = 0; i < 400 && !(st && !st->accessibility.empty()) && !p->try_wait(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      st = fetchStatus(sock);
    }
    ASSERT_TRUE(st) << "the server did not answer";
    EXPECT_EQ(st->screenRecording, c.screen);
    EXPECT_EQ(st->accessibility, c.input);
    testing::ManualLoop loop;
    Permissions perms(loop, [&] { return st; }, [] { return Reading{Status::notNeeded, false}; });
    perms.refresh();
    EXPECT_EQ(perms.screenRecording().state, Grant::granted);
    // One missing permission is enough for anyMissing, so the round without XTEST expects true
    // although screen recording is granted.
    EXPECT_EQ(perms.anyMissing(), c.relaunch);
    // The server is killed and waited for in each round, so the next one starts without it.
    p->kill_group(SIGKILL);
    ::kill(p->pid(), SIGKILL);
    (void)p->wait(zvt::base::Context::Background());
    ::unsetenv("DISPLAY");
  }
}

// A reader the test releases by hand, counting the readings taken.
struct GatedReader {
  // Guards `open` and is held while a reading takes `next`.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Atomic because the tests read it on the loop thread without the lock.
  std::atomic<int> taken{0};
  // What the following readings return. The tests change it only while no reading is under way.
  Reading next{Status::notNeeded, false};

  // The returned function holds `this`, so the gate must outlive every reading started with it.
  Permissions::FullDiskReader fn() {
    return [this] {
      std::unique_lock lock(mu);
      // The condition is checked before waiting, so a release that came first is not missed, and a
      // spurious wake-up does not let the reading through.
      cv.wait(lock, [&] { return open; });
      ++taken;
      return next;
    };
  }
  void release() {
    std::lock_guard lock(mu);
    // The gate stays open until hold() closes it, so later readings pass without waiting.
    open = true;
    cv.notify_all();
  }
  void hold() {
    std::lock_guard lock(mu);
    open = false;
  }
};

TEST(Permissions, RefreshAlwaysTellsAndFollowsTheServer) {
  testing::ManualLoop loop;
  // Captured by reference below, so each refresh sees what the test has put here since the last
  // one.
  std::optional<DaemonStatus> status;
  GatedReader reader;
  Permissions perms(loop, [&] { return status; }, reader.fn());
  EXPECT_EQ(perms.screenRecording().state, Grant::serviceOff);  // before the first read
  int told = 0;
  perms.observe([&] { ++told; });
  perms.refresh();
  perms.refresh();
  // Both refreshes found no status and changed nothing, yet each told the observer.
  EXPECT_EQ(told, 2);
  EXPECT_FALSE(perms.anyMissing());
  // A fresh record in place of none; refresh must pick it up without the object being built again.
  status = DaemonStatus{};
  status->version = "v";
  status->pid = 2;
  status->screenRecording = "granted";
  status->accessibility = "granted";
  perms.refresh();
  EXPECT_EQ(perms.accessibility().state, Grant::granted);
  EXPECT_FALSE(perms.anyMissing());
  status->accessibility = "missing";
  perms.refresh();
  EXPECT_EQ(perms.accessibility().state, Grant::missing);
  EXPECT_TRUE(perms.anyMissing());  // a relaunch restarts the service, which reads again
  status.reset();
  perms.refresh();
  EXPECT_FALSE(perms.anyMissing());  // no reading is no reason to relaunch
}

TEST(Permissions, FullDiskReadingIsSingleFlightAndPublishedOnlyWhenItDiffers) {
  testing::ManualLoop loop;
  auto noStatus = [] { return std::optional<DaemonStatus>(); };
  GatedReader reader;
  // Differs from the reading a new Permissions starts with, so the first result counts as a
  // change.
  reader.next = {Status::denied, false};
  Permissions perms(loop, noStatus, reader.fn());
  int told = 0;
  perms.observe([&] { ++told; });

  perms.refreshFullDisk();
  EXPECT_TRUE(perms.readingFullDisk());
  perms.refreshFullDisk();  // one on its way: returns at once
  // The gate was closed during both calls above, so the second one surely met a reading still on
  // its way.
  reader.release();
  ASSERT_TRUE(loop.runUntil([&] { return !perms.readingFullDisk(); }));
  // The second call was dropped, not queued; otherwise a second reading would be counted.
  EXPECT_EQ(reader.taken, 1);
  EXPECT_EQ(perms.fullDisk(), (Reading{Status::denied, false}));
  EXPECT_EQ(told, 1);

  // The same reading again: nobody is told.
  perms.refreshFullDisk();
  ASSERT_TRUE(loop.runUntil([&] { return !perms.readingFullDisk(); }));
  // The reading was really taken again; only the announcement was left out.
  EXPECT_EQ(reader.taken, 2);
  EXPECT_EQ(told, 1);

  // Granted but only for a new process: a change of the relaunch flag alone is heard.
  reader.next = {Status::denied, true};
  std::optional<Reading> handed;
  perms.readFullDisk([&](Reading r) { handed = r; });
  // Waits for the handed result and not for the flag, because `then` is the last thing the
  // callback runs. By that time the observers have already been told, so `told` can be checked at
  // once.
  ASSERT_TRUE(loop.runUntil([&] { return handed.has_value(); }));
  EXPECT_EQ(told, 2);
  EXPECT_EQ(*handed, (Reading{Status::denied, true}));
  EXPECT_FALSE(perms.readingFullDisk());
}

TEST(Permissions, GuideReadsOnShowActivationAndOnlyTicksWhileWaiting) {
  testing::ManualLoop loop;
  auto noStatus = [] { return std::optional<DaemonStatus>(); };
  GatedReader reader;
  reader.release();
  reader.next = {Status::unknown, false};
  Permissions perms(loop, noStatus, reader.fn());
  // Captured by reference, so the guide notices when the test sets it later.
  bool opened = false;
  {
    FileAccessGuideModel guide(loop, perms, [&] { return opened; });
    // The phase can be asked before any reading: the initial value counts as not granted, and the
    // settings have not been opened.
    EXPECT_EQ(guide.phase(), fda::Phase::intro);
    guide.shown();
    ASSERT_TRUE(loop.runUntil([&] { return !perms.readingFullDisk(); }));
    EXPECT_EQ(reader.taken, 1);

    // Not opened: the ticks read nothing.
    loop.advance(std::chrono::seconds(6));
    loop.runPending();
    EXPECT_EQ(reader.taken, 1);

    opened = true;
    EXPECT_EQ(guide.phase(), fda::Phase::waiting);
    loop.advance(std::chrono::seconds(2));
    // Waits for both conditions: the count rises on the background thread, before the result has
    // come back to the loop. Going on too early would let the next activation be dropped as a
    // reading under way.
    ASSERT_TRUE(loop.runUntil([&] { return reader.taken == 2 && !perms.readingFullDisk(); }));

    // Activation reads; a second one while it runs starts nothing more.
    reader.hold();
    guide.becameActive();
    guide.becameActive();
    reader.release();
    ASSERT_TRUE(loop.runUntil([&] { return reader.taken == 3 && !perms.readingFullDisk(); }));

    // Once granted the ticks stop reading.
    reader.next = {Status::granted, true};
    guide.becameActive();
    // Waits for the published status, since the phase is computed from what Permissions has
    // stored.
    ASSERT_TRUE(loop.runUntil([&] { return perms.fullDisk().status == Status::granted; }));
    EXPECT_EQ(guide.phase(), fda::Phase::needsRelaunch);
    // `opened` is still true here, so only the granted status can keep the ticks from reading.
    const int before = reader.taken;
    loop.advance(std::chrono::seconds(6));
    loop.runPending();
    EXPECT_EQ(reader.taken, before);
  }
  // The guide gone, its timer is too.
  loop.advance(std::chrono::seconds(6));
  // A timer that was still registered would call into the destroyed guide here.
  loop.runPending();
}

TEST(Permissions, FileAccessOfferOnlyOnDeniedAndOnce) {
  // An offer needs three things at once: no skip, no earlier offer, and a denied reading. Each
  // other case breaks one of them.
  struct Case {
    Status status;
    bool skip;
    bool alreadyOffered;
    bool shown;
  } cases[] = {
      {Status::denied, false, false, true},   {Status::notNeeded, false, false, false},
      {Status::unknown, false, false, false}, {Status::granted, false, false, false},
      {Status::denied, true, false, false},   {Status::denied, false, true, false},
  };
  for (const auto& c : cases) {
    testing::ManualLoop loop;
    auto noStatus = [] { return std::optional<DaemonStatus>(); };
    GatedReader reader;
    reader.release();
    reader.next = {c.status, false};
    Permissions perms(loop, noStatus, reader.fn());
    bool offered = c.alreadyOffered;
    int shows = 0;
    // The lambdas stand for the stored flag and the window; `markOffered` writes the same variable
    // that `offered` reads, as a real setting would.
    offerFileAccessOnce(
        loop, perms, c.skip, [&] { return offered; }, [&] { offered = true; }, [&] { ++shows; });
    if (c.skip || c.alreadyOffered) {
      loop.runPending();
      // Both conditions are tested before anything is started, so no reading is taken at all.
      EXPECT_EQ(reader.taken, 0);
    } else {
      // The callback that lowers the flag also starts the pause, so once this returns the 600 ms
      // are running.
      ASSERT_TRUE(loop.runUntil([&] { return reader.taken == 1 && !perms.readingFullDisk(); }));
    }
    // Not before the pause.
    loop.advance(std::chrono::milliseconds(500));
    // 500 ms is still short of the 600 ms pause; the next 200 ms bring the total to 700 and past
    // it.
    EXPECT_EQ(shows, 0);
    loop.advance(std::chrono::milliseconds(200));
    EXPECT_EQ(shows, c.shown ? 1 : 0);
    // A reading that leads to no window leaves the flag unset, so the offer can still be made at a
    // later start.
    EXPECT_EQ(offered, c.alreadyOffered || c.shown);
  }
}

}  // namespace
}  // namespace orvane
