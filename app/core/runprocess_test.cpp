/*
 * Exercises program runs, process probes, background work and the manual loop, mostly against real
 * children of /bin/sh and fork. Tests of a killed group have the shell write its child's pid to a
 * file in a temporary home, then wait for that pid to vanish, since the failed run itself returns
 * nothing to inspect. Forked children are reaped by the tests themselves, which lets them tell a
 * zombie from a pid that is gone. Loop tests drive the loop by hand, so callbacks run on the
 * test's own thread.
 */
#include "app/core/runprocess.hpp"
#include "app/core/shutdownjob.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/core/manualloop.hpp"
#include "base/file.hpp"
#include "testing/run/zvt_run.hpp"

namespace orvane {
namespace {

namespace base = zvt::base;

base::Environ plainEnv() {
  base::Environ e;
  e.set("PATH", "/usr/bin:/bin");
  return e;
}

TEST(RunProcess, TenMegabytesOnStandardErrorComeBackWhole) {
  // Ten million bytes are far more than a pipe holds, so the shell reaches its echo only if
  // standard error is drained while it runs. The size also stays below the default cap of 16 MiB.
  auto r = runProcess("/bin/sh", {"-c", "head -c 10000000 /dev/zero | tr '\\0' x >&2; echo done"}, plainEnv(), 60);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0);
  EXPECT_FALSE(r->signaled);
  EXPECT_EQ(r->out, "done\n");
  ASSERT_EQ(r->err.size(), 10000000u);
  EXPECT_EQ(r->err.find_first_not_of('x'), std::string::npos);
}

TEST(RunProcess, GetsExactlyTheEnvironmentAndItsExitStatus) {
  base::Environ e;
  e.set("ONLY", "this");
  auto r = runProcess("/usr/bin/env", {}, e, 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "ONLY=this\n");
  // With the null device as input, read meets end of file at once and leaves x empty; an inherited
  // terminal would make it block until the time-out.
  auto failed = runProcess("/bin/sh", {"-c", "read x; echo \"[$x]\"; exit 3"}, plainEnv(), 10);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 3);
  EXPECT_EQ(failed->out, "[]\n");  // standard input is empty
  auto killed = runProcess("/bin/sh", {"-c", "kill -TERM $$"}, plainEnv(), 10);
  ASSERT_TRUE(killed);
  EXPECT_TRUE(killed->signaled);
  EXPECT_EQ(killed->status, SIGTERM);
}

TEST(RunProcess, AProgramThatCannotStartGivesNothing) {
  EXPECT_FALSE(runProcess("/nonexistent/program", {}, plainEnv(), 5));
}

TEST(RunProcess, ATimeOutKillsTheWholeGroupAndGivesNothing) {
  zvt::testing::TempHome home;
  // The shell writes the pid of its background sleep here and then waits, so both are running when
  // the one second is over.
  const std::string pidFile = home.path() + "/sleep.pid";
  // The shell's child is what must not outlive the time-out.
  auto r = runProcess("/bin/sh", {"-c", "sleep 60 & echo $! > " + pidFile + "; wait"}, plainEnv(), 1);
  EXPECT_FALSE(r);
  auto text = base::read_file(pidFile);
  ASSERT_TRUE(text);
  pid_t sleeper = std::stoi(*text);
  // A killed sleep may stay a zombie until its new parent reaps it; isAlive counts that as gone,
  // and the ten seconds leave room for the kill to take effect.
  EXPECT_TRUE(waitGone(sleeper, 10)) << "sleep " << sleeper << " outlived the time-out";
}

// A program that never stops printing (a wrong zvtPath such as /usr/bin/yes) is given up once
// an output passes the cap, long before the time-out, and what it started ends with it.
TEST(RunProcess, EndlessOutputIsCutAtTheCapAndEndsTheGroup) {
  zvt::testing::TempHome home;
  // Each output has its own cap check, so the flood is sent to one stream and then to the other.
  for (const char* stream : {"", " >&2"}) {
    SCOPED_TRACE(stream[0] ? "standard error" : "standard output");
    const std::string pidFile = home.path() + "/sleep.pid";
    // The cap is 1 MiB and the time-out an hour, so a prompt failure can only come from the cap.
    auto r = runProcess("/bin/sh", {"-c", "sleep 600 & echo $! > " + pidFile + "; yes" + std::string(stream)},
                        plainEnv(), 3600, 1 << 20);
    EXPECT_FALSE(r);
    auto text = base::read_file(pidFile);
    ASSERT_TRUE(text);
    EXPECT_TRUE(waitGone(std::stoi(*text), 10)) << "the group outlived the cut";
  }
  // At the default cap too (the time-out here is far beyond any test's run).
  EXPECT_FALSE(runProcess("/usr/bin/yes", {}, plainEnv(), 3600));
  // Under the cap the output comes back whole.
  auto r = runProcess("/bin/sh", {"-c", "head -c 1000 /dev/zero"}, plainEnv(), 60, 1000);
  // 1000 bytes against a cap of 1000: the limit itself is allowed, only more than that ends the
  // run.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 1000u);
}

TEST(RunProcess, OutputClosedButStillRunningIsTimedOutToo) {
  // Both pipes close at once, so the drain loop ends early and the half second has to be enforced
  // by the loop that waits for the exit status.
  auto r = runProcess("/bin/sh", {"-c", "exec >/dev/null 2>&1; sleep 60"}, plainEnv(), 0.5);
  EXPECT_FALSE(r);
}

TEST(IsAlive, Cases) {
  EXPECT_FALSE(isAlive(0));
  EXPECT_FALSE(isAlive(-1));
  EXPECT_TRUE(isAlive(::getpid()));
  EXPECT_TRUE(isAlive(1));  // someone's, maybe not ours: alive either way

  // Ended but not reaped yet.
  pid_t child = ::fork();
  // _exit skips the exit handlers and buffer flushes that the child inherited from the test
  // program.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  siginfo_t info{};
  // WNOWAIT waits for the end but leaves the child unreaped, so the next probe surely meets a
  // zombie.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(isAlive(child));
  ::waitpid(child, nullptr, 0);
  // Now the pid is reaped and the signal probe itself fails, the other way to be gone.
  EXPECT_FALSE(isAlive(child));
}

TEST(WaitGone, DeadAtOnceAndLiveUntilTheDeadline) {
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(waitGone(child, 0.25));
  // Probes are 100 ms apart, so a wait of 250 ms ends at about 300 ms: it may run over, but never
  // returns false early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  // The quit holds no handle on this pid: it looks once and never waits on it.
  ShutdownJob bare{child, "/nowhere/ctl.sock"};
  EXPECT_FALSE(bare.waitGone(3600));
  bare.run();
  EXPECT_TRUE(isAlive(child)) << "a process without a handle was signalled";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ShutdownJob job{child, "/nowhere/ctl.sock"};
  EXPECT_TRUE(job.waitGone(5));
}

TEST(Background, ResultsComeBackOnTheLoopThread) {
  testing::ManualLoop loop;
  const auto loopThread = std::this_thread::get_id();
  std::thread::id workThread;
  std::optional<int> got;
  background(
      loop,
      [&] {
        workThread = std::this_thread::get_id();
        return 42;
      },
      [&](int v) {
        EXPECT_EQ(std::this_thread::get_id(), loopThread);
        got = v;
      });
  // The work finishes on a pool thread, but its result is only delivered while this loop is being
  // run.
  ASSERT_TRUE(loop.runUntil([&] { return got.has_value(); }));
  EXPECT_EQ(*got, 42);
  EXPECT_NE(workThread, loopThread);

  bool gone = false, answered = false;
  // Pid 0 is never alive, so the first probe answers true without using up the five seconds.
  waitUntilGone(loop, 0, 5, [&](bool g) { gone = g, answered = true; });
  ASSERT_TRUE(loop.runUntil([&] { return answered; }));
  EXPECT_TRUE(gone);
}

TEST(ManualLoop, TimersRunAtTheirTimesInOrder) {
  testing::ManualLoop loop;
  std::vector<std::string> seen;
  const auto t0 = loop.now();
  loop.after(std::chrono::seconds(3), [&] { seen.push_back("once@" + std::to_string((loop.now() - t0) / std::chrono::seconds(1))); });
  WatchId tick = loop.every(std::chrono::seconds(2), [&] {
    seen.push_back("tick@" + std::to_string((loop.now() - t0) / std::chrono::seconds(1)));
  });
  WatchId never = loop.after(std::chrono::seconds(1), [&] { seen.push_back("cancelled"); });
  loop.cancel(never);
  // Five seconds in one step must still run the timers in time order: 2, then 3, then 4. The next
  // tick would be due at 6, and the one at 1 was cancelled.
  loop.advance(std::chrono::seconds(5));
  EXPECT_EQ(seen, (std::vector<std::string>{"tick@2", "once@3", "tick@4"}));
  loop.cancel(tick);
  loop.advance(std::chrono::seconds(10));
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(loop.active(), 0u);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int reads = 0;
  loop.watchFd(fds[0], kFdRead, [&](unsigned ev) {
    char c;
    EXPECT_TRUE(ev & kFdRead);
    EXPECT_EQ(::read(fds[0], &c, 1), 1);
    // Returning false on the second read ends the watch, which is why no active watch remains
    // below.
    return ++reads < 2;
  });
  // Nothing is in the pipe yet, so the watch must not fire; its one-byte read would block here.
  EXPECT_EQ(loop.runPending(), 0u);
  ASSERT_EQ(::write(fds[1], "ab", 2), 2);
  loop.runPending();
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(loop.active(), 0u);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace orvane
