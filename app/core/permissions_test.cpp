#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/fulldisk.hpp"
#include "app/core/manualloop.hpp"
#include "app/core/permissions.hpp"
#include "base/file.hpp"
#include "testing/run/zvt_run.hpp"

namespace orvane {
namespace {

namespace fda = FullDiskAccess;
using fda::Probe;
using fda::Reading;
using fda::Status;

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
  while (auto* e = d ? readdir(d) : nullptr) {
    const std::string stat = std::string("/proc/") + e->d_name + "/stat";
    auto text = zvt::base::read_file(stat);
    if (!text) continue;
    // "pid (comm) state ppid ..."
    const std::string& s = *text;
    const auto close = s.rfind(')');
    if (close == std::string::npos || s.find("(dd)") == std::string::npos) continue;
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
  EXPECT_EQ(fda::childCanRead(file), std::optional<bool>(true));
  EXPECT_EQ(fda::childCanRead(home.path() + "/nothing/here"), std::optional<bool>(false));

  // A FIFO without a writer holds dd in its open: no answer, and no dd left behind.
  const std::string fifo = home.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(fda::childCanRead(fifo), std::nullopt);
  EXPECT_FALSE(ddChildLeft());
}

TEST(FullDiskAccess, ProbeOpensWithoutReading) {
  zvt::testing::TempHome home;
  const std::string fifo = home.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(zvt::base::write_file_atomic(home.path() + "/f", "x").has_value());
  EXPECT_EQ(fda::probe(fifo), Probe::readable);  // opened non-blocking, never waited on
  EXPECT_EQ(fda::probe(home.path() + "/f"), Probe::readable);
  EXPECT_EQ(fda::probe(home.path() + "/none"), Probe::missing);
  EXPECT_EQ(fda::probe(home.path() + "/f/under"), Probe::missing);  // ENOTDIR
}

TEST(FullDiskAccess, ReadingCombinesProbesAndChildren) {
  struct Case {
    std::vector<Probe> probes;
    std::vector<std::optional<bool>> child;  // answers for paths 0, 1
    Reading want;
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
  EXPECT_EQ(fda::busyNote(0, false), std::nullopt);
  EXPECT_EQ(fda::busyNote(0, true), std::nullopt);
  EXPECT_EQ(fda::busyNote(-1, false), std::nullopt);
  EXPECT_EQ(fda::busyNote(1, false), "1 conversation is working right now, and relaunching Orvane interrupts it. You "
                                     "can come back once it finishes.");
  EXPECT_EQ(fda::busyNote(2, false), "2 conversations are working right now, and relaunching Orvane interrupts "
                                     "them. You can come back once they finish.");
  EXPECT_EQ(fda::busyNote(1, true), "现在有 1 个对话正在跑任务,重新打开 Orvane 会中断它们。可以等它们跑完再来。");
  EXPECT_EQ(fda::busyNote(2, true), "现在有 2 个对话正在跑任务,重新打开 Orvane 会中断它们。可以等它们跑完再来。");
}

TEST(FullDiskAccess, RowAndTitleTexts) {
  using B = fda::RowText::Button;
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
  EXPECT_EQ(fda::rowText({Status::unknown, false}, false).detail, "Can't tell whether it is on for this Mac.");
  EXPECT_EQ(fda::rowText({Status::notNeeded, false}, true).title, "Linux 上不需要文件访问授权");
  EXPECT_EQ(fda::rowText({Status::notNeeded, false}, false).detail, "");
  EXPECT_EQ(fda::phaseTitle(fda::Phase::done, {Status::notNeeded, false}, false),
            "No file-access permission is needed on Linux");
  EXPECT_EQ(fda::phaseTitle(fda::Phase::done, {Status::granted, false}, true), "完全磁盘访问权限已打开");
}

class FakeProbes : public DesktopProbes {
 public:
  EnvMap env;
  std::optional<bool> xtest = true;
  std::vector<std::string> asked;
  EnvMap sessionEnvironment() override { return env; }
  std::optional<bool> hasXTest(const std::string& display) override {
    asked.push_back(display);
    return xtest;
  }
};

TEST(DesktopAccess, FollowsTheSessionAndXTest) {
  const DesktopPermission notNeeded{Grant::notNeeded, Unavailable::none};
  const DesktopPermission needsX11{Grant::unavailable, Unavailable::needsX11};
  struct Case {
    EnvMap env;
    std::optional<bool> xtest;
    DesktopPermission screen, input;
    std::vector<std::string> asked;
  } cases[] = {
      {{{"DISPLAY", ":5"}}, true, notNeeded, notNeeded, {":5"}},
      {{{"DISPLAY", ":5"}}, false, notNeeded, {Grant::unavailable, Unavailable::noXTest}, {":5"}},
      {{{"DISPLAY", ":5"}},
       std::nullopt,
       {Grant::unavailable, Unavailable::noXServer},
       {Grant::unavailable, Unavailable::noXServer},
       {":5"}},
      // Xwayland beside a compositor is not the desktop the user sees.
      {{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}}, true, needsX11, needsX11, {}},
      {{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "wayland"}}, true, needsX11, needsX11, {}},
      {{{"WAYLAND_DISPLAY", "wayland-1"}}, true, needsX11, needsX11, {}},
      {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, true, needsX11, needsX11, {}},
      {{}, true, needsX11, needsX11, {}},
  };
  for (const auto& c : cases) {
    FakeProbes p;
    p.env = c.env;
    p.xtest = c.xtest;
    auto a = decideDesktopAccess(p);
    EXPECT_EQ(a.screenRecording, c.screen);
    EXPECT_EQ(a.accessibility, c.input);
    EXPECT_EQ(p.asked, c.asked);
  }
}

TEST(DesktopAccess, RowTexts) {
  struct Case {
    DesktopPermission p;
    const char* en;
    const char* zh;
  } cases[] = {
      {{Grant::notNeeded, Unavailable::none}, "Not needed on X11", "X11 下不需要授权"},
      {{Grant::unavailable, Unavailable::needsX11}, "Remote desktop needs an X11 session", "远程桌面需要 X11 会话"},
      {{Grant::unavailable, Unavailable::noXTest}, "This X server has no XTEST extension",
       "这个 X 服务器没有 XTEST 扩展"},
      {{Grant::granted, Unavailable::none}, "Allowed", "已允许"},
      {{Grant::missing, Unavailable::none}, "Asked on first use", "用到时再问"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(grantText(c.p, false), c.en);
    EXPECT_EQ(grantText(c.p, true), c.zh);
  }
}

// A reader the test releases by hand, counting the readings taken.
struct GatedReader {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> taken{0};
  Reading next{Status::notNeeded, false};

  Permissions::FullDiskReader fn() {
    return [this] {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return open; });
      ++taken;
      return next;
    };
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void hold() {
    std::lock_guard lock(mu);
    open = false;
  }
};

TEST(Permissions, RefreshAlwaysTellsAndFollowsTheSession) {
  testing::ManualLoop loop;
  FakeProbes probes;
  probes.env = {{"DISPLAY", ":7"}};
  GatedReader reader;
  Permissions perms(loop, probes, reader.fn());
  EXPECT_EQ(perms.screenRecording().state, Grant::unavailable);  // before the first read
  int told = 0;
  perms.observe([&] { ++told; });
  perms.refresh();
  perms.refresh();
  EXPECT_EQ(told, 2);
  EXPECT_EQ(perms.accessibility().state, Grant::notNeeded);
  EXPECT_FALSE(perms.anyMissing());
  probes.xtest = false;
  perms.refresh();
  EXPECT_EQ(perms.accessibility(), (DesktopPermission{Grant::unavailable, Unavailable::noXTest}));
  EXPECT_FALSE(perms.anyMissing());  // unavailable is no reason to relaunch
}

TEST(Permissions, FullDiskReadingIsSingleFlightAndPublishedOnlyWhenItDiffers) {
  testing::ManualLoop loop;
  FakeProbes probes;
  GatedReader reader;
  reader.next = {Status::denied, false};
  Permissions perms(loop, probes, reader.fn());
  int told = 0;
  perms.observe([&] { ++told; });

  perms.refreshFullDisk();
  EXPECT_TRUE(perms.readingFullDisk());
  perms.refreshFullDisk();  // one on its way: returns at once
  reader.release();
  ASSERT_TRUE(loop.runUntil([&] { return !perms.readingFullDisk(); }));
  EXPECT_EQ(reader.taken, 1);
  EXPECT_EQ(perms.fullDisk(), (Reading{Status::denied, false}));
  EXPECT_EQ(told, 1);

  // The same reading again: nobody is told.
  perms.refreshFullDisk();
  ASSERT_TRUE(loop.runUntil([&] { return !perms.readingFullDisk(); }));
  EXPECT_EQ(reader.taken, 2);
  EXPECT_EQ(told, 1);

  // Granted but only for a new process: a change of the relaunch flag alone is heard.
  reader.next = {Status::denied, true};
  std::optional<Reading> handed;
  perms.readFullDisk([&](Reading r) { handed = r; });
  ASSERT_TRUE(loop.runUntil([&] { return handed.has_value(); }));
  EXPECT_EQ(told, 2);
  EXPECT_EQ(*handed, (Reading{Status::denied, true}));
  EXPECT_FALSE(perms.readingFullDisk());
}

TEST(Permissions, GuideReadsOnShowActivationAndOnlyTicksWhileWaiting) {
  testing::ManualLoop loop;
  FakeProbes probes;
  GatedReader reader;
  reader.release();
  reader.next = {Status::unknown, false};
  Permissions perms(loop, probes, reader.fn());
  bool opened = false;
  {
    FileAccessGuideModel guide(loop, perms, [&] { return opened; });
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
    ASSERT_TRUE(loop.runUntil([&] { return perms.fullDisk().status == Status::granted; }));
    EXPECT_EQ(guide.phase(), fda::Phase::needsRelaunch);
    const int before = reader.taken;
    loop.advance(std::chrono::seconds(6));
    loop.runPending();
    EXPECT_EQ(reader.taken, before);
  }
  // The guide gone, its timer is too.
  loop.advance(std::chrono::seconds(6));
  loop.runPending();
}

TEST(Permissions, FileAccessOfferOnlyOnDeniedAndOnce) {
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
    FakeProbes probes;
    GatedReader reader;
    reader.release();
    reader.next = {c.status, false};
    Permissions perms(loop, probes, reader.fn());
    bool offered = c.alreadyOffered;
    int shows = 0;
    offerFileAccessOnce(
        loop, perms, c.skip, [&] { return offered; }, [&] { offered = true; }, [&] { ++shows; });
    if (c.skip || c.alreadyOffered) {
      loop.runPending();
      EXPECT_EQ(reader.taken, 0);
    } else {
      ASSERT_TRUE(loop.runUntil([&] { return reader.taken == 1 && !perms.readingFullDisk(); }));
    }
    // Not before the pause.
    loop.advance(std::chrono::milliseconds(500));
    EXPECT_EQ(shows, 0);
    loop.advance(std::chrono::milliseconds(200));
    EXPECT_EQ(shows, c.shown ? 1 : 0);
    EXPECT_EQ(offered, c.alreadyOffered || c.shown);
  }
}

}  // namespace
}  // namespace orvane
