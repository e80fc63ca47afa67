// The in-process engine that plays the persistent stream's controls (stop, interrupt,
// follow-ups, self-started turns) and the window fixture shared by the turn tests.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "base/file.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/record/events.hpp"
#include "server/window/record/msglog.hpp"
#include "server/window/turn/followup.hpp"
#include "server/window/turn/idleout.hpp"
#include "server/window/turn/intake.hpp"
#include "server/window/turn/runloop.hpp"
#include "server/window/turn/stophold.hpp"
#include "server/window/turn/turnhooks.hpp"
#include "server/window/turn/turnstate.hpp"
#include "server/window/turn/workdone.hpp"

namespace zvt::window {
namespace {

using namespace std::chrono_literals;
using protocol::Outbound;
using testutil::TempDir;

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// Plays the persistent engine: Run waits until cancelled or interrupted; Interrupt ends the
// turn when `obeys` is set; follow-up calls are recorded and answered by `fuOk`.
class StreamEngine : public Executor,
                     public executor::Closer,
                     public executor::Interrupter,
                     public executor::IdleTurnReporter,
                     public executor::FollowUpper,
                     public executor::SessionIdler {
 public:
  bool interruptible = true;  // Interrupt reports the request written
  bool obeys = true;          // and the turn then ends
  bool fuOk = true;
  bool idleActive = false;
  Idle idle{true, false};

  executor::RunResult Run(const base::Context& ctx, const executor::Request&, const executor::OutputFunc& out) override {
    {
      std::lock_guard l(mu_);
      ++started_;
      running_ = true;
      cv_.notify_all();
    }
    out("working");
    std::unique_lock l(mu_);
    while (!cv_.wait_for(l, 5ms, [&] { return interrupted_ || ctx.done() || finish_; })) {
    }
    running_ = false;
    executor::RunResult r;
    r.result.InputTokens = 10;
    r.result.OutputTokens = 3;
    r.result.DurationMs = 5;
    if (finish_) {
      finish_ = false;
      return r;
    }
    if (interrupted_) {
      interrupted_ = false;
      r.err = base::Error(executor::ErrInterrupted, "interrupted");
    } else {
      r.err = base::Error(base::ErrCanceled, "killed");
    }
    return r;
  }
  void Close(const std::string& id) override {
    std::lock_guard l(mu_);
    closed_.push_back(id);
    idleActive = false;
  }
  bool Interrupt(const std::string&) override {
    std::lock_guard l(mu_);
    ++interrupts_;
    if (!interruptible) return false;
    if (obeys && running_) {
      interrupted_ = true;
      cv_.notify_all();
    }
    return true;
  }
  bool IdleTurnActive(const std::string&) override {
    std::lock_guard l(mu_);
    return idleActive;
  }
  base::Status SubmitFollowUp(const std::string&, const std::string&, const std::string& id) override {
    std::lock_guard l(mu_);
    calls_.push_back("submit " + id);
    if (!fuOk) return base::Fail(executor::ErrFollowUpRefused, "no");
    return base::Ok();
  }
  base::Status CancelFollowUp(const std::string&, const std::string& id) override {
    std::lock_guard l(mu_);
    calls_.push_back("cancel " + id);
    if (!fuOk) return base::Fail(executor::ErrNoLiveProcess, "no process");
    return base::Ok();
  }
  base::Status SendFollowUpNow(const std::string&, const std::string& id) override {
    std::lock_guard l(mu_);
    calls_.push_back("now " + id);
    if (!fuOk) return base::Fail(executor::ErrNoLiveProcess, "no process");
    return base::Ok();
  }
  Idle SessionIdle(const std::string&) override {
    std::lock_guard l(mu_);
    return idle;
  }

  void finish() {
    std::lock_guard l(mu_);
    finish_ = true;
    cv_.notify_all();
  }
  void waitStarted(int n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return started_ >= n; });
  }
  int interrupts() {
    std::lock_guard l(mu_);
    return interrupts_;
  }
  std::vector<std::string> closed() {
    std::lock_guard l(mu_);
    return closed_;
  }
  std::vector<std::string> calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  void setIdleActive(bool on) {
    std::lock_guard l(mu_);
    idleActive = on;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0, interrupts_ = 0;
  bool interrupted_ = false, finish_ = false, running_ = false;
  std::vector<std::string> closed_, calls_;
};

// An engine with nothing but Run: a stop can only end its turn by force.
class PlainEngine : public Executor {
 public:
  executor::RunResult Run(const base::Context& ctx, const executor::Request&, const executor::OutputFunc&) override {
    started = true;
    ctx.wait();
    return {{}, base::Error(base::ErrCanceled, "killed")};
  }
  std::atomic<bool> started{false};
};

struct Frames {
  std::mutex mu;
  std::vector<Outbound> all;
  SendFn fn() {
    return [this](const Outbound& f) {
      std::lock_guard l(mu);
      all.push_back(f);
    };
  }
  std::vector<std::string> types() {
    std::lock_guard l(mu);
    std::vector<std::string> t;
    for (const auto& f : all)
      if (f.type != "windows") t.push_back(f.type);
    return t;
  }
  std::vector<Outbound> of(const std::string& type) {
    std::lock_guard l(mu);
    std::vector<Outbound> out;
    for (const auto& f : all)
      if (f.type == type) out.push_back(f);
    return out;
  }
  size_t count(const std::string& type) { return of(type).size(); }
  void clear() {
    std::lock_guard l(mu);
    all.clear();
  }
};

protocol::BgTask task(std::string id) {
  protocol::BgTask t;
  t.id = std::move(id);
  t.name = "task " + t.id;
  return t;
}

using testutil::ManualClock;

struct Fixture {
  TempDir dir;
  std::shared_ptr<Executor> exec;
  std::unique_ptr<Manager> m;
  Frames frames;
  Subscription sub;
  std::vector<Outbound> replies;
  ReplyFn reply = [this](const Outbound& f) { replies.push_back(f); };
  testutil::LogCapture log;
  std::shared_ptr<Window> w;

  explicit Fixture(std::shared_ptr<Executor> e = std::make_shared<StreamEngine>()) : exec(std::move(e)) {
    stopSettings().grace = 150ms;
    stopSettings().workCheck = 100ms;
    stopSettings().settle = 0ms;
    installWorkHooks();
    testutil::writeText(dir.file("windows.json"), R"([{"id":"w1","dir":"/tmp","title":"T"}])");
    m = NewManager(exec, "", dir.path(), dir.file("windows.json"), base::Context::Background());
    sub = m->Subscribe(frames.fn());
    w = m->get("w1");
  }
  ~Fixture() {
    if (m) {
      waitRunLoops(*m);
      sub.unsubscribe();
    }
    w.reset();
    m.reset();  // waits for the timers
    stopSettings() = StopSettings{};
    turnHooks().beginWork = nullptr;
    turnHooks().endWorkTurn = nullptr;
  }
  StreamEngine& engine() { return *std::static_pointer_cast<StreamEngine>(exec); }
  void send(const std::string& text, const std::string& cmd = "", bool followUp = false) {
    CommandRequest r;
    r.windowId = "w1";
    r.text = text;
    r.cmdID = cmd;
    r.followUp = followUp;
    CommandOpts(*m, reply, r);
  }
  bool logHas(const std::string& s) { return log.text().find(s) != std::string::npos; }
  bool pinned(const std::string& text) {
    for (const auto& e : history(*w))
      if (e.text == text) return true;
    return false;
  }
  void waitIdle() {
    ASSERT_TRUE(waitUntil([&] { return frames.count("turnDone") > 0 && getState(*w) != "running"; }));
    waitRunLoops(*m);
  }
};


}  // namespace
}  // namespace zvt::window
