// A Manager with one Claude window whose session file lives under a temporary HOME, and an
// engine that answers turns at once and stops background tasks, for the background-task tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "server/executor/tools.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/record/sessions.hpp"
#include "server/window/turn/runloop.hpp"
#include "server/window/turn/turnstate.hpp"

namespace zvt::window {
namespace {

using namespace std::chrono_literals;
using protocol::BgTask;
using protocol::Outbound;
using testutil::ManualClock;
using testutil::TempDir;

// The condition is tried about every 5 ms until the limit has passed, and once more after that, so
// one that came true during the last sleep still counts. No lock is held here, so the condition
// must take whatever locks its data needs.
inline bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// Answers every turn at once with the tasks it is told to report; StopBgTask fails with
// stopErr set.
class BgEngine : public Executor, public executor::BgTaskStopper {
 public:
  executor::RunResult Run(const base::Context&, const executor::Request& req, const executor::OutputFunc& out) override {
    {
      // The lock covers only the push. The callback below then runs with mu free; one that looked
      // at this engine would otherwise block on a mutex its own thread holds.
      std::lock_guard l(mu);
      prompts.push_back(req.Prompt);
    }
    out("ok");
    executor::RunResult r;
    std::lock_guard l(mu);
    // List and count come from report under one lock so that they agree: two reported tasks give
    // BgTasks 2.
    r.result.BgList = report;
    r.result.BgTasks = static_cast<int>(report.size());
    return r;
  }
  base::Status StopBgTask(const std::string& window, const std::string& task) override {
    std::lock_guard l(mu);
    // The call is noted before the failure is decided, so stops holds "w1/t1" even when stopErr
    // makes the stop fail.
    stops.push_back(window + "/" + task);
    if (stopErr) return base::Fail(executor::ErrNoLiveProcess, "gone");
    return base::Ok();
  }
  std::mutex mu;
  std::vector<std::string> prompts, stops;
  std::vector<BgTask> report;
  bool stopErr = false;
};

inline BgTask bgTask(std::string id, std::string name = "", int64_t startMs = 0) {
  BgTask t;
  t.id = std::move(id);
  t.name = std::move(name);
  t.startMs = startMs;
  return t;
}

struct BgFixture {
  // Members are built in the order written: dir must exist before the paths taken from it, and
  // HOME must point into it before the constructor body creates the Manager.
  TempDir dir;
  std::string home = dir.file("home");
  testutil::ScopedEnv homeEnv{"HOME", home};
  std::string project = dir.file("project");
  std::shared_ptr<BgEngine> engine = std::make_shared<BgEngine>();
  std::unique_ptr<Manager> m;
  std::shared_ptr<Window> w;
  std::mutex mu;
  std::vector<Outbound> frames, replies;
  Subscription sub;
  ReplyFn reply = [this](const Outbound& f) {
    std::lock_guard l(mu);
    replies.push_back(f);
  };

  BgFixture() {
    std::filesystem::create_directories(project);
    std::filesystem::create_directories(projectDir());
    // The project path is pasted into the JSON unescaped, so it must hold no quote or backslash.
    // The file has to be there before NewManager is given its path.
    testutil::writeText(dir.file("windows.json"), R"([{"id":"w1","dir":")" + project +
                                                      R"(","title":"T","claudeSession":"s1"}])");
    m = NewManager(engine, "", dir.path(), dir.file("windows.json"), base::Context::Background());
    sub = m->Subscribe([this](const Outbound& f) {
      std::lock_guard l(mu);
      frames.push_back(f);
    });
    w = m->get("w1");
  }
  ~BgFixture() {
    // Run loops end first, while the Manager and the window still exist. The subscription goes
    // next, as its callback writes into frames under mu.
    waitRunLoops(*m);
    sub.unsubscribe();
    w.reset();
    m.reset();
  }
  std::string projectDir() const { return home + "/.claude/projects/" + escapeProjectDir(project); }
  std::string sessionFile() const { return projectDir() + "/s1.jsonl"; }
  void setList(std::vector<BgTask> list) {
    base::MutexLock l(w->mu);
    // The size is read before the next line moves the list away.
    w->bgTasks = static_cast<int64_t>(list.size());
    w->bgTaskList = std::move(list);
    w->bgSetAt = Window::clock()();
  }
  std::vector<BgTask> list() {
    base::MutexLock l(w->mu);
    return w->bgTaskList;
  }
  size_t count(const std::string& type) {
    std::lock_guard l(mu);
    size_t n = 0;
    for (const auto& f : frames) n += f.type == type;
    return n;
  }
  std::vector<Outbound> takeReplies() {
    std::lock_guard l(mu);
    // The exchange leaves replies empty, so each call returns only what came since the one before.
    return std::exchange(replies, {});
  }
};

}  // namespace
}  // namespace zvt::window
