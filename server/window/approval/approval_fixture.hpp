// A Manager with one window "w" over a project folder, and two subscribed clients whose
// frames are collected, for the approval tests.
#pragma once

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "server/window/approval/approval.hpp"
#include "server/window/core/manager.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/record/events.hpp"

namespace zvt::window::testutil {

// Collects the frames a subscription delivers, so a test can wait for one or count them. The
// callback from fn() keeps a bare pointer to this object, so the object must stay alive until the
// subscription has ended.
class Frames {
 public:
  SendFn fn() {
    return [this](const protocol::Outbound& f) {
      {
        std::lock_guard l(mu_);
        got_.push_back(f);
      }
      cv_.notify_all();
    };
  }
  // The n-th frame of the type (1 = first), waiting up to 20 s for it.
  std::optional<protocol::Outbound> waitFor(const std::string& type, size_t n = 1) {
    std::unique_lock l(mu_);
    std::optional<protocol::Outbound> out;
    cv_.wait_for(l, std::chrono::seconds(20), [&] {
      size_t seen = 0;
      for (const auto& f : got_) {
        // The counter only moves on a matching type. With ask, done, ask collected, the second
        // "permissionAsk" is the third frame.
        if (f.type == type && ++seen == n) {
          out = f;
          return true;
        }
      }
      return false;
    });
    return out;
  }
  size_t count(const std::string& type) {
    std::lock_guard l(mu_);
    size_t n = 0;
    for (const auto& f : got_) n += f.type == type;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<protocol::Outbound> got_;
};

struct ApprovalFixture {
  TempDir dir;
  std::string project;
  std::pair<base::Context, base::CancelFunc> life = base::Context::Background().with_cancel();
  // ctx and stop refer into life, which must therefore be declared before them.
  base::Context& ctx = life.first;
  base::CancelFunc& stop = life.second;
  std::unique_ptr<Manager> m;
  Frames a, b;
  Subscription sa, sb;
  // Copied before a test can change them: askWaits() and hookLimits() hand out references to
  // settings shared by the whole process, and the destructor puts these copies back.
  AskWaits savedWaits = askWaits();
  HookLimits savedLimits = hookLimits();

  ApprovalFixture() {
    project = dir.file("proj");
    EXPECT_TRUE(base::make_dirs(project, 0755));
    std::string rec = R"([{"id":"w","dir":")" + project + R"(","title":"W"}])";
    writeText(dir.file("windows.json"), rec);
    m = NewManager(nullptr, "", dir.path(), dir.file("windows.json"), ctx);
    sa = m->Subscribe(a.fn());
    sb = m->Subscribe(b.fn());
  }
  // Unsubscribing comes first because a and b are destroyed before m, and m must not call into
  // them by then.
  ~ApprovalFixture() {
    sa.unsubscribe();
    sb.unsubscribe();
    askWaits() = savedWaits;
    hookLimits() = savedLimits;
    stop();
  }
  std::shared_ptr<Window> win() { return m->get("w"); }
  std::vector<protocol::Event> events() { return history(*win()); }
  std::vector<pinnedEvent> pins() {
    auto w = win();
    base::MutexLock l(w->mu);
    return w->pins;
  }
  // Runs the blocking request on its own thread so the test can answer it. The future's destructor
  // waits for that thread, so an ask left open holds up the end of the test.
  std::future<ApprovalVerdict> approve(std::string askID, std::string tool, std::string input) {
    return std::async(std::launch::async, [this, askID, tool, input] {
      return RequestApproval(*m, "w", askID, tool, input);
    });
  }
};

}  // namespace zvt::window::testutil
