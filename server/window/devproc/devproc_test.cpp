#include "server/window/devproc/devproc.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <signal.h>

#include "server/window/core/testutil.hpp"

namespace zvt::window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::Outbound;
using testutil::TempDir;

TEST(PreviewURL, PicksTheFirstAddressAPhoneCanOpen) {
  struct Case {
    const char* line;
    const char* lan;
    const char* want;
  } cases[] = {
      {"Local: http://localhost:5173/ Network: http://192.168.1.20:5173/", "192.168.1.5",
       "http://192.168.1.20:5173/"},
      {"listening on http://0.0.0.0:3000", "192.168.1.5", "http://192.168.1.5:3000"},
      {"listening on http://0.0.0.0:3000", "", ""},
      {"at http://127.0.0.1:8000 and 'https://dev.example.test/app?x=1'", "", "https://dev.example.test/app?x=1"},
      {"http://[::1]:8080/ then http://[::]:8080/", "10.0.0.7", "http://10.0.0.7:8080/"},
      {"no address here", "10.0.0.7", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pickPreviewURL(c.line, c.lan), c.want) << c.line;
  EXPECT_EQ(hostOf("https://a.b:1/c"), "a.b");
  EXPECT_EQ(hostOf("http://host/x:1"), "host");
}

class DevProc : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<Manager> m;
  std::shared_ptr<Window> w;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Outbound> frames;
  Subscription sub;

  void SetUp() override {
    fs::create_directories(dir.file("state"));
    fs::create_directories(dir.file("work"));
    m = NewManager(nullptr, "", dir.path(), dir.file("state/windows.json"), base::Context::Background(),
                   ManagerOptions{});
    m->slot<DevProcState>().lanIP = [] { return std::string("192.168.7.9"); };
    w = std::make_shared<Window>("w1", dir.file("work"), "");
    {
      base::MutexLock l(m->mu);
      m->windows["w1"] = w;
      m->order.push_back("w1");
    }
    sub = m->Subscribe([this](const Outbound& f) {
      std::lock_guard l(mu);
      frames.push_back(f);
      cv.notify_all();
    });
  }
  void TearDown() override {
    StopProcess(*m, "w1");
    finalState();
    sub.unsubscribe();
  }
  // The first frame of `type` after those already seen, within `bound`.
  std::optional<Outbound> next(const std::string& type, size_t& seen, std::chrono::milliseconds bound = 10s) {
    std::unique_lock l(mu);
    std::optional<Outbound> got;
    cv.wait_for(l, bound, [&] {
      for (; seen < frames.size(); seen++) {
        if (frames[seen].type == type) {
          got = frames[seen++];
          return true;
        }
      }
      return false;
    });
    return got;
  }
  // The runner's final state message, or "" when none came.
  std::string finalState() {
    std::unique_lock l(mu);
    std::string msg;
    cv.wait_for(l, 10s, [&] {
      for (const auto& f : frames)
        if (f.type == "processState" && !f.running) msg = f.message;
      return !msg.empty() || !w->processRunning();
    });
    return msg;
  }
  std::vector<Outbound> replies(const std::string& cmd, const std::string& id = "w1") {
    std::vector<Outbound> got;
    RunProcess(*m, [&](const Outbound& f) { got.push_back(f); }, id, cmd);
    return got;
  }
};

TEST_F(DevProc, AnnouncesOnlyTheLanAddressAndStreamsPartialLines) {
  ASSERT_TRUE(replies("echo http://localhost:5173/; echo http://0.0.0.0:3000/; printf abc; sleep 60").empty());
  size_t seen = 0;
  auto started = next("processState", seen);
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->running);
  EXPECT_EQ(started->message, "started: echo http://localhost:5173/; echo http://0.0.0.0:3000/; printf abc; sleep 60");
  size_t p = 0;
  auto preview = next("previewUrl", p);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->url, "http://192.168.7.9:3000/");
  EXPECT_FALSE(next("previewUrl", p, 300ms)) << "one address per run";
  std::vector<std::string> lines;
  for (size_t o = 0; lines.size() < 3;) {
    auto f = next("processOutput", o);
    ASSERT_TRUE(f);
    lines.push_back(f->data);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"http://localhost:5173/", "http://0.0.0.0:3000/", "abc"}));
  EXPECT_EQ(w->getPreviewURL(), "http://192.168.7.9:3000/");

  auto again = replies("true");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].MsgKey, "已经有一个进程在跑,先停掉它");
  EXPECT_TRUE(w->processRunning());

  auto log = processLogDir(*m) + "/w1.log";
  EXPECT_EQ(processLogDir(*m), dir.file("state/logs"));
  EXPECT_EQ(testutil::fileMode(log), 0600u);
}

TEST_F(DevProc, StopKillsTheWholeGroupAndSelfEndIsReported) {
  const std::string pidFile = dir.file("work/child.pid");
  ASSERT_TRUE(replies("sleep 60 & echo $! > child.pid; wait").empty());
  for (int i = 0; i < 200 && base::read_file(pidFile).value_or("").empty(); i++) std::this_thread::sleep_for(20ms);
  pid_t child = std::stoi(base::read_file(pidFile).value_or("0"));
  ASSERT_GT(child, 0);
  StopProcess(*m, "w1");
  EXPECT_EQ(finalState(), "process stopped");
  bool gone = false;
  for (int i = 0; i < 250 && !gone; i++) {
    gone = ::kill(child, 0) != 0;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "the shell's child outlived the stop";
  EXPECT_TRUE(w->getPreviewURL().empty());

  for (int i = 0; i < 250 && w->processRunning(); i++) std::this_thread::sleep_for(20ms);
  {
    std::lock_guard l(mu);
    frames.clear();
  }
  ASSERT_TRUE(replies("echo done").empty());
  EXPECT_EQ(finalState(), "process exited");
}

TEST_F(DevProc, RefusalsAndFailures) {
  auto none = replies("true", "nosuch");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].MsgKey, "窗口不存在");
  EXPECT_TRUE(replies("   \t").empty());
  {
    std::lock_guard l(mu);
    for (const auto& f : frames) EXPECT_NE(f.type, "processState");
  }

  // An id read back from windows.json is checked again before it names a file.
  auto bad = std::make_shared<Window>("../escape", dir.file("work"), "");
  {
    base::MutexLock l(m->mu);
    m->windows["../escape"] = bad;
  }
  ASSERT_TRUE(replies("true", "../escape").empty());
  std::string msg;
  {
    std::unique_lock l(mu);
    cv.wait_for(l, 10s, [&] {
      for (const auto& f : frames)
        if (f.type == "processState" && !f.running && f.windowId == "../escape") msg = f.message;
      return !msg.empty();
    });
  }
  EXPECT_TRUE(msg.starts_with("failed to create log file: ")) << msg;
  EXPECT_FALSE(fs::exists(dir.file("state/escape.log")));
}

}  // namespace
}  // namespace zvt::window
