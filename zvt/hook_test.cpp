#include "zvt/hook.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <thread>

#include "testing/run/zvt_run.hpp"
#include "zvt/vmpaths.hpp"

namespace zvt::cli {
namespace {

using namespace std::chrono_literals;

// A hook socket that answers each connection with `reply` (nothing when empty) after
// recording the request line.
class FakeHookServer {
 public:
  FakeHookServer(std::string path, std::string reply) : path_(std::move(path)), reply_(std::move(reply)) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      std::string got;
      while (got.find('\n') == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      request_ = got;
      if (!reply_.empty()) (void)!write(c, reply_.data(), reply_.size());
      close(c);
    });
  }
  ~FakeHookServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string request() {
    thread_.join();
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  std::string path_, reply_, request_;
  int fd_;
  std::thread thread_;
};

std::string run_hook(const std::vector<std::string>& args, const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out;
  EXPECT_EQ(hookMain(args, in, out), 0);
  return out.str();
}

TEST(Hook, NotConfigured) {
  testing::TempHome home;
  auto r = testing::RunZvt(home, {"__hook"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"deny\","
            "\"permissionDecisionReason\":\"approval channel not configured, blocked\"}}\n");
}

TEST(Hook, RelaysToTheServer) {
  testing::TempHome home;
  const std::string sock = home.path() + "/hook.sock";
  FakeHookServer server(sock, "{\"decision\":\"from server\"}\nextra");
  std::string out = run_hook({sock}, "{\n  \"tool_name\": \"Bash\",\n  \"x\": \"<\"\n}\n");
  EXPECT_EQ(out, "{\"decision\":\"from server\"}\n");
  EXPECT_EQ(server.request(), "{\"windowId\":\"\",\"payload\":{\"tool_name\":\"Bash\",\"x\":\"\\u003c\"}}\n");
}

TEST(Hook, ServerClosesWithoutAnswer) {
  testing::TempHome home;
  const std::string sock = home.path() + "/hook.sock";
  FakeHookServer server(sock, "");
  std::string out = run_hook({sock, "w1"}, R"({"tool_name":"Read"})");
  EXPECT_NE(out.find("\"permissionDecision\":\"deny\",\"permissionDecisionReason\":\"no approval response\""),
            std::string::npos);
  EXPECT_EQ(server.request(), "{\"windowId\":\"w1\",\"payload\":{\"tool_name\":\"Read\"}}\n");
}

TEST(Hook, UnreachableServer) {
  kHookConnectWindow = 600ms;
  const std::string sock = "/tmp/zvt-no-such-hook.sock";
  EXPECT_EQ(run_hook({sock}, R"({"tool_name":"Read"})"),
            decisionLine("allow", "read-only tool: approval channel temporarily unreachable, allowed"));
  EXPECT_EQ(run_hook({sock}, R"({"tool_name":"Bash"})"),
            decisionLine("deny", "Quorrel unreachable, blocked (mutating tools are held back; restart the daemon to "
                                 "recover)"));
  EXPECT_NE(run_hook({sock}, "not json").find("\"deny\""), std::string::npos);
}

TEST(Hook, ServerComingBackWithinTheWindowIsReached) {
  kHookConnectWindow = 5s;
  testing::TempHome home;
  const std::string sock = home.path() + "/hook.sock";
  std::unique_ptr<FakeHookServer> server;
  std::thread later([&] {
    std::this_thread::sleep_for(700ms);
    server = std::make_unique<FakeHookServer>(sock, "ok\n");
  });
  std::string out = run_hook({sock}, R"({"tool_name":"Bash"})");
  later.join();
  EXPECT_EQ(out, "ok\n");
}

TEST(VMPaths, GuestArgsAndBases) {
  auto args = [](std::vector<std::string> flags) { return vmGuestArgs(*ParseConfig(flags)); };
  const std::vector<std::string> direct = {"-mode", "direct", "-relay-url", "off"};
  EXPECT_EQ(args({}), direct);
  EXPECT_EQ(args({"-mode", "both", "-relay-url", "wss://relay.test"}),
            (std::vector<std::string>{"-relay-url", "wss://relay.test"}));
  EXPECT_EQ(args({"-mode", "both", "-relay-url", "ws://127.0.0.1:7290"}), direct);
  EXPECT_EQ(args({"-mode", "both", "-relay-url", "ws://localhost:7290"}), direct);
  EXPECT_EQ(args({"-mode", "both", "-relay-url", "ws://[::1]:7290"}), direct);
  EXPECT_EQ(args({"-mode", "direct", "-relay-url", "wss://relay.test"}), direct);

  setenv("ORVANE_VM_GUEST_BASE", " ,a, ,,b/", 1);
  setenv("ORVANE_VM_HELPER", "/opt/helper", 1);
  VMBundle b = vmBundlePaths("/opt/app/MacOS/zvt");
  EXPECT_EQ(b.downloadBases, (std::vector<std::string>{"a/", "b/"}));
  EXPECT_EQ(b.helper, "/opt/helper");
  EXPECT_EQ(b.guestServer, "/opt/app/MacOS/../Resources/vm/zvt-linux-amd64.gz");
  EXPECT_EQ(b.guestManifest, "/opt/app/MacOS/../Resources/vm/guest.json");
  unsetenv("ORVANE_VM_HELPER");
  EXPECT_EQ(vmBundlePaths("").helper, "");
}

}  // namespace
}  // namespace zvt::cli
