// The overlay's server side against small scripts standing in for the child: what it writes,
// when it starts, reuses and ends a child, and that no failure leaves one behind.
#include "server/desktop/overlay.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "server/desktop/overlay_native.hpp"
#include "testing/desktopfakes/fakes.hpp"

namespace zvt::desktop {
namespace {

using namespace std::chrono_literals;
using test::FakeCapturer;

// Running, and not only a zombie waiting for whoever reaps orphans.
bool alive(int pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(st, s);
  return s.find(") Z") == std::string::npos;
}

// A folder of scripts; each child appends its arguments and then its input to log.
class OverlayScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zvt-overlay-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    log_ = dir_ + "/log";
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  std::string script(const std::string& name, const std::string& body) {
    const std::string p = dir_ + "/" + name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0700);
    return p;
  }
  // Echoes ready, then records everything it is sent until its input ends.
  std::string recorder() { return script("rec", "echo \"args $*\" >> " + log_ + "\necho ready\nexec cat >> " + log_); }

  std::string log() {
    std::stringstream ss;
    ss << std::ifstream(log_).rdbuf();
    return ss.str();
  }
  // Waits for the log to hold text (the child writes it on its own time).
  bool logHas(const std::string& text) {
    for (int i = 0; i < 500; i++) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string dir_, log_;
};

Stroke line(std::string color = "#00FF00") { return {{{0.1, 0.5}, {0.9, 0.5}}, std::move(color), 4}; }

TEST(OverlayLines, KeysComeInAlphabeticalOrder) {
  EXPECT_EQ(OverlayStrokeLine({{{0.25, 0.5}}, "#FF0000", 3}),
            R"({"color":"#FF0000","op":"stroke","pts":[[2.5E-1,5E-1]],"width":3})");
  EXPECT_EQ(OverlayPrivacyLine(true, {"lock", "Busy \"now\""}),
            R"({"on":true,"op":"privacy","pat":"lock","tip":"Busy \"now\""})");
}

TEST(OverlayLines, Colours) {
  const OverlayRGBA red;
  struct {
    std::string in;
    OverlayRGBA want;
  } cases[] = {
      {"#00FF00", {0, 1, 0, 1}},
      {"#00ff0080", {0, 1, 0, 128 / 255.0}},
      {"#F0F", red},
      {"red", red},
      {"", red},
      {"#00FF0", red},
      {"#GG0000", red},
      {"#+0FF00", red},
      {"# 0FF00", red},
      {"#00FF00800", red},
  };
  for (const auto& c : cases) EXPECT_EQ(OverlayColor(c.in), c.want) << c.in;
  EXPECT_EQ(OverlayLineWidth(0, 1800), 8);
  EXPECT_EQ(OverlayLineWidth(-3, 800), 4);
  EXPECT_EQ(OverlayLineWidth(5, 450), 5);
}

TEST_F(OverlayScripts, OneChildPerMonitorFedInOrder) {
  auto cap = std::make_shared<FakeCapturer>();
  OverlayAnnotator a(cap, recorder());
  ASSERT_TRUE(a.Stroke(0, line()));
  const int first = a.Pid();
  EXPECT_TRUE(alive(first));
  ASSERT_TRUE(a.Stroke(0, line("#0000FF")));
  EXPECT_EQ(a.Pid(), first);
  ASSERT_TRUE(a.Clear());
  ASSERT_TRUE(a.Privacy(0, true, {"stripes", ""}));
  ASSERT_TRUE(logHas(R"({"op":"clear"})"));
  EXPECT_EQ(log(),
            "args _overlay -displayid 1\n"
            R"({"color":"#00FF00","op":"stroke","pts":[[1E-1,5E-1],[9E-1,5E-1]],"width":4})"
            "\n"
            R"({"color":"#0000FF","op":"stroke","pts":[[1E-1,5E-1],[9E-1,5E-1]],"width":4})"
            "\n"
            R"({"op":"clear"})"
            "\n"
            R"({"on":true,"op":"privacy","pat":"stripes","tip":""})"
            "\n");

  // Another monitor: the first child ends, one with the other id starts.
  ASSERT_TRUE(a.Stroke(1, line()));
  EXPECT_NE(a.Pid(), first);
  EXPECT_FALSE(alive(first));
  EXPECT_TRUE(logHas("args _overlay -displayid 2\n"));

  // A child killed from outside: the next request starts a new one.
  const int second = a.Pid();
  ::kill(second, SIGKILL);
  for (int i = 0; i < 500 && alive(second); i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(a.Stroke(1, line()));
  EXPECT_NE(a.Pid(), second);
  EXPECT_TRUE(alive(a.Pid()));

  const int last = a.Pid();
  a.Close();
  EXPECT_EQ(a.Pid(), 0);
  EXPECT_FALSE(alive(last));
  // Nothing runs: clear and a cover switched off start nothing.
  EXPECT_TRUE(a.Clear());
  EXPECT_TRUE(a.Privacy(0, false, {"black", ""}));
  EXPECT_EQ(a.Pid(), 0);
}

TEST_F(OverlayScripts, ChildrenThatFailLeaveNothingBehind) {
  struct {
    const char* name;
    std::string body;
    std::string err;
  } cases[] = {
      {"hello", "echo hello\necho ready\nsleep 30", "overlay helper did not start"},
      {"quiet", "sleep 30", "overlay helper timed out"},
      {"ends", "exit 0", "overlay helper did not start"},
      {"long", "head -c 5000 /dev/zero | tr '\\0' r\nsleep 30", "overlay helper did not start"},
  };
  for (const auto& c : cases) {
    // The pid file shows the child was started and lets us check it is gone.
    const std::string pidfile = dir_ + "/" + c.name + ".pid";
    auto p = script(c.name, "echo $$ > " + pidfile + "\n" + c.body);
    OverlayAnnotator a(std::make_shared<FakeCapturer>(), p, {.ready = 300ms, .close = 1000ms});
    auto st = a.Stroke(0, line());
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.err) << c.name;
    EXPECT_EQ(a.Pid(), 0);
    int pid = 0;
    std::ifstream(pidfile) >> pid;
    ASSERT_GT(pid, 0) << c.name;
    EXPECT_FALSE(alive(pid)) << c.name;
  }
  // A program that cannot be started is an error of its own.
  OverlayAnnotator a(std::make_shared<FakeCapturer>(), dir_ + "/missing");
  EXPECT_FALSE(a.Stroke(0, line()));
  EXPECT_EQ(a.Pid(), 0);
}

TEST_F(OverlayScripts, ChildIgnoringTheEndOfItsInputIsKilled) {
  // Its own group is killed, so the sleep it started goes too.
  const std::string pidfile = dir_ + "/sleep.pid";
  auto p = script("stubborn", "trap '' TERM HUP\nsleep 30 &\necho $! > " + pidfile + "\necho ready\nwait");
  OverlayAnnotator a(std::make_shared<FakeCapturer>(), p, {.ready = 3000ms, .close = 200ms});
  ASSERT_TRUE(a.Stroke(0, line()));
  const int pid = a.Pid();
  int sleeper = 0;
  std::ifstream(pidfile) >> sleeper;
  ASSERT_TRUE(alive(sleeper));
  a.Close();
  EXPECT_FALSE(alive(pid));
  for (int i = 0; i < 200 && alive(sleeper); i++) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(sleeper));
}

TEST_F(OverlayScripts, AChildThatStopsReadingFailsTheWriteAndIsGone) {
  // Reads one line, then closes its input: the next write breaks the pipe.
  auto p = script("deaf", "echo ready\nread x\nexec 0<&-\nsleep 30");
  OverlayAnnotator a(std::make_shared<FakeCapturer>(), p, {.ready = 3000ms, .close = 200ms});
  ASSERT_TRUE(a.Stroke(0, line()));
  const int pid = a.Pid();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(a.Stroke(0, line()));
  EXPECT_EQ(a.Pid(), 0);
  EXPECT_FALSE(alive(pid));
}

}  // namespace
}  // namespace zvt::desktop
