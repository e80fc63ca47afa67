// A hub over the shared test sshd, with its frames collected, for the transfer and terminal tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>

#include "server/remotes/hub.hpp"
#include "testing/sshd/sshd.hpp"

namespace zvt::remotes::test {

using namespace std::chrono_literals;
using protocol::Outbound;

// A fresh directory under /tmp, removed with all its contents when the object goes.
struct Dir {
  std::string path;
  explicit Dir(const char* tag = "zvt-xfer") {
    std::string t = std::string("/tmp/") + tag + "-XXXXXX";
    // mkdtemp overwrites the X's in the buffer it is given, so the template has to be a writable
    // string of our own.
    path = ::mkdtemp(t.data());
    ::chmod(path.c_str(), 0755);
  }
  ~Dir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Collects frames from the emitting threads for a test thread to search. Nothing is ever dropped,
// so a test may ask for a frame long after it came.
class Frames {
 public:
  // Runs for each frame before it is stored, on the emitting thread.
  std::function<void(const Outbound&)> hook;
  void push(const Outbound& f) {
    // Called outside the lock: a hook that blocks stalls its emitter, while wait() and all() go on
    // working.
    if (hook) hook(f);
    std::lock_guard l(mu_);
    all_.push_back(f);
    cv_.notify_all();
  }
  // The first frame that `pred` accepts, waiting up to 60 s.
  std::optional<Outbound> wait(const std::function<bool(const Outbound&)>& pred) {
    std::unique_lock l(mu_);
    std::optional<Outbound> got;
    // Each wake scans again from the oldest frame, so one stored before the call matches at once.
    // `pred` runs under mu_ and must not call back into this object.
    cv_.wait_for(l, 60s, [&] {
      for (const auto& f : all_)
        if (pred(f)) {
          got = f;
          return true;
        }
      return false;
    });
    return got;
  }
  std::vector<Outbound> all() {
    std::lock_guard l(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Outbound> all_;
};

// Members go in reverse order, so the hub's reference is dropped before the frames, folders and
// store it was built on.
struct HubFixture : ::testing::Test {
  testing::Sshd* s = nullptr;
  std::unique_ptr<Store> store = NewStore("", nullptr);
  Frames frames;
  Dir home{"zvt-home"};
  Dir xfer{"zvt-xfer"};
  std::shared_ptr<Hub> hub;

  void SetUp() override {
    std::string why;
    s = testing::Sshd::Shared(&why);
    if (s == nullptr) GTEST_SKIP() << why;
  }
  void TearDown() override {
    if (hub) hub->Close();
  }
  void makeHub(HubSettings st = {}) {
    // These two replace whatever the caller put in `st`, keeping the runner's own home and key
    // agent out of the dial.
    st.dial.home = home.path;
    st.dial.agentSock.clear();
    hub = Hub::make(*store, nullptr, xfer.path, nullptr, [this](const Outbound& f) { frames.push(f); }, st);
  }
  std::string saveKeyRemote(int port) {
    Remote r;
    r.kind = "ssh";
    r.name = "test";
    r.host = "127.0.0.1";
    r.port = port;
    r.user = s->user();
    r.auth = "key";
    r.privateKey = s->clientKey();
    auto saved = store->Save({}, r);
    // A failed save marks the test failed but does not stop it; the caller then gets an empty id.
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().text());
    return saved ? saved->id : "";
  }
};

}  // namespace zvt::remotes::test
