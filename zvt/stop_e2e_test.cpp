// Stops, follow-ups and self-started turns end to end: the window Manager over the
// persistent claude driver, whose reports are bound as the server binds them, and the fake
// claude playing a persistent session as its process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "base/file.hpp"
#include "base/log.hpp"
#include "server/executor/caps.hpp"
#include "server/executor/claude_persistent.hpp"
#include "server/window/record/events.hpp"
#include "server/window/record/msglog.hpp"
#include "server/window/turn/followup.hpp"
#include "server/window/turn/intake.hpp"
#include "server/window/turn/runloop.hpp"
#include "server/window/turn/stophold.hpp"
#include "server/window/turn/turnstate.hpp"
#include "server/window/turn/workdone.hpp"
#include "zvt/streamwire.hpp"

namespace zvt::cli {
namespace {

using namespace std::chrono_literals;
using protocol::Outbound;

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

struct Frames {
  std::mutex mu;
  std::vector<Outbound> all;
  size_t count(const std::string& type) {
    std::lock_guard l(mu);
    size_t n = 0;
    for (const auto& f : all) n += f.type == type;
    return n;
  }
  std::vector<Outbound> of(const std::string& type) {
    std::lock_guard l(mu);
    std::vector<Outbound> out;
    for (const auto& f : all)
      if (f.type == type) out.push_back(f);
    return out;
  }
  std::string output() {
    std::lock_guard l(mu);
    std::string s;
    for (const auto& f : all)
      if (f.type == "output") s += f.data;
    return s;
  }
  std::vector<Outbound> since(size_t n) {
    std::lock_guard l(mu);
    return std::vector<Outbound>(all.begin() + static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end());
  }
  size_t size() {
    std::lock_guard l(mu);
    return all.size();
  }
};

class StopE2E : public ::testing::Test {
 protected:
  void start(const std::vector<std::pair<std::string, std::string>>& env) {
    char tmpl[] = "/tmp/zvt-stop-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(base::make_dirs(dir_ + "/bin"));
    ASSERT_TRUE(base::make_dirs(dir_ + "/project"));
    ASSERT_EQ(::symlink(FAKEENGINE_BIN, (dir_ + "/bin/claude").c_str()), 0);
    logFd_ = ::open((dir_ + "/server.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    base::set_log_fd(logFd_);

    auto e = base::Environ::current();
    e.set("ZVT_FAKE_LOG", dir_ + "/fake.jsonl");
    e.unset("ZVT_FAKE_SCRIPT");
    e.unset("ZVT_FAKE_CAPS");
    e.set("ZVT_FAKE_MODE", "stream");
    for (const auto& [k, v] : env) e.set(k, v);
    engine_ = std::make_shared<executor::StreamClaude>();
    engine_->Bin = dir_ + "/bin/claude";
    engine_->ExecForm = true;
    engine_->Stream.close_wait = 500ms;
    engine_->Stream.term_grace = 300ms;
    engine_->Env = e;
    bindStreamEngine(*engine_, "");
    auto multi = std::make_shared<executor::Multi>("claude");
    multi->Register("claude", engine_, executor::ClaudeCaps(), "");

    ASSERT_TRUE(base::write_file_atomic(dir_ + "/windows.json",
                                        R"([{"id":"w1","dir":")" + dir_ + R"(/project","title":"Project"}])"));
    window::installWorkHooks();
    window::stopSettings().grace = 300ms;
    m_ = window::NewManager(multi, "", dir_, dir_ + "/windows.json", base::Context::Background());
    setStreamManager(m_.get());
    sub_ = m_->Subscribe([this](const Outbound& f) {
      std::lock_guard l(frames_.mu);
      frames_.all.push_back(f);
    });
    w_ = m_->get("w1");
  }
  void TearDown() override {
    if (m_) {
      window::waitRunLoops(*m_);
      sub_.unsubscribe();
    }
    setStreamManager(nullptr);
    if (engine_) engine_->Close("w1");
    w_.reset();
    m_.reset();
    engine_.reset();
    window::stopSettings() = window::StopSettings{};
    base::set_log_fd(2);
    if (logFd_ >= 0) ::close(logFd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void send(const std::string& text, const std::string& cmd, bool followUp = false) {
    window::CommandRequest r;
    r.windowId = "w1";
    r.text = text;
    r.cmdID = cmd;
    r.followUp = followUp;
    window::CommandOpts(*m_, reply_, r);
  }
  std::string log() { return base::read_file(dir_ + "/server.log").value_or(""); }
  std::vector<std::string> convo() {
    std::vector<std::string> out;
    for (const auto& e : window::history(*w_))
      if (e.kind == "command" || e.kind == "output") out.push_back(e.kind + ":" + e.text);
    return out;
  }

  std::string dir_;
  int logFd_ = -1;
  std::shared_ptr<executor::StreamClaude> engine_;
  std::unique_ptr<window::Manager> m_;
  window::Subscription sub_;
  std::shared_ptr<window::Window> w_;
  Frames frames_;
  std::mutex repliesMu_;
  std::vector<Outbound> replies_;
  window::ReplyFn reply_ = [this](const Outbound& f) {
    std::lock_guard l(repliesMu_);
    replies_.push_back(f);
  };
};

const std::vector<std::pair<std::string, std::string>> kLifecycle = {{"ZVT_FAKE_CAPS", "msg_lifecycle_v1"}};

TEST_F(StopE2E, StopDuringATurnInterruptsItAndPinsTheCancel) {
  start({});
  send("slow", "c1");
  ASSERT_TRUE(waitUntil([&] { return frames_.output().find("working") != std::string::npos; }));
  window::Cancel(*m_, "w1");
  ASSERT_TRUE(waitUntil([&] { return frames_.count("turnDone") == 1; }));
  EXPECT_FALSE(frames_.of("turnDone")[0].ok);
  EXPECT_EQ(window::turnEnd(*w_), "cancelled");
  EXPECT_EQ(w_->info().lastTurnEnd, "cancelled");
  bool pinned = false;
  for (const auto& e : window::history(*w_)) pinned |= e.kind == "status" && e.text == "⏹ 已取消";
  EXPECT_TRUE(pinned);
  EXPECT_NE(log().find("[stop] window=w1 — asked the engine to interrupt this turn"), std::string::npos);
  EXPECT_EQ(log().find("force-killing this turn"), std::string::npos);
  EXPECT_NE(engine_->PidOf("w1"), 0) << "the interrupt ended the turn; the process lives on";
}

TEST_F(StopE2E, FollowUpIsReadByTheRunningTurnInOrder) {
  start(kLifecycle);
  send("slow", "c1");
  ASSERT_TRUE(waitUntil([&] { return frames_.output().find("working") != std::string::npos; }));
  send("more please", "c2", true);
  ASSERT_TRUE(waitUntil([&] { return frames_.count("followUp") == 1; }));
  auto fu = frames_.of("followUp")[0];
  EXPECT_EQ(fu.cmdId, "c2");
  EXPECT_EQ(fu.data, "more please");
  EXPECT_FALSE(fu.uid.empty());
  ASSERT_TRUE(waitUntil([&] { return frames_.output().find("took: more please") != std::string::npos; }));

  window::CancelFollowUp(*m_, reply_, "w1", "c2");
  {
    std::lock_guard l(repliesMu_);
    ASSERT_FALSE(replies_.empty());
    EXPECT_EQ(replies_.back().type, "error");
    EXPECT_EQ(replies_.back().MsgKey, "这条 Claude 已经读到了,撤不回");
  }

  send("finish", "c3", true);
  ASSERT_TRUE(waitUntil([&] { return frames_.count("turnDone") == 1; }));
  EXPECT_TRUE(frames_.of("turnDone")[0].ok);
  auto c = convo();
  std::vector<std::string> want = {"command:slow", "output:working", "command:more please", "output:took: more please",
                                   "command:finish", "output:took: finish"};
  std::string joined;
  for (const auto& e : c) joined += e + "\n";
  size_t at = 0;
  for (const auto& wnt : want) {
    size_t p = joined.find(wnt, at);
    ASSERT_NE(p, std::string::npos) << wnt << " in\n" << joined;
    at = p + wnt.size();
  }
}

// The engine answers a message and, a moment later, starts a turn by itself.
std::string selfScript(const std::string& dir) {
  const std::string init =
      R"({"type":"system","subtype":"init","session_id":"self-session","model":"fake-model","cwd":".","tools":[]})";
  auto assistant = [](const std::string& uuid, const std::string& text) {
    return R"({"type":"assistant","uuid":")" + uuid +
           R"(","session_id":"self-session","parent_tool_use_id":null,"message":{"id":"msg_)" + uuid +
           R"(","model":"fake-model","role":"assistant","content":[{"type":"text","text":")" + text + R"("}]}})";
  };
  auto result = [](const std::string& text, const std::string& origin) {
    return R"({"type":"result","subtype":"success","is_error":false,"result":")" + text +
           R"(","session_id":"self-session","duration_ms":5,"total_cost_usd":0.01,"usage":{"input_tokens":10,"output_tokens":3},"origin":{"kind":")" +
           origin + R"("}})";
  };
  std::string script =
      "read\nemit " + init + "\nemit " + assistant("u1", "on it") + "\nemit " + result("on it", "human") +
      "\nsleep 700\nemit " +
      R"({"type":"user","uuid":"self-note","message":{"role":"user","content":"<task-notification><task-id>t0</task-id><status>completed</status></task-notification>"},"origin":{"kind":"task-notification"}})" +
      "\nemit " + assistant("u2", "background job done") + "\nemit " + result("background job done", "task-notification") +
      "\nread\n";
  std::string path = dir + "/self.script";
  (void)base::write_file_atomic(path, script);
  return path;
}

TEST_F(StopE2E, SelfStartedTurnShowsAsRunningThenReports) {
  char tmpl[] = "/tmp/zvt-stop-script-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string scriptDir = tmpl;
  start({{"ZVT_FAKE_SCRIPT", selfScript(scriptDir)}});
  send("start the job", "c1");
  ASSERT_TRUE(waitUntil([&] { return frames_.count("turnDone") == 1; }));
  // Marked before the run loop's end: its settle may wait for the engine's file while the
  // self-started turn already begins.
  size_t mark = frames_.size();
  window::waitRunLoops(*m_);
  ASSERT_TRUE(waitUntil([&] { return frames_.count("selfTurnDone") == 1; }));
  std::vector<std::string> order;
  for (const auto& f : frames_.since(mark)) {
    if (f.type == "windowState") order.push_back("windowState:" + f.state);
    if (f.type == "history" || f.type == "selfTurnDone") order.push_back(f.type);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"windowState:running", "history", "windowState:idle", "selfTurnDone"}));
  auto done = frames_.of("selfTurnDone")[0];
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(done.title, "Project");
  EXPECT_EQ(window::getState(*w_), "idle");
  std::error_code ec;
  std::filesystem::remove_all(scriptDir, ec);
}

}  // namespace
}  // namespace zvt::cli
