// A backend on fake components with a clock the test moves, input channels that record what
// they were sent, and the process log caught in a file.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/file.hpp"
#include "base/log.hpp"
#include "server/desktop/backend.hpp"
#include "testing/desktopfakes/fakes.hpp"
#include "testing/run/log_capture.hpp"

namespace zvt::desktop::test {

using namespace std::chrono_literals;

using zvt::testing::LogCapture;

// Polls cond for up to 10 s.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// One input channel as a peer would hand it over.
class Channel {
 public:
  Channel(std::string peer, uint64_t id) : ch(std::make_shared<rtc::InputChannel>()) {
    ch->peer = std::move(peer);
    ch->id = id;
    ch->send = [this](std::string_view m) -> base::Status {
      std::lock_guard lk(mu);
      ++attempts;
      if (failSends) return base::Failf("data channel closed");
      got.emplace_back(m);
      cv.notify_all();
      return base::Ok();
    };
    ch->close = [this] {
      std::lock_guard lk(mu);
      closed = true;
    };
  }
  // Everything received so far that contains part.
  std::vector<std::string> with(std::string_view part) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& m : got)
      if (m.find(part) != std::string::npos) out.push_back(m);
    return out;
  }
  // Waits until n messages containing part have arrived; the nth, or "" after 10 s.
  std::string wait(std::string_view part, size_t n = 1) {
    std::unique_lock lk(mu);
    std::string found;
    cv.wait_for(lk, 10s, [&] {
      size_t k = 0;
      for (const auto& m : got)
        if (m.find(part) != std::string::npos && ++k == n) {
          found = m;
          return true;
        }
      return false;
    });
    return found;
  }
  size_t count(std::string_view part) { return with(part).size(); }
  void setFailSends(bool f) {
    std::lock_guard lk(mu);
    failSends = f;
  }
  int sendAttempts() {
    std::lock_guard lk(mu);
    return attempts;
  }
  bool wasClosed() {
    std::lock_guard lk(mu);
    return closed;
  }

  std::shared_ptr<rtc::InputChannel> ch;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  bool failSends = false, closed = false;
  int attempts = 0;
};

struct Rig {
  std::shared_ptr<FakeCapturer> cap = std::make_shared<FakeCapturer>();
  std::shared_ptr<FakeInjector> inj = std::make_shared<FakeInjector>();
  std::shared_ptr<FakeClipboard> clip = std::make_shared<FakeClipboard>();
  std::shared_ptr<FakeLocker> lock = std::make_shared<FakeLocker>();
  std::shared_ptr<FakeAnnotator> annot = std::make_shared<FakeAnnotator>();
  std::atomic<int64_t> clockMs{1'000'000};
  std::string advisory;
  std::unique_ptr<Backend> b;
  std::vector<std::unique_ptr<Channel>> channels;
  int pings = 0;

  // The backend's loops send on the channels until it is gone.
  ~Rig() { b.reset(); }

  Tuning tuning() {
    Tuning t;
    t.statsEvery = 20ms;
    t.clipEvery = 10ms;
    t.cursorEvery = 2ms;
    t.permissionsEvery = 10ms;
    t.focusEvery = 10ms;
    t.now = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clockMs.load())); };
    t.advisory = [this] { return advisory; };
    return t;
  }
  void build(Components c) { b = std::make_unique<Backend>(std::move(c), tuning()); }
  void build() { build({cap, inj, clip, lock, annot}); }
  void advance(std::chrono::milliseconds d) { clockMs += d.count(); }

  Channel& open(const std::string& peer, const std::string& locale = "") {
    channels.push_back(std::make_unique<Channel>(peer, channels.size() + 1));
    channels.back()->ch->locale = locale;
    b->OnInputOpen(channels.back()->ch);
    return *channels.back();
  }
  void send(Channel& c, std::string_view msg) { b->HandleInput(c.ch, msg); }
  // Waits until every message sent on c before has been handled (messages of one channel
  // are handled in order).
  bool flush(Channel& c) {
    std::string ts = std::to_string(++pings);
    send(c, R"({"t":"ping","ts":)" + ts + "}");
    return !c.wait(R"({"t":"pong","ts":)" + ts + "}").empty();
  }
  base::Result<rtc::StopFn> start(const std::string& peer) {
    return b->StartCapture(peer, [](std::string_view, std::chrono::nanoseconds) {});
  }
  std::vector<int64_t> bitrates() {
    std::lock_guard lk(cap->mu);
    return cap->bitrates;
  }
  std::vector<CaptureConfig> starts() {
    std::lock_guard lk(cap->mu);
    return cap->starts;
  }
};

}  // namespace zvt::desktop::test
