#include "base/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

namespace zvt::base {
namespace {

using namespace std::chrono_literals;

TEST(Environ, LastValueWins) {
  Environ e = Environ::from_list({"A=1", "B=2", "A=3", "bad", "=x", "C="});
  EXPECT_EQ(e.list(), (std::vector<std::string>{"A=3", "B=2", "C="}));
  e.unset("B");
  e.set("D", "4");
  EXPECT_EQ(e.list(), (std::vector<std::string>{"A=3", "C=", "D=4"}));
}

TEST(Process, RunsWithEnvDirAndPipes) {
  ProcessSpec invocation;
  invocation.argv = {"sh", "-c", "pwd; echo \"$ZVT_X\"; cat; echo err >&2; exit 3"};
  invocation.env = Environ::from_list({"PATH=/usr/bin:/bin", "ZVT_X=one", "ZVT_X=two"});
  invocation.dir = "/tmp";
  auto r = run_process(Context::Background(), invocation, "input\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "/tmp\ntwo\ninput\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->status.code, 3);
}

TEST(Process, DeadlineKillsTheWholeGroup) {
  auto [ctx, cancel] = Context::Background().with_timeout(100ms);
  ProcessSpec invocation;
  invocation.argv = {"sh", "-c", "sleep 30 & sleep 30; echo never"};
  auto r = run_process(ctx, invocation);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded));
}

TEST(Process, KillGroupAndWait) {
  ProcessSpec invocation;
  invocation.argv = {"sleep", "30"};
  invocation.new_session = true;
  auto p = Process::start(invocation);
  ASSERT_TRUE(p);
  p->kill_group(SIGTERM);
  auto st = p->wait(Context::Background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGTERM);
}

TEST(Process, MissingProgram) {
  ProcessSpec invocation;
  invocation.argv = {"zvt-no-such-program-here"};
  auto p = Process::start(invocation);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().message().find("not found"), std::string::npos);
}

}  // namespace
}  // namespace zvt::base
