// Tool approvals through the running server: the agent's hook command, two phones, one
// answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <filesystem>
#include <future>
#include <thread>

#include "base/file.hpp"
#include "base/process.hpp"
#include "testing/run/free_port.hpp"
#include "testing/run/zvt_run.hpp"
#include "testing/testclient/test_client.hpp"
#include "zvt/ctlsock.hpp"
#include "zvt/e2e_fixture.hpp"
#include "zvt/lock.hpp"

namespace zvt::cli {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

struct Server {
  base::Process proc;
  std::string state, port, runtime, hookSock;
  ~Server() {
    proc.kill_group(SIGTERM);
    (void)proc.wait(base::Context::Background());
    std::error_code ec;
    std::filesystem::remove_all(runtime, ec);
  }
};

// A server in insecure mode (plain JSON frames on loopback) whose state folder already
// holds one window over `project`.
std::unique_ptr<Server> startServer(const testing::TempHome& home, const std::string& project,
                                    const std::vector<std::string>& extraEnv = {}) {
  auto s = std::make_unique<Server>();
  s->state = home.state_dir();
  EXPECT_TRUE(base::make_dirs(s->state, 0700));
  EXPECT_TRUE(base::write_file_atomic(s->state + "/windows.json",
                                      R"([{"id":"w1","dir":")" + project + R"(","title":"E2E"}])", 0600));
  char tmpl[] = "/tmp/zvt-rt-XXXXXX";
  s->runtime = ::mkdtemp(tmpl);
  // Tests run in parallel processes; each looks for a port in a stretch of its own.
  s->port = testing::FreePort();
  base::ProcessSpec invocation;
  invocation.argv = {testing::ZvtBinary(), "-addr", "127.0.0.1:" + s->port, "-insecure"};
  base::Environ env;
  const base::Environ parent = base::Environ::current();
  for (const auto& [k, v] : parent.entries()) {
    if (k.rfind("KG_", 0) != 0 && k.rfind("ZVT_", 0) != 0 && k.rfind("ORVANE_", 0) != 0) env.set(k, v);
  }
  env.set("HOME", home.path());
  env.set("XDG_RUNTIME_DIR", s->runtime);
  env.set("ZVT_PUBLIC_IP_URLS", "http://127.0.0.1:1");
  for (const auto& kv : extraEnv) env.set(kv.substr(0, kv.find('=')), kv.substr(kv.find('=') + 1));
  invocation.env = env;
  invocation.out = base::Stdio::Null;
  invocation.err = base::Stdio::Null;
  auto p = base::Process::start(invocation);
  EXPECT_TRUE(p);
  s->proc = std::move(*p);
  EXPECT_TRUE(e2e::waitReady(home));
  for (const auto& e : std::filesystem::directory_iterator(s->runtime + "/tarn-hook")) s->hookSock = e.path().string();
  EXPECT_FALSE(s->hookSock.empty());
  return s;
}

struct Phone {
  std::unique_ptr<testing::TestClient> c;
  // Reads frames until one of the type arrives; its JSON.
  json::object next(const base::Context& ctx, const std::string& type) {
    for (;;) {
      auto f = c->ReadFrame(ctx);
      if (!f) {
        ADD_FAILURE() << "no " << type << " frame: " << f.error().message();
        return {};
      }
      boost::system::error_code ec;
      auto v = json::parse(*f, ec);
      if (!ec && v.is_object() && v.get_object().contains("type") && v.get_object().at("type") == type.c_str())
        return v.get_object();
    }
  }
};

Phone dial(const base::Context& ctx, const Server& s) {
  auto c = testing::TestClient::DialStarting(ctx, "127.0.0.1:" + s.port, {});
  if (!c) {
    ADD_FAILURE() << c.error().message();
    return {};
  }
  Phone p{std::move(*c)};
  EXPECT_TRUE(p.c->Send(ctx, R"({"type":"listWindows"})"));
  p.next(ctx, "windows");
  return p;
}

// The first line of the answer to a bodiless POST on loopback.
std::string httpPost(const std::string& port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  const std::string req = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string out;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out.substr(0, out.find("\r\n"));
}

TEST(ApprovalE2E, HookAskIsAnsweredFromAPhone) {
  testing::TempHome home;
  const std::string project = home.path() + "/proj";
  ASSERT_TRUE(base::make_dirs(project, 0755));
  auto s = startServer(home, project);
  auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
  Phone a = dial(ctx, *s), b = dial(ctx, *s);
  ASSERT_TRUE(a.c && b.c);

  auto hook = std::async(std::launch::async, [&] {
    return testing::RunZvt(home, {"__hook", s->hookSock, "w1"}, {},
                           R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_use_id":"toolu_e2e",)"
                           R"("tool_input":{"command":"make deploy"}})");
  });
  auto askA = a.next(ctx, "permissionAsk");
  auto askB = b.next(ctx, "permissionAsk");
  EXPECT_EQ(askA.at("reqId"), "toolu_e2e");
  EXPECT_EQ(askA.at("windowId"), "w1");
  EXPECT_EQ(askA.at("tool"), "Bash");
  EXPECT_EQ(askA.at("summary"), "Bash(make deploy)");
  EXPECT_EQ(json::serialize(askA.at("input")), R"({"command":"make deploy"})");
  EXPECT_EQ(askB.at("reqId"), "toolu_e2e");

  // A phone that connects while the ask waits is shown it after the window list.
  Phone late = dial(ctx, *s);
  ASSERT_TRUE(late.c);
  auto askLate = late.next(ctx, "permissionAsk");
  EXPECT_EQ(askLate.at("reqId"), "toolu_e2e");
  EXPECT_LE(askLate.at("ttlSec").to_number<int64_t>(), 120);

  ASSERT_TRUE(b.c->Send(ctx, R"({"type":"permissionResponse","reqId":"toolu_e2e","behavior":"allow",)"
                             R"("updatedInput":"{\"command\":\"make deploy --dry-run\"}"})"));
  EXPECT_EQ(a.next(ctx, "permissionDone").at("reqId"), "toolu_e2e");
  EXPECT_EQ(b.next(ctx, "permissionDone").at("reqId"), "toolu_e2e");
  auto r = hook.get();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow",)"
            R"("permissionDecisionReason":"","updatedInput":{"command":"make deploy --dry-run"}}})"
            "\n");

  // The other phone's answer came too late: everyone is told, and nothing else changes.
  ASSERT_TRUE(a.c->Send(ctx, R"({"type":"permissionResponse","reqId":"toolu_e2e","behavior":"allow"})"));
  auto err = b.next(ctx, "error");
  EXPECT_EQ(err.at("windowId"), "w1");

  // The signed approval endpoint answers too (no signature in insecure mode).
  auto viaHttp = std::async(std::launch::async, [&] {
    return testing::RunZvt(home, {"__hook", s->hookSock, "w1"}, {},
                           R"({"tool_name":"Write","tool_use_id":"toolu_http","tool_input":{"file_path":"/x"}})");
  });
  EXPECT_EQ(a.next(ctx, "permissionAsk").at("reqId"), "toolu_http");
  EXPECT_EQ(httpPost(s->port, "/approval?toolUseId=toolu_http&behavior=deny"), "HTTP/1.1 204 No Content");
  EXPECT_EQ(a.next(ctx, "permissionDone").at("reqId"), "toolu_http");
  EXPECT_NE(viaHttp.get().out.find(R"("permissionDecision":"deny","permissionDecisionReason":"已在手机上拒绝")"),
            std::string::npos);

  // Requests that are not JSON get the fixed refusal.
  auto bad = testing::RunZvt(home, {"__hook", s->hookSock, "w1"}, {}, "{\"tool_name\":\"Read\"");
  EXPECT_NE(bad.out.find("\"permissionDecision\":\"deny\""), std::string::npos) << bad.out;
}

TEST(ApprovalE2E, ApprovalsOffLetsToolsThroughButNotPlanMode) {
  testing::TempHome home;
  const std::string project = home.path() + "/proj";
  ASSERT_TRUE(base::make_dirs(project, 0755));
  auto s = startServer(home, project);
  auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
  Phone a = dial(ctx, *s);
  ASSERT_TRUE(a.c);
  ASSERT_TRUE(a.c->Send(ctx, R"({"type":"setApproval","enabled":false})"));
  ASSERT_TRUE(a.c->Send(ctx, R"({"type":"ping"})"));
  a.next(ctx, "pong");  // requests of one session are handled in order

  auto bash = testing::RunZvt(home, {"__hook", s->hookSock, "w1"}, {},
                              R"({"tool_name":"Bash","tool_use_id":"t1","tool_input":{"command":"ls"}})");
  EXPECT_NE(bash.out.find(R"("permissionDecision":"allow")"), std::string::npos) << bash.out;
  auto plan = testing::RunZvt(home, {"__hook", s->hookSock, "w1"}, {},
                              R"({"tool_name":"EnterPlanMode","tool_use_id":"t2","tool_input":{}})");
  EXPECT_NE(plan.out.find("Plan mode can only be turned on by the user from their phone."), std::string::npos)
      << plan.out;
}

// The whole road: during a turn the fake claude runs the hook for a Bash call, both phones
// are asked, one answers, and the engine gets the decision and finishes its turn.
TEST(ApprovalE2E, ToolUseDuringATurnIsDecidedByOnePhone) {
  testing::TempHome home;
  const std::string project = home.path() + "/proj";
  ASSERT_TRUE(base::make_dirs(project, 0755));
  const std::string script = home.path() + "/tool.script";
  ASSERT_TRUE(base::write_file_atomic(
      script,
      "read\n"
      R"(hook PreToolUse {"hook_event_name":"PreToolUse","tool_name":"Bash","tool_use_id":"toolu_turn","tool_input":{"command":"make deploy"}})" "\n"
      R"(emit {"type":"assistant","uuid":"a1","session_id":"fake-session","message":{"id":"m1","role":"assistant","model":"fake-model","content":[{"type":"text","text":"deployed"}]}})" "\n"
      R"(emit {"type":"result","subtype":"success","is_error":false,"result":"deployed","session_id":"fake-session","duration_ms":5,"total_cost_usd":0.01,"usage":{"input_tokens":1,"output_tokens":1}})" "\n",
      0644));
  const std::string bin = home.path() + "/bin";
  ASSERT_TRUE(base::make_dirs(bin, 0755));
  std::filesystem::create_symlink(FAKEENGINE_BIN, bin + "/claude");
  auto s = startServer(home, project,
                       {"PATH=" + bin + ":" + base::Environ::current().get("PATH").value_or("/usr/bin:/bin"),
                        "ZVT_FAKE_LOG=" + home.path() + "/fake.log", "ZVT_FAKE_SCRIPT=" + script});
  auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
  Phone a = dial(ctx, *s), b = dial(ctx, *s);
  ASSERT_TRUE(a.c && b.c);

  ASSERT_TRUE(a.c->Send(ctx, R"({"type":"command","windowId":"w1","payload":"ship it","cmdId":"c1"})"));
  auto askA = a.next(ctx, "permissionAsk");
  auto askB = b.next(ctx, "permissionAsk");
  EXPECT_EQ(askA.at("reqId"), "toolu_turn");
  EXPECT_EQ(askB.at("reqId"), "toolu_turn");
  EXPECT_EQ(askA.at("tool"), "Bash");
  ASSERT_TRUE(b.c->Send(ctx, R"({"type":"permissionResponse","reqId":"toolu_turn","behavior":"allow"})"));
  EXPECT_EQ(a.next(ctx, "permissionDone").at("reqId"), "toolu_turn");
  EXPECT_EQ(b.next(ctx, "permissionDone").at("reqId"), "toolu_turn");
  auto done = a.next(ctx, "turnDone");
  EXPECT_EQ(done.at("windowId"), "w1");
  EXPECT_EQ(done.at("ok"), true);

  // The engine was given the server's decision as its hook output.
  auto log = base::read_file(home.path() + "/fake.log").value_or("");
  bool seen = false;
  for (size_t at = 0; at < log.size();) {
    size_t nl = log.find('\n', at);
    std::string line = log.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? log.size() : nl + 1;
    boost::system::error_code ec;
    auto v = json::parse(line, ec);
    if (ec || !v.is_object() || !v.get_object().contains("hook")) continue;
    seen = true;
    EXPECT_EQ(v.get_object().at("stdout"),
              R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow",)"
              R"("permissionDecisionReason":""}})"
              "\n");
  }
  EXPECT_TRUE(seen) << log;
}

}  // namespace
}  // namespace zvt::cli
