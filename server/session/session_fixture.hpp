// What the session tests share: a Host that records what a session asks of it, frames to
// send, the process's thread count and its log.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/workers.hpp"
#include "server/protocol/frames.hpp"
#include "server/session/host.hpp"
#include "testing/run/log_capture.hpp"

namespace zvt::session::test {

using protocol::Outbound;

// Stands in for the host behind a session. Replies are canned or built from the public fields, so
// a test sets those fields and reads back what the session did. It holds one subscriber at a time:
// a second Subscribe replaces the first.
class FakeHost : public Host {
 public:
  // The closures returned here capture this, so the host must outlive the subscription.
  Subscription Subscribe(FrameFn send) override {
    std::lock_guard lk(mu);
    subscriber = send;
    Outbound w;
    w.type = "windows";
    w.windows = windows;
    // Sent with mu still held, so a broadcast, which takes mu to find the subscriber, cannot get
    // its frame in ahead of this window list. The callback must not call back into a method that
    // locks mu, since the mutex is not recursive.
    send(protocol::share(w));
    return {[this] {
              std::lock_guard lk(mu);
              subscriber = nullptr;
              unsubscribed = true;
            },
            [this](const std::string& n) {
              std::lock_guard lk(mu);
              clientNames.push_back(n);
            }};
  }
  // Copies the callback under mu and calls it after release, so the callback may itself
  // unsubscribe without deadlock. A call already copied can still arrive just after an
  // unsubscribe. With no subscriber the frame is dropped.
  void broadcast(const Outbound& f) {
    FrameFn s;
    {
      std::lock_guard lk(mu);
      s = subscriber;
    }
    if (s) s(protocol::share(f));
  }
  std::pair<std::string, std::string> DeviceInfo() override { return {"box", "Linux"}; }
  std::vector<protocol::ICEServer> ICEServers() override { return ice; }
  Outbound DeviceInfoFrame() override {
    Outbound f;
    f.type = "deviceInfo";
    f.host = "box";
    return f;
  }
  // The window id shows in the host field, "w1" giving "guest:w1", which tells this reply from the
  // plain "box" one.
  Outbound GuestDeviceInfoFrame(const std::string& win) override {
    Outbound f;
    f.type = "deviceInfo";
    f.host = "guest:" + win;
    return f;
  }
  std::optional<Outbound> WindowHistoryFrame(const std::string& win) override {
    historyAsks++;
    Outbound f;
    f.type = "history";
    f.windowId = win;
    return f;
  }
  void NoteInbound(const std::string&) override {}
  void ListWindows(const ReplyFn& reply) override {
    Outbound w;
    w.type = "windows";
    w.windows = windows;
    reply(w);
  }
  // Two asks that differ only in their window, so a test can tell which window's ask was passed
  // on.
  std::vector<Outbound> PendingAsks() override {
    Outbound a;
    a.type = "permissionAsk";
    a.windowId = "w1";
    Outbound b = a;
    b.windowId = "w2";
    return {a, b};
  }
  void Ack(const std::string&, const std::string&, int64_t) override {}
  void NoteWindowLocale(const std::string&, const std::string&) override {}
  Outbound configFrame(const std::string& reqId) override {
    Outbound f;
    f.type = "config";
    f.reqId = reqId;
    return f;
  }
  void SetConfig(const ReplyFn&, const std::string&, const std::string&) override {}
  void SetUploadTTL(const ReplyFn&, const std::string&, int64_t) override {}
  localterm::Manager* LocalTerms() override { return localTerms; }

  std::mutex mu;
  FrameFn subscriber;
  // Stays true once set; a later Subscribe does not clear it.
  bool unsubscribed = false;
  std::vector<std::string> clientNames;
  std::vector<protocol::WindowInfo> windows;
  // Atomic because WindowHistoryFrame counts without taking mu.
  std::atomic<int> historyAsks{0};
  std::vector<protocol::ICEServer> ice;
  localterm::Manager* localTerms = nullptr;
};

inline protocol::WindowInfo win(std::string id, std::string engine = "claude") {
  protocol::WindowInfo w;
  w.id = std::move(id);
  w.engine = std::move(engine);
  return w;
}

inline Outbound frame(std::string type, std::string win = "") {
  Outbound f;
  f.type = std::move(type);
  f.windowId = std::move(win);
  return f;
}

// Keeps order and duplicates, so a test can compare whole sequences.
inline std::vector<std::string> types(const std::vector<Outbound>& fs) {
  std::vector<std::string> t;
  for (const auto& f : fs) t.push_back(f.type);
  return t;
}

using zvt::testing::LogCapture;

// Less the pooled workers that wait for work: they hold nothing and end on their own.
inline size_t threadCount() {
  size_t n = 0;
  // Linux lists one entry here per live thread, the caller's included.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  // With 9 entries and 3 idle workers the result is 6.
  return n - base::idleWorkers();
}

}  // namespace zvt::session::test
