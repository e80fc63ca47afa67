// Turns on the other engines through the built server, like a claude turn: the fake codex,
// an ACP agent (grok) and the opt-in legacy gemini engine on the server's PATH, one window
// each, a phone over the sealed WebSocket sending each a message.
#include <gtest/gtest.h>

#include "zvt/e2e_fixture.hpp"

namespace zvt::cli {
namespace {

using namespace e2e;

// The consent key a message to the window carries: the ACP agents send the conversation to
// their vendors and run only with it.
std::string consentOf(const std::string& window) {
  if (window == "wg") return R"(,"consent":"grok")";
  if (window == "wl") return R"(,"consent":"gemini")";
  return "";
}

// The server with the fake engines named claude, codex, grok and gemini first on its PATH and
// one window on each of codex, grok and gemini.
struct EngineServer {
  testing::TempHome home;
  Server s{home, FAKEENGINE_BIN, {"KG_ENABLE_GEMINI=1"}};
  bool ready = false;

  explicit EngineServer(const std::vector<std::string>& extraEnv = {}) {
    for (const char* name : {"codex", "grok", "gemini"}) s.link(name, FAKEENGINE_BIN);
    const std::string project = home.path() + "/project";
    std::filesystem::create_directories(project);
    if (!base::write_file_atomic(
            home.state_dir() + "/windows.json",
            R"([{"id":"wc","dir":")" + project + R"(","title":"C","engine":"codex"},)" + R"({"id":"wg","dir":")" +
                project + R"(","title":"G","engine":"grok"},)" + R"({"id":"wl","dir":")" + project +
                R"(","title":"L","engine":"gemini"}])"))
      return;
    s.env.insert(s.env.end(), extraEnv.begin(), extraEnv.end());
    ready = s.start();
  }
};

TEST(EnginesE2E, EachEngineRunsATurnThroughTheServer) {
  EngineServer server;
  ASSERT_TRUE(server.ready) << server.s.log();
  const testing::TempHome& home = server.home;

  auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
  Client c(server.s, ctx);
  ASSERT_TRUE(c.c);
  ASSERT_TRUE(c.sendText(R"({"type":"hello","clientId":"phone"})"));

  for (const char* window : {"wc", "wg", "wl"}) {
    SCOPED_TRACE(window);
    ASSERT_TRUE(c.sendText(std::string(R"({"type":"command","windowId":")") + window +
                           R"(","payload":"hello","cmdId":"c-)" + window + R"(")" + consentOf(window) + "}"));
    std::string text;
    auto done = c.until([&](const json::object& o) {
      if (str(o, "windowId") != window) return false;
      if (str(o, "type") == "output") text += str(o, "data");
      return str(o, "type") == "turnDone";
    });
    ASSERT_TRUE(done);
    auto* ok = done->if_contains("ok");
    EXPECT_TRUE(ok != nullptr && ok->is_bool() && ok->get_bool()) << json::serialize(*done);
    EXPECT_EQ(str(*done, "summary"), "echo: hello");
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
  EngineServer server({"ZVT_FAKE_CODEX=approval", "ZVT_FAKE_ACP=permission"});
  ASSERT_TRUE(server.ready) << server.s.log();

  auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
  Client c(server.s, ctx);
  ASSERT_TRUE(c.c);
  ASSERT_TRUE(c.sendText(R"({"type":"hello","clientId":"phone"})"));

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
    ASSERT_TRUE(c.sendText(R"({"type":"command","windowId":")" + window + R"(","payload":"hello","cmdId":"c-)" +
                           std::to_string(++n) + R"(")" + consentOf(window) + "}"));
    std::optional<json::object> ask;
    auto done = c.until([&](const json::object& o) {
      if (str(o, "windowId") != window) return false;
      if (str(o, "type") == "permissionAsk") {
        ask = o;
        EXPECT_TRUE(c.sendText(R"({"type":"permissionResponse","reqId":")" + str(o, "reqId") +
                               R"(","behavior":")" + k.behavior + R"("})"));
      }
      return str(o, "type") == "turnDone";
    });
    ASSERT_TRUE(ask) << (done ? json::serialize(*done) : std::string("no turnDone"));
    EXPECT_EQ(str(*ask, "reqId"), "call_1");
    EXPECT_EQ(str(*ask, "tool"), k.tool);
    ASSERT_TRUE(done);
    EXPECT_EQ(str(*done, "summary"), k.summary);
  }
  cancel();

}

}  // namespace
}  // namespace zvt::cli
