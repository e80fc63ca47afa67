// The persistent stream's tests: the fake engine in its stream mode, run through a link
// named "claude", and what the tests read back of it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/executor/claude_persistent.hpp"

namespace zvt::executor::stream_test {

namespace json = boost::json;
using namespace std::chrono_literals;

// Waits for a condition that another thread makes true; false when it never does.
template <class F>
inline bool eventually(F&& f) {
  // Polls up to 1000 times with 10 ms between, so a condition that never holds costs about ten
  // seconds. The call after the loop catches one that became true during the last sleep. The
  // condition runs on the test's own thread and must take whatever lock its data needs.
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

class PersistentStream : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zvt-stream-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(base::make_dirs(dir_ + "/bin"));
    ASSERT_EQ(::symlink(FAKEENGINE_BIN, (dir_ + "/bin/claude").c_str()), 0);
    env_ = base::Environ::current();
    env_.set("ZVT_FAKE_LOG", dir_ + "/log.jsonl");
    env_.set("ZVT_FAKE_MODE", "stream");
    // A script or capability list set in the surrounding environment would otherwise reach the
    // fake engine; a test that wants capabilities calls caps().
    env_.unset("ZVT_FAKE_SCRIPT");
    env_.unset("ZVT_FAKE_CAPS");
    engine_ = std::make_unique<StreamClaude>();
    engine_->Bin = dir_ + "/bin/claude";
    engine_->ExecForm = true;
    // Far shorter than the driver's defaults of 5000 and 2000 ms, so a test that closes a stubborn
    // process stays quick.
    engine_->Stream.close_wait = 1000ms;
    engine_->Stream.term_grace = 300ms;
    engine_->Env = env_;
    log_fd_ = ::open((dir_ + "/server.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    base::set_log_fd(log_fd_);
  }
  void TearDown() override {
    // The order matters: the driver goes first, as its destructor waits for its short threads and
    // they may still log. Then logging returns to standard error, and only after that is the log
    // file closed and the directory removed.
    engine_.reset();
    base::set_log_fd(2);
    ::close(log_fd_);
    std::string cmd = "rm -rf " + dir_;
    (void)!std::system(cmd.c_str());
  }

  void caps(const std::string& list) {
    env_.set("ZVT_FAKE_CAPS", list);
    engine_->Env = env_;
  }

  Request req(const std::string& prompt, const std::string& window = "w1") {
    Request r;
    r.WindowID = window;
    r.Prompt = prompt;
    r.Dir = dir_;
    // Empty for a window's first turn, then the id of its last successful one. acquireOnce
    // compares it with the process's own session, so a stale id here would restart the process.
    r.SessionID = sessions_[window];
    r.MCPConfig = mcp_;
    return r;
  }

  RunResult run(const Request& r, const base::Context& ctx = base::Context::Background()) {
    {
      // Held only for the clearing: the output callback below takes the same mutex on a reader
      // thread, and keeping it across Run would deadlock.
      std::lock_guard lock(mu_);
      chunks_.clear();
    }
    auto rr = engine_->Run(ctx, r, [this](std::string_view c) {
      std::lock_guard lock(mu_);
      chunks_.emplace_back(c);
    });
    // A failed turn leaves the earlier id in place, so the next request still continues the last
    // good session.
    if (rr.ok()) sessions_[r.WindowID] = rr.result.SessionID;
    return rr;
  }

  void clear() {
    std::lock_guard lock(mu_);
    chunks_.clear();
  }
  bool saw(const std::string& chunk) {
    std::lock_guard lock(mu_);
    return std::find(chunks_.begin(), chunks_.end(), chunk) != chunks_.end();
  }
  std::vector<std::string> chunks() {
    std::lock_guard lock(mu_);
    return chunks_;
  }

  std::vector<json::object> log() {
    std::vector<json::object> out;
    auto text = base::read_file(dir_ + "/log.jsonl");
    // No log file yet reads as no records, so the helpers below can be polled from the moment a
    // test starts.
    if (!text) return out;
    for (auto line : base::split(*text, '\n'))
      if (!line.empty()) out.push_back(json::parse(json::string_view(line.data(), line.size())).as_object());
    return out;
  }
  std::vector<std::vector<std::string>> starts() {
    std::vector<std::vector<std::string>> out;
    for (auto& r : log())
      if (r.contains("argv")) out.push_back(json::value_to<std::vector<std::string>>(r.at("argv")));
    return out;
  }
  // Lines the driver wrote to the engine.
  std::vector<std::string> inputs() {
    std::vector<std::string> out;
    for (auto& r : log())
      if (r.contains("stdin")) out.push_back(json::value_to<std::string>(r.at("stdin")));
    return out;
  }
  // Searches everything logged since SetUp, earlier turns included; a needle must be unique to the
  // line it is meant to find.
  bool wrote(const std::string& needle) {
    for (auto& l : inputs())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  std::string serverLog() { return base::read_file(dir_ + "/server.log").value_or(""); }

  std::string dir_;
  base::Environ env_;
  std::unique_ptr<StreamClaude> engine_;
  int log_fd_ = -1;
  std::mutex mu_;
  std::vector<std::string> chunks_;
  std::map<std::string, std::string> sessions_;
  std::string mcp_;  // every request's MCP configuration
};

}  // namespace zvt::executor::stream_test
