/*
 * Checks how the app turns command-line flags, environment variables and settings into the
 * server's state folder, unit name and paths, and how it finds out which process holds that
 * folder's lock. The flag tables use a made-up home, while other tests create a temporary one and
 * start the real server to compare its answers with the app's. The lock tests share a fixture that
 * plays the server by holding a flock on a descriptor of its own. Callback-style calls run on a
 * manual loop, so their deadlines are counted in advanced steps instead of real waiting.
 */
#include "app/core/daemonconfig.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>

#include "app/core/daemonstatus.hpp"
#include "app/core/manualloop.hpp"
#include "app/core/settings.hpp"
#include "base/file.hpp"
#include "base/strings.hpp"
#include "testing/run/free_port.hpp"
#include "testing/run/zvt_run.hpp"

namespace orvane {
namespace {

namespace base = zvt::base;
using Args = std::vector<std::string>;

// The rows pin which flag wins. A repeated -instance counts the first time, so alpha beats beta. A
// -state path decides the folder but not the unit: "-state ~/x/windows.json -instance b" gives
// /home/u/x together with zvt-b.service. A bad instance name refuses the folder even when -state
// is present.
TEST(DaemonConfig, FlagsStateFolderAndUnit) {
  const std::string h = "/home/u";
  struct Case {
    Args args;
    std::optional<std::string> instance;  // flagValue("instance")
    std::string state;                    // "" : refused
    std::string unit;
    bool askServer;                       // the server reads these arguments the same way
  } cases[] = {
      {{}, std::nullopt, h + "/.kiln-gate", "zvt.service", true},
      {DaemonConfig::splitArgs("-instance  work\t-addr 0.0.0.0:7000"), "work", h + "/.kiln-gate-work",
       "zvt-work.service", true},
      {{"--instance=alpha"}, "alpha", h + "/.kiln-gate-alpha", "zvt-alpha.service", true},
      {{"-instance", "alpha"}, "alpha", h + "/.kiln-gate-alpha", "zvt-alpha.service", true},
      {{"--instance", "alpha"}, "alpha", h + "/.kiln-gate-alpha", "zvt-alpha.service", true},
      {{"-instance=alpha", "-instance", "beta"}, "alpha", h + "/.kiln-gate-alpha", "zvt-alpha.service", false},
      {{"-state", "~/x/windows.json", "-instance", "b"}, "b", h + "/x", "zvt-b.service", false},
      {{"--state=/srv/kg/windows.json"}, std::nullopt, "/srv/kg", "zvt.service", true},
      {{"-state", "rel/windows.json"}, std::nullopt, h + "/rel", "zvt.service", false},
      {{"-addr", "127.0.0.1:1", "-instance"}, std::nullopt, h + "/.kiln-gate", "zvt.service", true},
      {{"-instance="}, "", h + "/.kiln-gate", "zvt.service", true},
      {{"-instance", "../x"}, "../x", "", "zvt.service", true},
      {{"-instance", "a b"}, "a b", "", "zvt.service", true},
      {{"-instance", std::string(33, 'n')}, std::string(33, 'n'), "", "zvt.service", true},
      {{"-instance", std::string(32, 'n')}, std::string(32, 'n'), h + "/.kiln-gate-" + std::string(32, 'n'),
       "zvt-" + std::string(32, 'n') + ".service", true},
      {{"-state", "/srv/kg/windows.json", "-instance", "x/y"}, "x/y", "", "zvt.service", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::join(c.args, " "));
    // A trailing -instance with nothing after it reads as absent, whereas "-instance=" reads as
    // present but empty; both still lead to the default folder and unit.
    EXPECT_EQ(DaemonConfig::flagValue("instance", c.args), c.instance);
    auto dir = DaemonConfig::stateDirFor(c.args, h);
    if (c.state.empty()) {
      // Refusal covers path characters, spaces and length: 32 letters are accepted, 33 are not.
      EXPECT_FALSE(dir);
    } else {
      // An assertion that ends the test, because the next line dereferences dir.
      ASSERT_TRUE(dir) << dir.error().message();
      EXPECT_EQ(*dir, c.state);
    }
    // Filled in by hand instead of through current(), so the two names below depend on the raw
    // arguments and home alone. For a refused instance the unit name falls back to zvt.service, so
    // "../x" never reaches the unit's path.
    DaemonConfig cfg;
    cfg.extraArgs = c.args;
    cfg.home = h;
    EXPECT_EQ(cfg.unitName(), c.unit);
    EXPECT_EQ(cfg.launchAgentPlist(), h + "/.config/systemd/user/" + c.unit);
  }
  // Runs of spaces, tabs and newlines act as one separator, and those at either end add no empty
  // argument.
  EXPECT_EQ(DaemonConfig::splitArgs(" a\n\nb\t c  "), (Args{"a", "b", "c"}));
  EXPECT_EQ(DaemonConfig::splitArgs(""), Args{});
  EXPECT_EQ(DaemonConfig::flagValue("state", {"-state", "-x"}), "-x");  // whatever follows
  // The flag's name has to match in full; a longer flag that merely begins with it does not count.
  EXPECT_EQ(DaemonConfig::flagValue("state", {"-statefile", "x"}), std::nullopt);
}

// The server itself, asked where its log would be, agrees on the folder and refuses the
// same names with the same words.
TEST(DaemonConfig, TheServerAgrees) {
  zvt::testing::TempHome home;
  const std::string h = home.path();
  const std::string abs = h + "/elsewhere/windows.json";
  const Args cases[] = {{},
                        {"-instance", "work"},
                        {"--instance=alpha"},
                        {"-state", abs, "-instance", "b"},
                        {"-instance", "../x"},
                        {"-instance", "a b"},
                        {"-instance", std::string(33, 'n')},
                        {"-state", abs, "-instance", "x/y"},
                        // What the server is given: the folder the app waits on, not one named "~".
                        {"-state", "~/elsewhere/windows.json"},
                        {"--state=~/other/windows.json", "-instance", "c"},
                        {"-state", "rel/windows.json"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(base::join(args, " "));
    Args full{"status", "-json", "-addr", "127.0.0.1:" + zvt::testing::FreePort()};
    // The server gets the resolved arguments while stateDirFor below gets the raw ones, and both
    // must arrive at the same folder. A relative path such as rel/windows.json would otherwise
    // depend on the child's working directory.
    const Args given = DaemonConfig::resolvedArgs(args, h);
    full.insert(full.end(), given.begin(), given.end());
    auto r = zvt::testing::RunZvt(home, full);
    auto mine = DaemonConfig::stateDirFor(args, h);
    // For a refused name the server has to exit with an error and print the app's own message
    // somewhere in its error output; other text around it is allowed.
    if (!mine) {
      EXPECT_NE(r.code, 0);
      EXPECT_NE(r.err.find(mine.error().message()), std::string::npos) << r.err;
      continue;
    }
    // Checked before parsing, since parse throws on text that is not JSON and the server's error
    // output would not be shown.
    ASSERT_EQ(r.code, 0) << r.err;
    auto v = boost::json::parse(r.out);
    EXPECT_EQ(std::string(v.at("log").as_string()), *mine + "/zvt.log");
  }
  // Looked at after all the runs: passing "~/..." on unexpanded could leave a folder literally
  // called "~" behind.
  EXPECT_FALSE(std::filesystem::exists(h + "/~"));
}

TEST(DaemonConfig, CurrentReadsEnvironmentThenSettingsThenBundle) {
  const std::string h = "/home/u";
  Bundle bundle{"/opt/orvane/bin"};
  // Builds a configuration from two maps, with the environment lookup passed in as a function so
  // that the variables of the machine running the test play no part.
  auto cfg = [&](std::map<std::string, std::string> env, std::map<std::string, std::string> set) {
    Settings s;
    for (auto& [k, v] : set) (void)s.setText(k, v);
    // The map is captured by value, so the returned pointers stay valid as long as the callback
    // does. A null pointer means unset, which is different from a variable set to "".
    return DaemonConfig::current(bundle, s, h, [env](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    });
  };
  auto plain = cfg({}, {});
  EXPECT_EQ(plain.zvtURL, "/opt/orvane/bin/zvt");
  EXPECT_TRUE(plain.extraArgs.empty());
  EXPECT_EQ(plain.stateDir, h + "/.kiln-gate");
  EXPECT_EQ(plain.ctlSocket(), h + "/.kiln-gate/ctl.sock");
  EXPECT_EQ(plain.lockFile(), h + "/.kiln-gate/zvt.lock");
  EXPECT_EQ(plain.logFile(), h + "/.kiln-gate/zvt.log");
  EXPECT_EQ(plain.webDist, std::nullopt);
  EXPECT_EQ(plain.home, h);
  EXPECT_EQ(plain, cfg({}, {}));

  // A variable that is set wins even when empty: it hides the /x/zvt setting and the bundle's own
  // program is used.
  EXPECT_EQ(cfg({{"ORVANE_ZVT_PATH", ""}}, {{"zvtPath", "/x/zvt"}}).zvtURL, "/opt/orvane/bin/zvt");
  EXPECT_EQ(cfg({}, {{"zvtPath", "~/bin/zvt"}}).zvtURL, h + "/bin/zvt");
  EXPECT_EQ(cfg({{"ORVANE_ZVT_PATH", "~/dev/zvt"}}, {{"zvtPath", "/x/zvt"}}).zvtURL, h + "/dev/zvt");
  EXPECT_TRUE(cfg({{"ORVANE_DEV_ARGS", ""}}, {{"devArgs", "-instance w"}}).extraArgs.empty());
  // Only the value of -state is rewritten to an absolute path; -v passes through untouched.
  EXPECT_EQ(cfg({{"ORVANE_DEV_ARGS", "-state ~/elsewhere/windows.json -v"}}, {}).extraArgs,
            (std::vector<std::string>{"-state", h + "/elsewhere/windows.json", "-v"}));
  // The joined form stays joined, a relative path is taken from home, and a final -state without a
  // value is left as it is.
  EXPECT_EQ(cfg({{"ORVANE_DEV_ARGS", "--state=rel/w.json -state"}}, {}).extraArgs,
            (std::vector<std::string>{"--state=" + h + "/rel/w.json", "-state"}));
  auto dev = cfg({}, {{"devArgs", "-instance w"}});
  EXPECT_EQ(dev.stateDir, h + "/.kiln-gate-w");
  EXPECT_NE(dev, plain);

  // A refused instance leaves the folder empty, and the socket path has to be empty too; simply
  // appending to the folder would give "/ctl.sock" at the root.
  auto refused = cfg({{"ORVANE_DEV_ARGS", "-instance ../x"}}, {});
  EXPECT_EQ(refused.stateDir, "");
  EXPECT_EQ(refused.ctlSocket(), "");
  EXPECT_EQ(refused.argsError, "-instance \"../x\": use letters, digits, - and _ only (it becomes a directory name)");
}

TEST(Bundle, ServerAndWebClientBesideTheProgram) {
  zvt::testing::TempHome home;
  const std::string bin = home.path() + "/usr/bin";
  ASSERT_TRUE(base::make_dirs(bin + "/web"));
  // Both candidate folders exist from the start, so the checks below depend only on which of them
  // has an index.html.
  ASSERT_TRUE(base::make_dirs(home.path() + "/usr/share/orvane/web"));
  Bundle b{bin};
  EXPECT_EQ(b.zvtPath(), bin + "/zvt");
  EXPECT_EQ(b.webDist(), std::nullopt);  // folders without index.html
  ASSERT_TRUE(base::write_file_atomic(bin + "/web/index.html", "<html>"));
  EXPECT_EQ(b.webDist(), bin + "/web");
  ASSERT_TRUE(base::write_file_atomic(home.path() + "/usr/share/orvane/web/index.html", "<html>"));
  // With both pages present the shared folder wins over the one beside the program. The path is
  // compared as text, so the "/../" must stay unnormalized.
  EXPECT_EQ(b.webDist(), bin + "/../share/orvane/web");

  char self[4096];
  // readlink adds no terminator, so the string below is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(Bundle::running().dir, base::dir_name(std::string(self, static_cast<size_t>(n))));
}

// A flock belongs to the open file description, not to the process, so a lock taken here conflicts
// with any other open of the same file, even within this test. That lets the fixture stand in for
// a server.
class Holder : public ::testing::Test {
 protected:
  std::string lock() const { return home_.path() + "/zvt.lock"; }
  // Takes the lock the way the server does, on a descriptor of our own.
  base::Fd take(const std::string& content) {
    // The content is written before the open, so the locked descriptor refers to the file that is
    // at the path afterwards.
    EXPECT_TRUE(base::write_file_atomic(lock(), content));
    base::Fd fd(::open(lock().c_str(), O_RDWR | O_CLOEXEC));
    EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
    return fd;
  }
  zvt::testing::TempHome home_;
};

TEST_F(Holder, Cases) {
  EXPECT_EQ(InstanceLock::holder(lock()), std::nullopt);  // no file
  ASSERT_TRUE(base::write_file_atomic(lock(), "4242"));
  EXPECT_EQ(InstanceLock::holder(lock()), std::nullopt);  // a file nobody holds
  // A held lock always yields a number, and 0 stands for content that gives no usable pid: empty,
  // "abc", or 99999999999, which does not fit 32 bits. Only a free lock gives nothing.
  struct Case {
    std::string content;
    int32_t want;
  } cases[] = {{"4242", 4242}, {"", 0}, {" 77\n", 77}, {"+12", 12}, {"abc", 0}, {"99999999999", 0}, {"-5", -5}};
  for (const auto& c : cases) {
    base::Fd held = take(c.content);
    EXPECT_EQ(InstanceLock::holder(lock()), c.want) << c.content;
    // Dropping the only descriptor releases the lock while the file and its content stay, so the
    // next check shows that the lock decides and not the file.
    held = base::Fd();
    EXPECT_EQ(InstanceLock::holder(lock()), std::nullopt) << c.content;
  }
}

TEST_F(Holder, TheProbeNeverTakesTheLock) {
  ASSERT_TRUE(base::write_file_atomic(lock(), ""));
  std::atomic<bool> stop{false};
  std::thread probe([&] {
    while (!stop) (void)InstanceLock::holder(lock());
  });
  // Counts lock attempts that fail while the other thread probes. If the probe held even a shared
  // lock for a moment, an exclusive non-blocking attempt could hit it, hence the many rounds.
  int refused = 0;
  for (int i = 0; i < 2000; ++i) {
    // The descriptor closes at the end of each round and frees the lock; otherwise the next round
    // would collide with this one.
    base::Fd fd(::open(lock().c_str(), O_RDWR | O_CLOEXEC));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) ++refused;
  }
  // The flag must be set before the join, or the probe thread would never leave its loop.
  stop = true;
  probe.join();
  EXPECT_EQ(refused, 0);
}

TEST_F(Holder, ARealServerStartsWhileTheProbeLoops) {
  const std::string state = home_.state_dir();
  const std::string lockFile = state + "/zvt.lock";
  std::atomic<bool> stop{false};
  std::atomic<int> seen{0};
  std::thread probe([&] {
    while (!stop) {
      if (InstanceLock::holder(lockFile)) ++seen;
    }
  });
  // The second round starts the server on whatever the first one left in the state folder.
  for (int round = 0; round < 2; ++round) {
    auto p = zvt::testing::StartZvt(home_, {"-addr", "127.0.0.1:" + zvt::testing::FreePort(), "-relay-url", "off"});
    ASSERT_TRUE(p);
    std::optional<DaemonStatus> st;
    // Sleeps add up to at most 15 s (300 times 50 ms), and the loop ends early once the server
    // answers or exits.
    for (int i = 0; i < 300 && !st && p->try_wait() == std::nullopt; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      st = fetchStatus(state + "/ctl.sock");
    }
    ASSERT_TRUE(st) << "the server did not start (round " << round << ")";
    EXPECT_EQ(st->pid, p->pid());
    EXPECT_EQ(InstanceLock::holder(lockFile), p->pid());
    p->kill_group(SIGTERM);
    ::kill(p->pid(), SIGTERM);
    auto [ctx, cancel] = base::Context::Background().with_timeout(std::chrono::seconds(20));
    ASSERT_TRUE(p->wait(ctx));
    cancel();
    // The kernel drops the lock when the process ends, so no holder may remain once wait has
    // returned.
    EXPECT_EQ(InstanceLock::holder(lockFile), std::nullopt);
  }
  stop = true;
  probe.join();
  // Shows that the probe really saw a held lock; without this the test could pass with a probe
  // that never overlapped the server.
  EXPECT_GT(seen.load(), 0);
}

TEST_F(Holder, WaitForLockReleaseEndsAtItsDeadline) {
  testing::ManualLoop loop;
  std::optional<bool> result;
  waitForLockRelease(loop, lock(), 1.0, [&](bool free) { result = free; });
  ASSERT_TRUE(loop.runUntil([&] { return result.has_value(); }));
  EXPECT_TRUE(*result);  // no file: nobody holds it

  base::Fd held = take("4242");
  result.reset();
  waitForLockRelease(loop, lock(), 1.0, [&](bool free) { result = free; });
  int steps = 0;
  // Time moves only after the wait has a timer pending, so no step is lost. A 1.0 s deadline in
  // 100 ms steps gives exactly 10, and the cap of 100 keeps a missed deadline from looping
  // forever.
  while (!result && steps < 100) {
    ASSERT_TRUE(loop.runUntil([&] { return result.has_value() || loop.active() > 0; }));
    if (!result) loop.advance(std::chrono::milliseconds(100)), ++steps;
  }
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(steps, 10);

  result.reset();
  waitForLockRelease(loop, lock(), 5.0, [&](bool free) { result = free; });
  // Lets the first check find the lock held before it is released, so the positive result has to
  // come from a later check.
  ASSERT_TRUE(loop.runUntil([&] { return loop.active() > 0; }));
  held = base::Fd();
  while (!result) {
    loop.advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(loop.runUntil([&] { return result.has_value() || loop.active() > 0; }));
  }
  EXPECT_TRUE(*result);
}

// Surrounding blanks are ignored, 0 means no main process, and a malformed line is skipped in
// favour of a later good one, so "MainPID=x" followed by "MainPID=9" gives 9. Trailing letters
// spoil the whole number.
TEST(Launchd, MainPidOfTheUnit) {
  struct Case {
    std::string text;
    std::optional<int32_t> want;
  } cases[] = {{"MainPID=812\n", 812},
               {"  MainPID=812\t\n", 812},
               {"MainPID=0\n", std::nullopt},
               {"", std::nullopt},
               {"Foo=1\nMainPID=x\nMainPID=9\n", 9},
               {"MainPID=12a", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parseLaunchdPid(c.text), c.want) << c.text;

  zvt::testing::TempHome home;
  DaemonConfig cfg;
  cfg.home = home.path();
  cfg.extraArgs = {"-instance", "nothere"};
  EXPECT_FALSE(isLaunchAgentProcess(cfg, ::getpid()));  // no unit file
  EXPECT_FALSE(isLaunchAgentProcess(cfg, 0));
  EXPECT_EQ(launchdPid("zvt-orvane-test-no-such-unit.service"), std::nullopt);

  // A unit file, but systemd runs no such unit for this pid.
  ASSERT_TRUE(base::make_dirs(home.path() + "/.config/systemd/user"));
  ASSERT_TRUE(base::write_file_atomic(cfg.launchAgentPlist(), "[Service]\n"));
  EXPECT_EQ(cfg.launchAgentPlist(), home.path() + "/.config/systemd/user/zvt-nothere.service");
  testing::ManualLoop loop;
  std::optional<bool> answer;
  // This overload reports through the loop, so the loop has to run until the answer arrives.
  isLaunchAgentProcess(loop, cfg, ::getpid(), [&](bool yes) { answer = yes; });
  ASSERT_TRUE(loop.runUntil([&] { return answer.has_value(); }));
  EXPECT_FALSE(*answer);
}

}  // namespace
}  // namespace orvane
