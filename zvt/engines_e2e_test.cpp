// Turns on the other engines through the built server, like a claude turn: the fake codex,
// an ACP agent (grok) and the opt-in legacy gemini engine on the server's PATH, one window
// each, a phone over the sealed WebSocket sending each a message.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/file.hpp"
#include "base/process.hpp"
#include "testing/run/free_port.hpp"
#include "testing/run/zvt_run.hpp"
#include "testing/testclient/test_client.hpp"
#include "zvt/ctlsock.hpp"
#include "zvt/lock.hpp"

namespace zvt::cli {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

bool wait_for(const std::function<bool()>& cond, int tries = 600) {
  for (int i = 0; i < tries; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string field(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "";
}

// The consent key a message to the window carries: the ACP agents send the conversation to
// their vendors and run only with it.
std::string consentOf(const std::string& window) {
  if (window == "wg") return R"(,"consent":"grok")";
  if (window == "wl") return R"(,"consent":"gemini")";
  return "";
}

// The server with the fake engines named claude, codex, grok and gemini first on its PATH and
// one window on each of codex, grok and gemini; killed when the object goes.
struct EngineServer {
  testing::TempHome home;
  std::string port = testing::FreePort();
  std::optional<base::Process> proc;
  bool ready = false;

  explicit EngineServer(const std::vector<std::pair<std::string, std::string>>& extraEnv = {}) {
    const std::string bin = home.path() + "/bin";
    std::filesystem::create_directories(bin);
    for (const char* name : {"claude", "codex", "grok", "gemini"})
      std::filesystem::create_symlink(FAKEENGINE_BIN, bin + "/" + name);
    const std::string project = home.path() + "/project";
    std::filesystem::create_directories(project);
    std::filesystem::create_directories(home.state_dir());
    ::chmod(home.state_dir().c_str(), 0700);
    if (!base::write_file_atomic(
            home.state_dir() + "/windows.json",
            R"([{"id":"wc","dir":")" + project + R"(","title":"C","engine":"codex"},)" + R"({"id":"wg","dir":")" +
                project + R"(","title":"G","engine":"grok"},)" + R"({"id":"wl","dir":")" + project +
                R"(","title":"L","engine":"gemini"}])"))
      return;
    base::ProcessSpec invocation;
    invocation.argv = {testing::ZvtBinary(), "-addr", "127.0.0.1:" + port};
    base::Environ env;
    const base::Environ mine = base::Environ::current();
    for (const auto& [k, v] : mine.entries())
      if (k.rfind("KG_", 0) != 0 && k.rfind("ZVT_", 0) != 0 && k.rfind("ORVANE_", 0) != 0) env.set(k, v);
    env.set("HOME", home.path());
    env.set("PATH", bin + ":" + mine.get("PATH").value_or("/usr/bin:/bin"));
    env.set("ZVT_PUBLIC_IP_URLS", "http://127.0.0.1:1");
    env.set("ZVT_FAKE_LOG", home.path() + "/fake.log");
    env.set("KG_ENABLE_GEMINI", "1");
    for (const auto& [k, v] : extraEnv) env.set(k, v);
    invocation.env = env;
    invocation.out = base::Stdio::Null;
    invocation.err = base::Stdio::Null;
    auto p = base::Process::start(invocation);
    if (!p) return;
    proc = std::move(*p);
    const std::string ctl = home.state_dir() + "/ctl.sock";
    ready = wait_for([&] {
      auto [reply, ok] = ctlRequest(ctl, "status");
      return ok && reply.find("\"ready\":true") != std::string::npos;
    });
  }
  ~EngineServer() {
    if (!proc) return;
    proc->kill_group(SIGKILL);
    (void)proc->wait(base::Context::Background());
  }
};

TEST(EnginesE2E, EachEngineRunsATurnThroughTheServer) {
  EngineServer server;
  ASSERT_TRUE(server.proc);
  ASSERT_TRUE(server.ready);
  const testing::TempHome& home = server.home;
  const std::string& port = server.port;

  auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
  testing::TestClientOptions opts;
  opts.key = base::read_file(home.state_dir() + "/token").value_or("");
  auto c = testing::TestClient::DialStarting(ctx, "127.0.0.1:" + port, opts);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->Send(ctx, R"({"type":"hello","clientId":"phone"})"));

  for (const char* window : {"wc", "wg", "wl"}) {
    SCOPED_TRACE(window);
    ASSERT_TRUE((*c)->Send(ctx, std::string(R"({"type":"command","windowId":")") + window +
                                    R"(","payload":"hello","cmdId":"c-)" + window + R"(")" +
                                    consentOf(window) + "}"));
    std::string text;
    std::optional<json::object> done;
    for (int i = 0; i < 2000 && !done; ++i) {
      auto f = (*c)->ReadFrame(ctx);
      ASSERT_TRUE(f) << f.error().message();
      json::error_code ec;
      auto v = json::parse(*f, ec);
      if (ec || !v.is_object() || field(v.as_object(), "windowId") != window) continue;
      std::string type = field(v.as_object(), "type");
      if (type == "output") text += field(v.as_object(), "data");
      if (type == "turnDone") done = v.as_object();
    }
    ASSERT_TRUE(done);
    auto* ok = done->if_contains("ok");
    EXPECT_TRUE(ok != nullptr && ok->is_bool() && ok->get_bool()) << json::serialize(*done);
    EXPECT_EQ(field(*done, "summary"), "echo: hello");
    EXPECT_NE(text.find("echo: hello"), std::string::npos) << text;
  }
  cancel();

  // Each engine was the one started for its window.
  auto log = base::read_file(home.path() + "/fake.log").value_or("");
  EXPECT_NE(log.find(R"("start":"codex")"), std::string::npos);
  EXPECT_NE(log.find(R"("start":"acp")"), std::string::npos);
  EXPECT_NE(log.find(R"("start":"gemini")"), std::string::npos);
}

TEST(EnginesE2E, EngineQuestionsAreAnsweredByThePhone) {
  EngineServer server({{"ZVT_FAKE_CODEX", "approval"}, {"ZVT_FAKE_ACP", "permission"}});
  ASSERT_TRUE(server.proc);
  ASSERT_TRUE(server.ready);
  const testing::TempHome& home = server.home;
  const std::string& port = server.port;

  auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
  testing::TestClientOptions opts;
  opts.key = base::read_file(home.state_dir() + "/token").value_or("");
  auto c = testing::TestClient::DialStarting(ctx, "127.0.0.1:" + port, opts);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->Send(ctx, R"({"type":"hello","clientId":"phone"})"));

  struct Case {
    const char* window;
    const char* tool;
    const char* behavior;
    const char* summary;
  } cases[] = {{"wc", "Bash", "allow", "echo: hello (accept)"},
               {"wg", "Run make test", "allow", "chose yes"},
               {"wc", "Bash", "deny", "echo: hello (decline)"},
               {"wg", "Run make test", "deny", "chose no"}};
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.window) + " " + k.behavior);
    const std::string window = k.window;
    ASSERT_TRUE((*c)->Send(ctx, R"({"type":"command","windowId":")" + window + R"(","payload":"hello","cmdId":"c-)" +
                                    std::to_string(++n) + R"(")" + consentOf(window) + "}"));
    std::optional<json::object> ask, done;
    for (int i = 0; i < 2000 && !done; ++i) {
      auto f = (*c)->ReadFrame(ctx);
      ASSERT_TRUE(f) << f.error().message();
      json::error_code ec;
      auto v = json::parse(*f, ec);
      if (ec || !v.is_object()) continue;
      std::string type = field(v.as_object(), "type");
      if (type == "permissionAsk" && field(v.as_object(), "windowId") == window) {
        ask = v.as_object();
        ASSERT_TRUE((*c)->Send(ctx, R"({"type":"permissionResponse","reqId":")" + field(*ask, "reqId") +
                                        R"(","behavior":")" + k.behavior + R"("})"));
      }
      if (type == "turnDone" && field(v.as_object(), "windowId") == window) done = v.as_object();
    }
    ASSERT_TRUE(ask) << (done ? json::serialize(*done) : std::string("no turnDone"));
    EXPECT_EQ(field(*ask, "reqId"), "call_1");
    EXPECT_EQ(field(*ask, "tool"), k.tool);
    ASSERT_TRUE(done);
    EXPECT_EQ(field(*done, "summary"), k.summary);
  }
  cancel();

}

}  // namespace
}  // namespace zvt::cli
