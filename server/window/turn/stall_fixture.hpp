// A Manager over a scripted engine whose turns are functions, on a HOME of its own, with a
// window whose Claude session file the test writes: for the stall watch, the settle after a
// turn and the workflow watcher.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>

#include "base/file.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/record/sessions.hpp"
#include "server/window/turn/frames_fixture.hpp"
#include "server/window/turn/intake.hpp"
#include "server/window/turn/runloop.hpp"
#include "server/window/turn/stallprobe.hpp"

namespace zvt::window::stalltest {

using namespace std::chrono_literals;
using protocol::Outbound;
using testutil::Frames;

using TurnBody = std::function<executor::Result(const base::Context&, const executor::Request&, const executor::OutputFunc&)>;

class ScriptEngine : public Executor {
 public:
  executor::RunResult Run(const base::Context& ctx, const executor::Request& req, const executor::OutputFunc& out) override {
    TurnBody body;
    {
      std::lock_guard l(mu_);
      if (!script_.empty()) {
        body = std::move(script_.front());
        script_.pop_front();
      }
    }
    executor::RunResult r;
    if (body) r.result = body(ctx, req, out);
    return r;
  }
  void add(TurnBody b) {
    std::lock_guard l(mu_);
    script_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::deque<TurnBody> script_;
};

// A one-shot latch the engine and the test's clock meet at.
class Latch {
 public:
  void open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock l(mu_);
    cv_.wait_for(l, 20s, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

inline const char* kSession = "5b0c8d2e-1f7a-4c3e-9d6b-2a4e6f8b0c1d";

struct Fixture {
  testutil::TempDir dir;
  std::string home = dir.file("home");
  std::string proj = dir.file("proj");
  testutil::ScopedEnv homeEnv{"HOME", home};
  std::shared_ptr<ScriptEngine> engine = std::make_shared<ScriptEngine>();
  std::unique_ptr<Manager> m;
  Frames frames;
  Subscription sub;
  StallSettings saved = stallSettings();

  Fixture() {
    std::filesystem::create_directories(proj);
    std::filesystem::create_directories(projectDir());
    testutil::writeText(dir.file("windows.json"), R"([{"id":"w1","dir":")" + proj +
                                                      R"(","title":"T","claudeSession":")" + kSession + R"("}])");
    m = NewManager(engine, "", dir.path(), dir.file("windows.json"), base::Context::Background());
    sub = m->Subscribe(frames.fn());
  }
  ~Fixture() {
    shutDown();
    stallSettings() = saved;
  }
  // Ends the Manager, and with it every tail it still runs, while the test's settings hold.
  void shutDown() {
    if (!m) return;
    waitRunLoops(*m);
    sub.unsubscribe();
    m.reset();
  }
  std::string projectDir() const { return base::path_join(home, ".claude/projects/" + escapeProjectDir(proj)); }
  std::string sessionFile() const { return base::path_join(projectDir(), std::string(kSession) + ".jsonl"); }
  void send(const std::string& text) {
    CommandRequest r;
    r.windowId = "w1";
    r.text = text;
    CommandOpts(*m, [](const Outbound&) {}, r);
  }
};

// One assistant reply line of a Claude session file.
inline std::string replyLine(const std::string& uid, const std::string& text, int64_t tsMs) {
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(tsMs));
  auto secs = std::chrono::system_clock::to_time_t(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", std::gmtime(&secs));
  return R"({"type":"assistant","uuid":")" + uid + R"(","timestamp":")" + buf + "." +
         fmt::format("{:03d}", tsMs % 1000) + R"(Z","message":{"role":"assistant","content":[{"type":"text","text":")" +
         text + "\"}]}}\n";
}

inline void appendText(const std::string& path, const std::string& text) {
  std::string old = base::read_file(path).value_or("");
  testutil::writeText(path, old + text);
}

inline int64_t realNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace zvt::window::stalltest
