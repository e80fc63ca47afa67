#include "server/group/window/roledraft.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "base/file.hpp"
#include "base/log.hpp"
#include "server/executor/multi.hpp"
#include "server/window/core/testutil.hpp"

namespace zvt::window {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

// An engine that answers with a fixed text, or holds the run until its context ends.
class DraftEngine : public Executor {
 public:
  std::mutex mu;
  std::vector<executor::Request> runs;
  std::string answer;
  bool hold = false;
  bool isError = false;
  std::function<void()> onRun;

  executor::RunResult Run(const base::Context& ctx, const executor::Request& req, const executor::OutputFunc&) override {
    {
      std::lock_guard l(mu);
      runs.push_back(req);
    }
    if (onRun) onRun();
    executor::RunResult r;
    if (hold) {
      ctx.wait();
      r.err = ctx.err();
      return r;
    }
    r.result.Summary = answer;
    r.result.IsError = isError;
    return r;
  }
};

struct RoleDraftTest : ::testing::Test {
  TempDir tmp;
  std::shared_ptr<DraftEngine> engine = std::make_shared<DraftEngine>();
  std::unique_ptr<Manager> m;
  std::vector<protocol::Outbound> frames;
  ReplyFn reply = [this](const protocol::Outbound& f) { frames.push_back(f); };
  std::string logPath;
  int logFd = -1;

  void SetUp() override {
    auto multi = std::make_shared<executor::Multi>();
    executor::Capabilities caps;
    caps.supGoal = true;
    multi->Register("claude", engine, caps, "Claude");
    multi->Register("claude-2", engine, caps, "Claude 2");
    std::filesystem::create_directories(tmp.path() + "/state");
    m = NewManager(multi, "", tmp.path(), tmp.path() + "/state/windows.json", base::Context::Background());
    logPath = tmp.path() + "/log";
    logFd = ::open(logPath.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    base::set_log_fd(logFd);
  }
  void TearDown() override {
    base::set_log_fd(2);
    ::close(logFd);
    roleDraftTimeout() = 60s;
  }
  std::string log() { return base::read_file(logPath).value_or(""); }
  protocol::Inbound request(std::string engineName = "", std::string name = "Ann") {
    protocol::Inbound in;
    in.type = "memberRoleDraft";
    in.reqId = "r1";
    in.engine = std::move(engineName);
    protocol::MemberRoleDraft d;
    d.name = std::move(name);
    in.draft = d;
    return in;
  }
};

TEST_F(RoleDraftTest, ANameGivesTheCleanedRoleFromAOneShotRun) {
  engine->answer = "好的,这是「Ann」的职责:\n<role>\n负责写测试并跑通。\n</role>\n有需要再说";
  MemberRoleDraft(*m, base::Context::Background(), reply, "", request());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, "memberRoleDraft");
  EXPECT_EQ(frames[0].reqId, "r1");
  EXPECT_EQ(frames[0].text, "负责写测试并跑通。");
  ASSERT_EQ(engine->runs.size(), 1u);
  const auto& req = engine->runs[0];
  EXPECT_TRUE(req.OneShot);
  EXPECT_EQ(req.Model, "haiku");
  EXPECT_EQ(req.Dir, tmp.path() + "/state/roledraft");
  EXPECT_TRUE(req.WindowID.empty());
  EXPECT_TRUE(req.SessionID.empty());
  struct stat st{};
  ASSERT_EQ(::stat(req.Dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(log().find("memberRoleDraft: engine=claude model=haiku ok in"), std::string::npos) << log();
}

TEST_F(RoleDraftTest, RefusalsComeBeforeAnyRun) {
  struct Case {
    std::string engine, name, key;
    bool withDraft = true;
  } cases[] = {
      {"codex-2", "Ann", "这个平台暂时不能用来生成职责,换成 Claude 试试"},
      {"gemini", "Ann", "这个平台暂时不能用来生成职责,换成 Claude 试试"},
      {"", " \n", "成员名不能为空"},
      {"", "Ann", "缺少成员参数", false},
  };
  for (const auto& c : cases) {
    frames.clear();
    auto in = request(c.engine, c.name);
    if (!c.withDraft) in.draft.reset();
    MemberRoleDraft(*m, base::Context::Background(), reply, "", in);
    ASSERT_EQ(frames.size(), 1u) << c.engine;
    EXPECT_EQ(frames[0].type, "error");
    EXPECT_EQ(frames[0].reqId, "r1");
    EXPECT_EQ(frames[0].MsgKey, c.key) << c.engine;
  }
  EXPECT_TRUE(engine->runs.empty());
}

TEST_F(RoleDraftTest, ModelNames) {
  struct Case {
    std::string requested, used;
  } cases[] = {
      {"opus", "opus"}, {" sonnet ", "sonnet"}, {"big model", "haiku"}, {"-x", "haiku"}, {std::string(201, 'm'), "haiku"},
      {"", "haiku"},
  };
  for (const auto& c : cases) EXPECT_EQ(roleDraftModel(c.requested, {}), c.used) << c.requested;
  ProviderCheck pc;
  pc.isProvider = true;
  pc.model = "their-model";
  EXPECT_EQ(roleDraftModel("", pc), "their-model");
  EXPECT_NE(log().find("ignoring odd model name \"big model\""), std::string::npos);
}

TEST_F(RoleDraftTest, TimeOutNamesTheLimit) {
  engine->hold = true;
  roleDraftTimeout() = 200ms;
  MemberRoleDraft(*m, base::Context::Background(), reply, "", request());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].MsgKey, "生成职责超时了(%d 秒没有结果),再试一次");
  ASSERT_EQ(frames[0].MsgArgs.size(), 1u);
  EXPECT_NE(log().find("timed out after 0.200s"), std::string::npos) << log();
}

TEST_F(RoleDraftTest, AGoneConnectionGetsNoFrame) {
  engine->hold = true;
  auto [conn, cancel] = base::Context::Background().with_cancel();
  engine->onRun = cancel;
  MemberRoleDraft(*m, conn, reply, "", request());
  EXPECT_TRUE(frames.empty());
  EXPECT_NE(log().find("memberRoleDraft: engine=claude model=haiku cancelled — the connection that asked is gone"),
            std::string::npos)
      << log();
}

TEST_F(RoleDraftTest, FailuresAreShortAndMasked) {
  engine->answer = "";
  MemberRoleDraft(*m, base::Context::Background(), reply, "", request());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].MsgKey, "模型没有写出职责,再试一次");

  frames.clear();
  engine->isError = true;
  engine->answer = "claude reported error: key sk-ant-abcdefghijklmnopqrstuvwxyz0123456789 refused\nsecond line";
  MemberRoleDraft(*m, base::Context::Background(), reply, "", request());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].MsgKey, "生成职责失败:%s");
  EXPECT_EQ(log().find("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << log();
  EXPECT_NE(log().find("<长串>"), std::string::npos);
  // The prompt never reaches the log.
  EXPECT_EQ(log().find("要写职责的成员"), std::string::npos);

  auto f = roleDraftFailure(*m, "", "claude", false, "claude reported error: boom\nmore");
  EXPECT_EQ(f.MsgKey, "生成职责失败:%s");
  ASSERT_EQ(f.MsgArgs.size(), 1u);
  // The account an empty engine resolved to is the one named.
  frames.clear();
  engine->answer = "OAuth token has expired";
  MemberRoleDraft(*m, base::Context::Background(), reply, "", request());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].MsgKey, "账号「%s」没有登录(已退出或过期)。到「AI 管理」重新登录它,或换一个已登录的账号再生成。");
  EXPECT_EQ(frames[0].reqId, "r1");
}

}  // namespace
}  // namespace zvt::window
