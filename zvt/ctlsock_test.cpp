/*
 * Tests the control socket from both ends over real Unix sockets in a temporary home directory.
 * The fixture starts a listener for each test, and most checks send a line through ctlRequest and
 * compare the exact reply text, so they also pin member order and escaping. Two tests use a raw
 * socket instead, to send a line without its newline. Handlers, time limits and the update flag
 * are process-wide, and the tests do not put them back.
 */
#include "zvt/ctlsock.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "server/window/update/selfupdate.hpp"
#include "testing/run/zvt_run.hpp"
#include "zvt/version.hpp"

namespace zvt::cli {
namespace {

using namespace std::chrono_literals;

// One server socket per test; the slots are process-wide, so each test is its own process.
class CtlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = home_.path() + "/ctl.sock";
    auto fd = listenCtl(path_);
    ASSERT_TRUE(fd) << fd.error().message();
    fd_ = *fd;
    // The callback runs on a connection task, not on the test's thread, which is why cancelled_ is
    // atomic.
    serveCtl(fd_, [this] { cancelled_ = true; });
  }
  // The shutdown wakes the server thread blocked in accept, which then sees an error and returns;
  // on Linux, closing the descriptor alone would leave it waiting.
  void TearDown() override { ::shutdown(fd_, SHUT_RDWR), ::close(fd_); }
  // A missing reply is recorded as a failure with the request text, but the test goes on with an
  // empty string.
  std::string ask(const std::string& line) {
    auto [reply, ok] = ctlRequest(path_, line);
    EXPECT_TRUE(ok) << line;
    return reply;
  }
  testing::TempHome home_;
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> cancelled_{false};
};

TEST_F(CtlTest, SocketIsOwnerOnly) {
  struct stat st{};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CtlTest, WordsAndStatusBeforeRegistration) {
  // Blanks around a word are trimmed, while the next check shows that its letter case counts.
  EXPECT_EQ(ask("  ping \t"), "zvt " + Version() + " pid=" + std::to_string(getpid()));
  EXPECT_EQ(ask("PING"), "unknown");
  EXPECT_EQ(ask(""), "unknown");
  EXPECT_EQ(ask("overview"), "starting");
  EXPECT_EQ(ask("call {}"), "starting");
  // Even unparsable text gets "starting", because the handler is looked up before the request is
  // decoded.
  EXPECT_EQ(ask("call garbage"), "starting");
  // The embedded newline makes this a two-line request, the form that mcp needs.
  EXPECT_EQ(ask("mcp tok\n{\"tool\":\"x\"}"),
            R"({"text":"Orvane on this computer is still starting up, so nothing was done; try again in a moment.","isError":true})");
  EXPECT_EQ(ask("mcp-tools tok"),
            R"({"error":"Orvane on this computer is still starting up, so nothing was done; try again in a moment."})");

  std::string status = ask("status");
  auto s = decodeDaemonStatus(status);
  ASSERT_TRUE(s) << status;
  EXPECT_FALSE(s->ready);
  EXPECT_EQ(s->pid, getpid());
  EXPECT_EQ(status.find("\"mode\""), std::string::npos);
  // The start and the end of the record are compared separately because startedAt, between them,
  // differs from run to run.
  EXPECT_EQ(status.find("{\"version\":\"" + Version() + "\",\"pid\":"), 0u);
  EXPECT_NE(status.find("\"ready\":false,\"clients\":0,\"windows\":0,\"running\":0,\"bgWindows\":0,\"updateIdle\":false,"
                        "\"keepAwake\":false,\"appManaged\":false}"),
            std::string::npos)
      << status;
}

TEST_F(CtlTest, RegisteredHandlers) {
  // This filler does not touch ready; the check below shows that registering it is enough to set
  // it.
  setCtlStatus([](daemonStatus& s) {
    s.mode = "direct";
    s.windows = 3;
    s.updateIdle = true;
  });
  // The lambdas below refer to this test's locals and stay in the process-wide slots after it
  // returns, so no later request in the same process may reach them. Reading `seen` and `got_args`
  // after ask() works because the handler has finished by the time its reply arrives.
  std::vector<protocol::Inbound> seen;
  setCtlCall([&](const protocol::Inbound& in) {
    seen.push_back(in);
    protocol::Outbound o;
    o.type = "pong";
    o.reqId = in.reqId;
    return std::vector<protocol::Outbound>{o};
  });
  std::string got_args;
  setCtlLead(
      [&](const std::string& token, const std::string& tool, const std::string& args) {
        got_args = args;
        return LeadReply{token + ":" + tool, false};
      },
      [](const std::string& token) -> base::Result<std::string> {
        if (token != "good") return base::Failf("lead tools are not available for this conversation");
        return std::string("[]");
      });
  setCtlOverview([] { return std::string(R"({"windows":[]})"); });

  auto s = decodeDaemonStatus(ask("status"));
  EXPECT_TRUE(s->ready);
  EXPECT_TRUE(s->webrtcOff.empty());  // nothing said yet: the field is left out

  // The reason WebRTC is off travels to `zvt status` and back unchanged.
  daemonStatus off;
  off.webrtcOff = "neither /a/libzvt_webrtc.so nor /usr/lib/zvt/libzvt_webrtc.so exists";
  const std::string wire = encodeDaemonStatus(off);
  EXPECT_NE(wire.find("\"webrtcOff\":\"neither /a/"), std::string::npos) << wire;
  auto back = decodeDaemonStatus(wire);
  ASSERT_TRUE(back) << wire;
  EXPECT_EQ(back->webrtcOff, off.webrtcOff);
  EXPECT_EQ(wire.find("screenRecording"), std::string::npos);  // no desktop backend: left out
  EXPECT_EQ(wire.find("accessibility"), std::string::npos);

  // The remote-desktop reading travels after the older members, which keep their order.
  daemonStatus desk;
  desk.screenRecording = "granted";
  desk.accessibility = "missing";
  const std::string deskWire = encodeDaemonStatus(desk);
  // The closing brace in the expected text proves that these two members come last.
  EXPECT_NE(deskWire.find("\"appManaged\":false,\"screenRecording\":\"granted\",\"accessibility\":\"missing\"}"),
            std::string::npos)
      << deskWire;
  auto deskBack = decodeDaemonStatus(deskWire);
  ASSERT_TRUE(deskBack) << deskWire;
  EXPECT_EQ(deskBack->screenRecording, "granted");
  EXPECT_EQ(deskBack->accessibility, "missing");
  EXPECT_EQ(s->mode, "direct");
  EXPECT_EQ(s->windows, 3);

  // The request spells the member "reqid" and the answer "reqId": decoding ignores letter case,
  // encoding does not.
  EXPECT_EQ(ask(R"(call {"type":"ping","reqid":"a"})"), R"([{"type":"pong","reqId":"a"}])");
  ASSERT_EQ(seen.size(), 1u);
  // The fake handler can only answer "pong", so this error must come from the check in front of
  // it.
  EXPECT_EQ(ask("call {}"), R"([{"type":"error","message":"请求格式不对"}])");
  EXPECT_EQ(ask("call [1]"), R"([{"type":"error","message":"请求格式不对"}])");

  // The blank after the token must be trimmed, and the brace inside the string must not end the
  // arguments early.
  EXPECT_EQ(ask("mcp tok \n{\"tool\":\"list\",\"args\": {\"a\" : [1, \"}\"]}}"), R"({"text":"tok:list","isError":false})");
  // The odd spacing after "a" must survive, which shows that the arguments were copied rather than
  // parsed and written again.
  EXPECT_EQ(got_args, R"({"a" : [1, "}"]})");
  EXPECT_EQ(ask("mcp tok\nnot json"),
            R"({"text":"bad request: the line after \"mcp \u003ctoken\u003e\" must be {\"tool\":...,\"args\":{...}}","isError":true})");
  EXPECT_EQ(ask("mcp-tools good"), "[]");
  EXPECT_EQ(ask("mcp-tools bad"), R"({"error":"lead tools are not available for this conversation"})");
  EXPECT_EQ(ask("overview"), R"({"windows":[]})");
}

TEST_F(CtlTest, UpdateAckAndShutdown) {
  window::updateRequested() = true;
  EXPECT_NE(ask("status").find("\"updateRequested\":true"), std::string::npos);
  EXPECT_EQ(ask("update-ack"), "ok");
  // After the acknowledgement the member is gone altogether, not written as false.
  EXPECT_EQ(ask("status").find("updateRequested"), std::string::npos);
  EXPECT_FALSE(cancelled_);
  EXPECT_EQ(ask("shutdown"), "ok");
  // The server calls cancel after it has sent "ok", so the flag may be set a little later; this
  // waits up to 100 times 10 ms, about a second.
  for (int i = 0; i < 100 && !cancelled_; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(cancelled_);
}

TEST_F(CtlTest, ClientWithoutNewlineIsServedAfterHalfClose) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path_.c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(write(fd, "ping", 4), 4);
  // Closing the sending side gives the server end of data, so its reader returns the four bytes at
  // once instead of waiting for the deadline. The other direction stays open for the reply.
  shutdown(fd, SHUT_WR);
  char buf[256];
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)).rfind("zvt ", 0), 0u);
}

// The partial line is still handled at the deadline, but a reply after it is lost.
TEST_F(CtlTest, SlowClientGetsTheDeadline) {
  // Must be set before connecting, since the server works out the deadline when it starts on the
  // connection.
  g_ctlTimeouts.first = 200ms;
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path_.c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(write(fd, "sta", 3), 3);
  char buf[64];
  // The server reads "sta" until the 200 ms are over and would answer "unknown", but the reply
  // shares that deadline, so it closes without sending and the read returns 0.
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  EXPECT_EQ(n, 0);
}

TEST(CtlClient, AppManaged) {
  testing::TempHome home;
  // Has to come before ParseConfig, whose default state path lies under HOME, as the next check
  // shows.
  setenv("HOME", home.path().c_str(), 1);
  auto c = ParseConfig({});
  EXPECT_EQ(ctlSocketPath(*c), home.path() + "/.kiln-gate/ctl.sock");
  EXPECT_FALSE(appManagedDaemon(*c));  // nothing listens
  // Without a socket file the connect fails, and the client reports false.
  auto [reply, ok] = ctlRequest(home.path() + "/none.sock", "ping");
  EXPECT_FALSE(ok);
  // An empty state path leaves no directory to put the socket in, so the bare file name is
  // expected.
  auto nopath = ParseConfig({"-state", ""});
  EXPECT_EQ(ctlSocketPath(*nopath), "ctl.sock");
}

}  // namespace
}  // namespace zvt::cli
