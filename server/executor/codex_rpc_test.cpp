// The JSON-RPC line child under the engines: what it makes of an engine's output.
#include "server/executor/codex_rpc.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace zvt::executor {
namespace {

using namespace std::chrono_literals;

// Runs short shell scripts in the place of an engine and checks the messages, errors and process
// ends that come out of an RpcChild. Scripts start through one helper with a 200ms kill grace, and
// a test then calls next, which blocks on its own thread, so output is checked in the order it was
// printed. Scripts that must outlive the check end in a sleep or a loop, and the stop tests take
// the pid first to see that the process is gone. Number and line parsing is checked directly, with
// no process.
std::unique_ptr<RpcChild> shell(const std::string& script, RpcSettings rs = {}) {
  base::ProcessSpec invocation;
  invocation.argv = {"/bin/sh", "-c", script};
  rs.kill_grace = 200ms;
  auto c = StartRpcChild(invocation, true, rs);
  EXPECT_TRUE(c);
  return c ? std::move(*c) : nullptr;
}

TEST(RpcChild, ClassifiesMessagesAndSkipsDebugLines) {
  auto c = shell(
      "echo 'debug: starting up'; "
      R"(echo '{"jsonrpc":"2.0","id":7,"method":"session/request_permission","params":{"x":1}}'; )"
      R"(echo '{"method":"session/update","params":{"y":2}}'; )"
      R"(echo '{"id":0,"result":{"ok":true}}'; )"
      R"(echo '{"id":1,"error":{"code":-32601,"message":"Method not found"}}'; )"
      "sleep 5");
  ASSERT_TRUE(c);
  auto ctx = base::Context::Background();
  // The script prints five lines but four messages are expected: the debug line is passed over
  // without an error. The members decide the kind: a method with an id is a request, a method
  // alone a notification, an id without a method a response.
  auto m = c->next(ctx);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->kind, RpcMessage::Request);
  EXPECT_EQ(m->method, "session/request_permission");
  EXPECT_EQ(m->id.as_int64(), 7);
  EXPECT_EQ(JsonInt(m->params, "x"), 1);
  m = c->next(ctx);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, RpcMessage::Notification);
  EXPECT_EQ(JsonInt(m->params, "y"), 2);
  m = c->next(ctx);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, RpcMessage::Response);
  EXPECT_FALSE(m->is_error);
  m = c->next(ctx);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->is_error);
  EXPECT_EQ(m->error_code, -32601);
  EXPECT_EQ(m->error_message, "Method not found");
}

// Lines read without a process; numbers of the engine's choosing stay whole int64 values.
TEST(ParseRpcLine, KindsAndWholeNumbers) {
  // 1.9 is cut to 1, and values outside int64 stop at the nearest limit. 18446744073709551615 fits
  // only an unsigned 64-bit integer and must not wrap round to -1.
  auto m = ParseRpcLine(R"({"method":"n","params":{"a":1.9,"b":1e300,"c":-1e300,"d":18446744073709551615}})");
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->kind, RpcMessage::Notification);
  EXPECT_EQ(JsonInt((*m)->params, "a"), 1);
  EXPECT_EQ(JsonInt((*m)->params, "b"), INT64_MAX);
  EXPECT_EQ(JsonInt((*m)->params, "c"), INT64_MIN);
  EXPECT_EQ(JsonInt((*m)->params, "d"), INT64_MAX);
  // Valid JSON with neither method nor id is a success holding no message, so the outer and inner
  // results are checked apart.
  auto skipped = ParseRpcLine(R"({"jsonrpc":"2.0"})");
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(*skipped);
  EXPECT_FALSE(ParseRpcLine("{broken"));
}

TEST(RpcChild, BrokenOutputIsAnError) {
  struct Case {
    const char* name;
    std::string script;
    size_t max_line;
    const char* want;
  } cases[] = {
      {"unreadable JSON", "echo '{\"id\":1,'; sleep 5", 1 << 20, "unreadable line"},
      {"line over the cap", "head -c 5000 /dev/zero | tr '\\0' x; echo; sleep 5", 1000, "line"},
      {"exit with last words", "echo 'no key configured' >&2; exit 3", 1 << 20, "exited with code 3: no key configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RpcSettings rs;
    rs.max_line = c.max_line;
    auto child = shell(c.script, rs);
    ASSERT_TRUE(child);
    auto m = child->next(base::Context::Background());
    // The first two scripts are still asleep when next fails, so the line itself causes the error,
    // not the end of output. In the last, the exit code and the standard error text arrive in one
    // message.
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().message().find(c.want), std::string::npos) << m.error().message();
  }
}

TEST(RpcChild, WritesFramedMessagesAndStopsOnCancel) {
  // The child echoes what it reads back on its output.
  auto c = shell("while read -r l; do echo \"$l\"; done");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->request("initialize", R"({"protocolVersion":1})"));
  auto m = c->next(base::Context::Background());
  ASSERT_TRUE(m);
  // An echoed request looks like a request from the child.
  EXPECT_EQ(m->kind, RpcMessage::Request);
  EXPECT_EQ(m->method, "initialize");
  EXPECT_EQ(JsonInt(m->params, "protocolVersion"), 1);
  ASSERT_TRUE(c->notify("session/cancel", R"({"sessionId":"s"})"));
  m = c->next(base::Context::Background());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, RpcMessage::Notification);

  // The context is over before the wait begins. Only the wait ends with it; the child runs on
  // until stop.
  auto [ctx, cancel] = base::Context::Background().with_cancel();
  cancel();
  auto none = c->next(ctx);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(base::ErrCanceled));
  pid_t pid = c->pid();
  c->stop();
  EXPECT_NE(::kill(pid, 0), 0);
}

// A write larger than the pipe takes goes on aside while the child's answer is read.
TEST(RpcChild, LargeWritesDoNotWaitForTheChild) {
  auto c = shell("cat");
  ASSERT_TRUE(c);
  std::string big(4 << 20, 'x');
  // cat stops reading once its own output pipe is full, and that pipe is not waited on before
  // next, so a request that blocked until all 4 MiB were taken could hang here.
  ASSERT_TRUE(c->request("echo", "{\"data\":\"" + big + "\"}"));
  ASSERT_TRUE(c->notify("after", ""));
  auto m = c->next(base::Context::Background());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->method, "echo");
  EXPECT_EQ(JsonStr(m->params, "data").size(), big.size());
  m = c->next(base::Context::Background());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->method, "after");
}

// One that ignores the polite signal is killed after the grace, with what it started.
TEST(RpcChild, StopKillsAChildThatIgnoresTheTerm) {
  auto c = shell("trap '' TERM; echo '{\"method\":\"up\"}'; while :; do sleep 0.05; done");
  ASSERT_TRUE(c);
  // Waiting for this line proves the trap is set. A signal sent earlier would end the shell at
  // once, and the check on the grace would fail.
  ASSERT_TRUE(c->next(base::Context::Background()));
  pid_t pid = c->pid();
  auto t0 = std::chrono::steady_clock::now();
  c->stop();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  EXPECT_EQ(c->exitText(), "ended by signal 9");
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace zvt::executor
