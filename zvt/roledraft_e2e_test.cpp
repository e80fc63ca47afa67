// Member role drafts through the built server: the fake claude answers a one-shot run with
// a chatty preamble and role tags, or never answers; once with the installed claude agent
// against the loopback Messages API.
#include <gtest/gtest.h>

#include "testing/agenthome/agent_home.hpp"
#include "zvt/e2e_fixture.hpp"

namespace zvt::e2e {
namespace {

json::object draftRequest(const std::string& reqId, const std::string& engine = "") {
  return {{"type", "memberRoleDraft"},
          {"reqId", reqId},
          {"engine", engine},
          {"draft", json::object{{"name", "Ann"}, {"groupTitle", "T"}}}};
}

// A one-shot script for the fake claude: read the prompt, then answer or hang.
std::string script(testing::TempHome& home, const std::string& answer) {
  std::string text = "read\n";
  if (answer.empty()) {
    text += "sleep 30000\n";
  } else {
    text += R"(emit {"type":"system","subtype":"init","session_id":"s1","model":"haiku","cwd":".","tools":[]})" "\n";
    text += R"(emit {"type":"result","subtype":"success","is_error":false,"result":)" +
            json::serialize(json::value(answer)) + R"(,"session_id":"s1","duration_ms":5,"total_cost_usd":0})" "\n";
  }
  const std::string path = home.path() + "/draft.script";
  EXPECT_TRUE(base::write_file_atomic(path, text, 0644));
  return path;
}

std::vector<json::object> oneShots(const Server& s) {
  std::vector<json::object> out;
  for (auto& r : s.fakeStarts())
    for (const auto& a : r.at("argv").as_array())
      if (a.as_string() == "--no-session-persistence") {
        out.push_back(r);
        break;
      }
  return out;
}

TEST(RoleDraftE2E, ANameAloneGetsTheCleanedRoleFromAOneShotRun) {
  testing::TempHome home;
  Server s(home, FAKEENGINE_BIN,
           {"ZVT_FAKE_SCRIPT=" + script(home, "好的,这是「Ann」的职责:\n<role>\n**负责**写测试并跑通。\n</role>\n还要改就说")});
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
  Client c(s, ctx);
  ASSERT_TRUE(c.c);
  ASSERT_TRUE(c.send({{"type", "hello"}, {"clientId", "phone"}}));

  // Another platform is refused before anything runs.
  ASSERT_TRUE(c.send(draftRequest("r0", "codex-2")));
  auto refused = c.reply("r0");
  ASSERT_TRUE(refused);
  EXPECT_EQ(str(*refused, "type"), "error");
  EXPECT_EQ(str(*refused, "message"), "这个平台暂时不能用来生成职责,换成 Claude 试试");
  EXPECT_TRUE(oneShots(s).empty());

  ASSERT_TRUE(c.send(draftRequest("r1")));
  auto got = c.reply("r1");
  ASSERT_TRUE(got);
  EXPECT_EQ(str(*got, "type"), "memberRoleDraft") << json::serialize(*got);
  EXPECT_EQ(str(*got, "text"), "负责写测试并跑通。");

  auto runs = oneShots(s);
  ASSERT_EQ(runs.size(), 1u);
  std::vector<std::string> argv;
  for (const auto& a : runs[0].at("argv").as_array()) argv.emplace_back(a.as_string());
  for (const char* flag : {"-p", "--strict-mcp-config", "--permission-mode=default", "--model=haiku"})
    EXPECT_NE(std::find(argv.begin(), argv.end(), flag), argv.end()) << flag;
  auto tools = std::find(argv.begin(), argv.end(), "--tools");
  ASSERT_NE(tools, argv.end());
  ASSERT_NE(tools + 1, argv.end());
  EXPECT_EQ(*(tools + 1), "");
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "--resume"), argv.end());
  const std::string dir = home.state_dir() + "/roledraft";
  EXPECT_EQ(str(runs[0], "cwd"), dir);
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(s.log().find("memberRoleDraft: engine=claude model=haiku ok in"), std::string::npos) << s.log();
  // The prompt never reaches the server's log.
  EXPECT_EQ(s.log().find("要写职责的成员"), std::string::npos);
  cancel();
}

TEST(RoleDraftE2E, ARunPastTheLimitTimesOutAndAGoneClientGetsNothing) {
  testing::TempHome home;
  Server s(home, FAKEENGINE_BIN, {"ZVT_FAKE_SCRIPT=" + script(home, ""), "ZVT_ROLE_DRAFT_TIMEOUT_MS=1500"});
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
  {
    Client c(s, ctx);
    ASSERT_TRUE(c.c);
    ASSERT_TRUE(c.send(draftRequest("r1")));
    auto got = c.reply("r1");
    ASSERT_TRUE(got);
    EXPECT_EQ(str(*got, "type"), "error");
    EXPECT_EQ(str(*got, "message"), "生成职责超时了(2 秒没有结果),再试一次");
    EXPECT_NE(s.log().find("memberRoleDraft: engine=claude model=haiku timed out after 1.500s"), std::string::npos)
        << s.log();
  }
  {
    Client c(s, ctx);
    ASSERT_TRUE(c.c);
    ASSERT_TRUE(c.send(draftRequest("r2")));
    ASSERT_TRUE(waitFor([&] { return oneShots(s).size() == 2; }));
    c.c.reset();  // the client goes while the engine runs
  }
  EXPECT_TRUE(waitFor([&] {
    return s.log().find("memberRoleDraft: engine=claude model=haiku cancelled — the connection that asked is gone") !=
           std::string::npos;
  }))
      << s.log();
  EXPECT_EQ(s.log().find("timed out after 1.500s", s.log().find("cancelled")), std::string::npos);
  cancel();
}

TEST(RoleDraftE2E, RealAgentDraftsThroughTheLoopbackAPI) {
  std::string agent = testing::ClaudeAgentBin();
  if (auto why = testing::AgentMissing("claude", agent); !why.empty()) GTEST_SKIP() << why;
  testing::FakeMessagesAPI api;
  testing::TempHome home;
  Server s(home, std::filesystem::canonical(agent).string(), fakeAPIEnv(api));
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(120s);
  Client c(s, ctx);
  ASSERT_TRUE(c.c);
  ASSERT_TRUE(c.send(draftRequest("r1")));
  auto got = c.reply("r1");
  ASSERT_TRUE(got);
  EXPECT_EQ(str(*got, "type"), "memberRoleDraft") << json::serialize(*got) << s.log();
  EXPECT_EQ(str(*got, "text"), testing::FakeMessagesAPI::kAnswer);
  bool asked = false;
  for (const auto& body : api.messageBodies()) asked |= body.find("要写职责的成员:Ann") != std::string::npos;
  EXPECT_TRUE(asked);
  cancel();
}

}  // namespace
}  // namespace zvt::e2e
