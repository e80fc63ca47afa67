// Real turns of the installed claude agent through the per-turn driver, against the
// loopback Messages API stand-in, with the approval hook going through `zvt __hook`.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/file.hpp"
#include "server/executor/claude.hpp"
#include "testing/agenthome/agent_home.hpp"
#include "testing/fakeapi/fake_api.hpp"

namespace zvt::executor {
namespace {

namespace json = boost::json;

// The server's side of the hook socket: records each request and allows the tool.
class HookServer {
 public:
  explicit HookServer(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path_.c_str(), path_.size());
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  ~HookServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool ok() const { return ok_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string line;
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, size_t(n));
        if (line.find('\n') != std::string::npos) break;
      }
      {
        std::lock_guard lock(mu_);
        seen_.push_back(line);
      }
      std::string reply =
          R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","permissionDecisionReason":""}})"
          "\n";
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::thread thread_;
};

class RealAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::ClaudeAgentMissing(); !why.empty()) GTEST_SKIP() << why;
    const char* zvt = std::getenv("ZVT_BIN");
    if (zvt == nullptr || ::access(zvt, X_OK) != 0) GTEST_SKIP() << "the zvt program is not built (ZVT_BIN)";
    home_ = std::make_unique<testing::AgentHome>("agent");
    ASSERT_TRUE(home_->ok());
    dir_ = home_->root();
    ASSERT_FALSE(home_->dir("home").empty());
    ASSERT_FALSE(home_->dir("work").empty());
    hooks_ = std::make_unique<HookServer>(dir_ + "/hook.sock");
    ASSERT_TRUE(hooks_->ok());

    claude_.Env = testing::ClaudeAgentEnv(dir_ + "/home", api_.url());
    claude_.Bin = testing::ClaudeAgentBin();
    claude_.QuorrelBin = zvt;
    claude_.HookSock = dir_ + "/hook.sock";
  }
  void TearDown() override {
    hooks_.reset();
    home_.reset();
  }

  RunResult run(Request req) {
    chunks_.clear();
    req.Dir = dir_ + "/work";
    req.Model = "claude-sonnet-4-5";
    auto [ctx, cancel] = base::Context::Background().with_timeout(std::chrono::seconds(120));
    auto rr = claude_.Run(ctx, req, [this](std::string_view c) { chunks_.emplace_back(c); });
    cancel();
    return rr;
  }

  testing::FakeMessagesAPI api_;
  std::unique_ptr<testing::AgentHome> home_;
  std::string dir_;  // its root
  std::unique_ptr<HookServer> hooks_;
  Claude claude_;
  std::vector<std::string> chunks_;
};

TEST_F(RealAgent, TurnWithToolUseAndResume) {
  Request req;
  req.WindowID = "w1";
  req.Prompt = std::string("please ") + testing::FakeMessagesAPI::kToolWord + " now";
  std::vector<std::string> agent;
  req.OnAgent = [&](const AgentEvent& e) { agent.push_back(e.Status + (e.Command ? " command" : "")); };
  req.SystemAppend = "Answer like a pirate-free zone.";
  auto rr = run(req);
  ASSERT_TRUE(rr.ok()) << rr.err->message();
  bool appended = false;
  for (auto& body : api_.messageBodies()) appended = appended || body.find("pirate-free zone") != std::string::npos;
  EXPECT_TRUE(appended) << "the appended system prompt reached the model";

  // The answer after the tool, sealed with the uid of its transcript line.
  auto at = std::find(chunks_.begin(), chunks_.end(), testing::FakeMessagesAPI::kToolDone);
  ASSERT_NE(at, chunks_.end());
  ASSERT_NE(at + 1, chunks_.end());
  auto uid = ParseSeal(*(at + 1));
  ASSERT_TRUE(uid);
  EXPECT_EQ(agent, (std::vector<std::string>{"running command", "done command"}));

  // The approval went through the hook socket, for this window.
  auto asks = hooks_->requests();
  ASSERT_EQ(asks.size(), 1u);
  json::value ask = json::parse(asks[0]);
  EXPECT_EQ(ask.at("windowId").as_string(), "w1");
  EXPECT_EQ(ask.at("payload").at("tool_name").as_string(), "Bash");

  // A real session file under the temporary home holds the sealed line.
  ASSERT_FALSE(rr.result.SessionID.empty());
  std::string session_file;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir_ + "/home/.claude/projects"))
    if (e.path().filename() == rr.result.SessionID + ".jsonl") session_file = e.path();
  ASSERT_FALSE(session_file.empty());
  EXPECT_NE(base::read_file(session_file).value_or("").find(*uid), std::string::npos);

  Request next;
  next.WindowID = "w1";
  next.Prompt = "and again";
  next.SessionID = rr.result.SessionID;
  // Every value flag in its "=" form, and the files the driver hands over.
  next.Effort = "high";
  next.PermissionMode = "acceptEdits";
  next.MCPConfig = R"({"mcpServers":{}})";
  next.CompactKeep = {dir_ + "/keep", 1000};
  auto again = run(next);
  ASSERT_TRUE(again.ok()) << again.err->message();

  EXPECT_EQ(again.result.SessionID, rr.result.SessionID);
  EXPECT_EQ(again.result.Summary, testing::FakeMessagesAPI::kAnswer);
}

TEST_F(RealAgent, OneShotAnswersWithoutTools) {
  Request req;
  req.Prompt = std::string("no tools here: ") + testing::FakeMessagesAPI::kToolWord;
  req.OneShot = true;
  auto rr = run(req);
  ASSERT_TRUE(rr.ok()) << rr.err->message();
  EXPECT_EQ(rr.result.Summary, testing::FakeMessagesAPI::kAnswer);
  EXPECT_TRUE(hooks_->requests().empty());
  for (auto& body : api_.messageBodies()) {
    json::value v = json::parse(body);
    auto* tools = v.as_object().if_contains("tools");
    EXPECT_TRUE(tools == nullptr || tools->as_array().empty());
  }
}

}  // namespace
}  // namespace zvt::executor
