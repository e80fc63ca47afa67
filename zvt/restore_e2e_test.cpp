// Safety fallbacks and model restore through the built server on a temporary home: the fake
// claude playing a persistent session that writes its moves into its session file, the fake
// codex reporting reroutes, and the installed claude agent against the loopback Messages API.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "testing/agenthome/agent_home.hpp"
#include "zvt/e2e_fixture.hpp"

namespace zvt::cli {
namespace {

using namespace e2e;

std::string fallbackLine(const std::string& uuid, const std::string& from, const std::string& to) {
  return R"({"type":"system","subtype":"model_refusal_fallback","uuid":")" + uuid +
         R"(","timestamp":"2026-01-01T00:00:00Z","originalModel":")" + from + R"(","fallbackModel":")" + to +
         R"(","apiRefusalCategory":"cyber"})" "\n";
}

// A phone: the shared client with a window's turn and typed replies.
struct Phone : Client {
  using Client::Client;
  // The reply of that type to the request with the id.
  std::optional<json::object> reply(const std::string& t, const std::string& reqId) {
    return until([&](const json::object& o) { return str(o, "type") == t && str(o, "reqId") == reqId; });
  }
  // A turn of the window, to its end.
  std::optional<json::object> turn(const std::string& text, const std::string& cmd, const std::string& window = "w1") {
    if (!sendText(R"({"type":"command","windowId":")" + window + R"(","payload":")" + text + R"(","cmdId":")" + cmd +
                  R"("})"))
      return std::nullopt;
    return type("turnDone", window);
  }
};

// The server with the fake engine (or the given agent) as claude and codex first on its PATH,
// and the windows of `windowsJson` over its project ($DIR).
class RestoreServer {
 public:
  RestoreServer(std::string windowsJson, std::vector<std::string> env, const std::string& claude = FAKEENGINE_BIN)
      : server_(home, claude, std::move(env)) {
    server_.link("codex", FAKEENGINE_BIN);
    std::filesystem::create_directories(project());
    size_t at;
    while ((at = windowsJson.find("$DIR")) != std::string::npos) windowsJson.replace(at, 4, project());
    EXPECT_TRUE(base::write_file_atomic(home.state_dir() + "/windows.json", windowsJson));
  }
  std::string project() const { return home.path() + "/project"; }
  std::string sessionFile(const std::string& session) const {
    return claudeProjectDir(home, project()) + "/" + session + ".jsonl";
  }
  // Starts the server and connects a phone past the first window list; none on failure.
  Phone* phone(std::chrono::seconds limit) {
    if (!server_.start()) {
      ADD_FAILURE() << "the server did not start\n" << server_.log();
      return nullptr;
    }
    std::tie(ctx_, cancel_) = base::Context::Background().with_timeout(limit);
    phone_.emplace(server_, ctx_);
    return phone_->c && phone_->type("windows") ? &*phone_ : nullptr;
  }
  // The fake's start records of the window's persistent sessions, and the lines each read.
  struct Run {
    int pid = 0;
    std::vector<std::string> read;
  };
  std::vector<Run> sessions() const {
    std::vector<Run> out;
    bool inSession = false;
    for (const auto& o : fakeRecords(home)) {
      if (auto* argv = o.if_contains("argv"); argv != nullptr && argv->is_array()) {
        inSession = false;
        for (const auto& a : argv->as_array()) inSession |= a.is_string() && a.as_string().starts_with("--model=");
        if (inSession) out.push_back(Run{.pid = static_cast<int>(o.at("pid").as_int64()), .read = {}});
      } else if (inSession && o.contains("stdin")) {
        out.back().read.push_back(str(o, "stdin"));
      }
    }
    return out;
  }

  testing::TempHome home;

 private:
  Server server_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::optional<Phone> phone_;
};

bool processGone(int pid) { return pid > 0 && ::kill(pid, 0) != 0; }

const char* kClaudeWindow =
    R"([{"id":"w1","dir":"$DIR","title":"P","model":"claude-opus-4-1","claudeSession":"sess-1"}])";

// The move is told once, shown in the list, and put back when automatic restore is switched
// on; a set_model that does not take closes the process, and so do all later restores.
TEST(RestoreE2E, AFallbackIsToldRestoredAndARestoreThatDidNotTakeRestarts) {
  RestoreServer s(kClaudeWindow, {"ZVT_FAKE_MODE=stream", "ZVT_FAKE_STICKY_MODEL=1"});
  std::filesystem::create_directories(claudeProjectDir(s.home, s.project()));
  {
    std::ofstream(s.sessionFile("sess-1")) << fallbackLine("old", "claude-opus-4-1", "claude-sonnet-4-5");
  }
  Phone* phone = s.phone(120s);
  ASSERT_TRUE(phone);
  Phone& r = *phone;

  auto done = r.turn("fallback claude-sonnet-4-5", "c1");
  ASSERT_TRUE(done);
  auto notice = r.type("modelNotice", "w1");
  ASSERT_TRUE(notice);
  const auto& mf = notice->at("modelFallback").as_object();
  EXPECT_TRUE(str(mf, "id").starts_with("fb|switched|fb-")) << str(mf, "id");
  EXPECT_EQ(str(mf, "state"), "switched");
  EXPECT_EQ(str(*notice, "message"),
            "🛡 Opus 4.1 的安全措施把这段对话转给了 Sonnet 4.5(类别:网络安全)。之后都由 Sonnet 4.5 "
            "回复,可以在手机上手动切回。");
  ASSERT_TRUE(r.sendText(R"({"type":"listWindows"})"));
  auto list = r.type("windows");
  ASSERT_TRUE(list);
  const auto& w = list->at("windows").as_array().at(0).as_object();
  ASSERT_TRUE(w.contains("modelFallback"));
  EXPECT_EQ(str(w.at("modelFallback").as_object(), "state"), "switched");

  // A turn without a new move tells nothing again, and automatic restore is off.
  ASSERT_TRUE(r.turn("hello", "c2"));
  const size_t before = r.count("modelNotice");
  ASSERT_EQ(before, 1u) << "the record in the file before the first turn is not told";

  ASSERT_TRUE(r.sendText(R"({"type":"setAutoRestoreModel","reqId":"r1","enabled":true})"));
  auto restored = r.type("modelNotice", "w1");
  ASSERT_TRUE(restored);
  EXPECT_EQ(str(*restored, "message"), "↩️ 已切回 Opus 4.1。");
  // The engine logs what it read once it has read it, which may come after the notice.
  EXPECT_TRUE(wait_for([&] {
    auto now = s.sessions();
    if (now.size() != 1) return false;
    for (const auto& line : now[0].read)
      if (line.find(R"("subtype":"set_model","model":"claude-opus-4-1")") != std::string::npos) return true;
    return false;
  }));
  auto first = s.sessions();
  ASSERT_EQ(first.size(), 1u);

  // The engine still answers with the model it fell back to: the process goes at the turn's end.
  ASSERT_TRUE(r.turn("hello again", "c3"));
  auto again = r.type("modelNotice", "w1");
  ASSERT_TRUE(again);
  EXPECT_EQ(str(*again, "message"), "↩️ 已切回 Opus 4.1。");
  EXPECT_TRUE(wait_for([&] { return processGone(first[0].pid); })) << first[0].pid;

  // From then on a restore closes the process instead of writing the model to it.
  ASSERT_TRUE(r.turn("fallback claude-sonnet-4-5", "c4"));
  ASSERT_TRUE(r.type("modelNotice", "w1"));  // the move
  auto third = r.type("modelNotice", "w1");
  ASSERT_TRUE(third);
  EXPECT_EQ(str(third->at("modelFallback").as_object(), "state"), "restored");
  auto all = s.sessions();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(wait_for([&] { return processGone(all[1].pid); }));
  for (const auto& line : all[1].read) EXPECT_EQ(line.find("set_model"), std::string::npos) << line;
}

TEST(RestoreE2E, RefusedRequestsAreAnswered) {
  RestoreServer s(kClaudeWindow, {"ZVT_FAKE_MODE=stream"});
  Phone* phone = s.phone(60s);
  ASSERT_TRUE(phone);
  Phone& r = *phone;

  ASSERT_TRUE(r.sendText(R"({"type":"restoreModel","windowId":"nope"})"));
  auto err = r.type("error");
  ASSERT_TRUE(err);
  EXPECT_EQ(str(*err, "message"), "窗口不存在");
  EXPECT_EQ(str(*err, "windowId"), "nope");

  ASSERT_TRUE(r.sendText(R"({"type":"setAutoRestoreTarget","reqId":"t1","engine":"codex","model":"gpt-5"})"));
  err = r.type("error");
  ASSERT_TRUE(err);
  EXPECT_EQ(str(*err, "message"), "这个平台不能设置切回的目标");
  EXPECT_EQ(str(*err, "reqId"), "t1");
  auto cfg = r.type("config");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(str(*cfg, "reqId"), "t1");

  ASSERT_TRUE(r.sendText(R"({"type":"setAutoRestoreTarget","reqId":"t2","engine":"claude","model":"claude-nope"})"));
  err = r.type("error");
  ASSERT_TRUE(err);
  EXPECT_EQ(str(*err, "message"), "「claude-nope」不是 Claude 的模型,不能设成它的切回目标");

  // A listed model is stored and offered back; a blank one removes it again.
  auto targetOf = [](const json::object& config) {
    for (const auto& row : config.at("restoreTargets").as_array())
      if (str(row.as_object(), "platform") == "claude") return str(row.as_object(), "target");
    return std::string("-");
  };
  ASSERT_TRUE(r.sendText(R"({"type":"setAutoRestoreTarget","reqId":"t3","engine":"claude","model":"sonnet"})"));
  cfg = r.reply("config", "t3");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(targetOf(*cfg), "sonnet");
  ASSERT_TRUE(r.sendText(R"({"type":"setAutoRestoreTarget","reqId":"t4","engine":"claude","model":"  "})"));
  cfg = r.reply("config", "t4");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(targetOf(*cfg), "");
  auto saved = base::read_file(s.home.state_dir() + "/config.json").value_or("");
  EXPECT_EQ(saved.find("autoRestoreTarget"), std::string::npos) << saved;
}

TEST(RestoreE2E, EachCodexRerouteIsTold) {
  RestoreServer s(R"([{"id":"wc","dir":"$DIR","title":"C","engine":"codex"}])", {"ZVT_FAKE_CODEX=reroute2"});
  Phone* phone = s.phone(60s);
  ASSERT_TRUE(phone);
  Phone& r = *phone;
  ASSERT_TRUE(r.turn("hello", "c1", "wc"));
  auto one = r.type("modelNotice", "wc");
  auto two = r.type("modelNotice", "wc");
  ASSERT_TRUE(one && two);
  EXPECT_EQ(str(one->at("modelFallback").as_object(), "id"), "fb|rerouted|t1");
  EXPECT_EQ(str(two->at("modelFallback").as_object(), "id"), "fb|rerouted|t1|2");
  EXPECT_NE(str(*one, "message").find("网络安全"), std::string::npos) << str(*one, "message");
}

// The window's persistent processes of the agent: those working in the folder on stream input.
std::set<int> agentProcessesIn(const std::string& dir) {
  std::set<int> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::error_code lec;
    if (std::filesystem::read_symlink(e.path() / "cwd", lec).string() != dir) continue;
    std::string cmd = base::read_file((e.path() / "cmdline").string()).value_or("");
    if (cmd.find("--input-format") != std::string::npos) out.insert(std::stoi(name));
  }
  return out;
}

std::string modelOfBody(const std::string& body) {
  json::error_code ec;
  auto v = json::parse(body, ec);
  return ec || !v.is_object() ? "" : str(v.as_object(), "model");
}

// The installed agent in stream mode: a restore target from its own model list reaches the
// live process, whose next request asks the Messages API for that model.
TEST(RestoreE2E, RealAgentTakesTheRestoreTargetInTheSameProcess) {
  std::string agent = testing::ClaudeAgentBin();
  if (auto why = testing::AgentMissing("claude", agent); !why.empty()) GTEST_SKIP() << why;
  testing::FakeMessagesAPI api;
  RestoreServer s(R"([{"id":"w1","dir":"$DIR","title":"P","model":"claude-sonnet-4-5"}])",
           fakeAPIEnv(api),
           std::filesystem::canonical(agent).string());
  Phone* phone = s.phone(240s);
  ASSERT_TRUE(phone);
  Phone& r = *phone;
  auto first = r.turn("hello", "c1");
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->at("ok").as_bool()) << str(*first, "message");

  // A refused target answers with the stored setting and the agent's own choices.
  ASSERT_TRUE(r.sendText(R"({"type":"setAutoRestoreTarget","reqId":"t0","engine":"claude","model":"no-such-model"})"));
  std::optional<json::object> cfg;
  cfg = r.reply("config", "t0");
  ASSERT_TRUE(cfg);
  std::string target;
  for (const auto& row : cfg->at("restoreTargets").as_array()) {
    if (str(row.as_object(), "platform") != "claude" || !row.as_object().contains("models")) continue;
    for (const auto& mc : row.as_object().at("models").as_array()) {
      std::string id = str(mc.as_object(), "id");
      if (target.empty() && id != "default" && id.find("sonnet") == std::string::npos) target = id;
    }
  }
  ASSERT_FALSE(target.empty()) << json::serialize(*cfg);
  ASSERT_TRUE(r.sendText(R"({"type":"setAutoRestoreModel","reqId":"a1","enabled":true})"));
  ASSERT_TRUE(r.sendText(R"({"type":"setAutoRestoreTarget","reqId":"t1","engine":"claude","model":")" + target + R"("})"));
  cfg = r.reply("config", "t1");
  ASSERT_TRUE(cfg);

  // The agent's session file gets a move; the next turn's end restores to the target.
  ASSERT_TRUE(r.sendText(R"({"type":"listWindows"})"));
  auto list = r.type("windows");
  ASSERT_TRUE(list);
  const std::string session = str(list->at("windows").as_array().at(0).as_object(), "session");
  ASSERT_FALSE(session.empty());
  const std::string file = s.sessionFile(session);
  ASSERT_TRUE(std::filesystem::exists(file)) << file;
  std::ofstream(file, std::ios::app) << fallbackLine("real-1", "claude-sonnet-4-5", "claude-stand-in-fallback");
  auto pids = agentProcessesIn(s.project());
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_TRUE(r.turn("second", "c2"));
  auto moved = r.type("modelNotice", "w1");
  auto restored = r.type("modelNotice", "w1");
  ASSERT_TRUE(moved && restored);
  EXPECT_EQ(str(restored->at("modelFallback").as_object(), "state"), "restored");
  EXPECT_EQ(str(restored->at("modelFallback").as_object(), "target"), target);

  const size_t asked = api.messageBodies().size();
  auto third = r.turn("third", "c3");
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->at("ok").as_bool()) << str(*third, "message");
  auto bodies = api.messageBodies();
  ASSERT_GT(bodies.size(), asked);
  const std::string model = modelOfBody(bodies.back());
  const std::string want = target.starts_with("claude-") ? target.substr(0, target.find('[')) : target;
  EXPECT_NE(model.find(want), std::string::npos) << model << " for " << target;
  EXPECT_EQ(agentProcessesIn(s.project()), pids) << "the same process took the target";
}

}  // namespace
}  // namespace zvt::cli
