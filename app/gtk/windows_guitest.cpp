// The app's windows as a person opens and closes them, in one run: every kind closed by its
// close button and by its keys, then brought back by every way the app offers, again and
// again; the keyboard's way through the main window; the defaults on a small scaled screen.
// The real orvane and zvt under a private X server and session bus, read through the
// accessibility tree; the panel icon through the stand-in watcher.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/file.hpp"
#include "base/process.hpp"
#include "testing/appgui/guisession.hpp"
#include "testing/run/zvt_run.hpp"
#include "testing/xrecorder/xprocs.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using orvane::testing::countIs;
using orvane::testing::GuiOptions;
using orvane::testing::GuiSession;
namespace base = zvt::base;

std::string testName() { return std::string("orvane_gui_") + ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

void shoot(GuiSession& s, const std::string& suffix = "") {
  EXPECT_TRUE(s.screenshot(GuiSession::shotPath(testName() + suffix)));
}

// The stand-in watcher on the session's bus: the item registers with it, and it clicks it.
class Watcher {
 public:
  explicit Watcher(GuiSession& s) : child_(invocation(s)) {
    auto l = child_.line(10s);
    ready_ = l && *l == "ready";
  }
  bool ready() const { return ready_; }
  std::optional<std::string> expect(const std::string& prefix, std::chrono::seconds within = 30s) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      auto l = child_.line(1s);
      if (l && l->rfind(prefix, 0) == 0) return l;
    }
    return std::nullopt;
  }
  // The watcher's answer: "ok", or "error <why>".
  std::string activate() {
    child_.say("activate 200 10\n");
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      auto l = child_.line(1s);
      if (l && (l->starts_with("ok") || l->starts_with("error"))) return *l;
    }
    return "no answer";
  }

 private:
  static base::ProcessSpec invocation(GuiSession& s) {
    base::ProcessSpec p;
    p.argv = {SNIWATCHER_BIN};
    p.env = s.environ();
    p.in = base::Stdio::Pipe;
    return p;
  }
  zvt::testing::LineChild child_;
  bool ready_ = false;
};

int frames(GuiSession& s, const std::string& title) {
  int n = 0;
  for (auto& [name, box] : s.driver().windows()) n += name == title;
  return n;
}

// Polls until `n` top-level windows of that title are in the tree.
bool framesAre(GuiSession& s, const std::string& title, int n) {
  for (int i = 0; i < 150; ++i) {
    if (frames(s, title) == n) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// A second `orvane` in the same session, as a person starting it again does; it hands over to
// the running copy and ends.
bool startAgain(GuiSession& s) {
  base::ProcessSpec p;
  p.argv = {std::getenv("ORVANE_BIN") ? std::getenv("ORVANE_BIN") : "orvane"};
  p.env = s.environ();
  p.in = base::Stdio::Null;
  p.out = base::Stdio::Null;
  p.err = base::Stdio::Pipe;
  auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
  auto r = base::run_process(ctx, p);
  cancel();
  if (!r) ADD_FAILURE() << "the second start: " << r.error().message();
  if (r && !r->status.ok()) ADD_FAILURE() << "the second start said: " << r->err;
  return r && r->status.ok();
}

// The GTK and GLib criticals in the app's log (a call on a window already gone among them).
std::vector<std::string> criticals(const std::string& log) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.find("CRITICAL") != std::string::npos) out.push_back(line);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

bool openPanelRow(GuiSession& s, Watcher& w, const std::string& row) {
  if (const std::string a = w.activate(); a != "ok") {
    ADD_FAILURE() << "Activate: " << a;
    return false;
  }
  return s.driver().click(row);
}

// The chat window and the main window, three times over: each closed by its close button and
// by Ctrl+W, and each time brought back by the panel, by Ctrl+comma, by the app's action over
// the bus and by a second start. Each return is a new window in the tree, and nothing in the
// app's log says a dead window was touched.
TEST(WindowsGui, closed_windows_come_back) {
  GuiSession s;
  ASSERT_EQ(s.error(), "");
  Watcher w(s);
  ASSERT_TRUE(w.ready());
  ASSERT_TRUE(s.startApp());
  ASSERT_TRUE(w.expect("registered org.kde.StatusNotifierItem-")) << s.appLog();
  auto& d = s.driver();
  ASSERT_TRUE(d.wait("frame", "Orvane", 60)) << s.appLog();

  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Chat: its close button, then the panel's "Open Orvane".
    ASSERT_TRUE(d.pressIn("Orvane", "push_button", "Close")) << d.tree();
    ASSERT_TRUE(framesAre(s, "Orvane", 0)) << d.tree();
    ASSERT_TRUE(openPanelRow(s, w, "Open Orvane")) << d.tree();
    ASSERT_TRUE(framesAre(s, "Orvane", 1)) << d.tree() << s.appLog();
    // Ctrl+W, then a second start.
    ASSERT_TRUE(s.xKeys(s.xWindow("Orvane"), {"ctrl+w"}));
    ASSERT_TRUE(framesAre(s, "Orvane", 0)) << d.tree();
    ASSERT_TRUE(startAgain(s));
    ASSERT_TRUE(framesAre(s, "Orvane", 1)) << d.tree() << s.appLog();

    // Main: Ctrl+comma in the chat window, its close button, the panel's "Manage Service…".
    ASSERT_TRUE(s.xKeys(s.xWindow("Orvane"), {"ctrl+comma"}));
    ASSERT_TRUE(framesAre(s, "Orvane Service", 1)) << d.tree() << s.appLog();
    ASSERT_TRUE(d.pressIn("Orvane Service", "push_button", "Close")) << d.tree();
    ASSERT_TRUE(framesAre(s, "Orvane Service", 0)) << d.tree();
    ASSERT_TRUE(openPanelRow(s, w, "Manage Service…")) << d.tree();
    ASSERT_TRUE(framesAre(s, "Orvane Service", 1)) << d.tree() << s.appLog();
    // Its pane answers: the window is a live one.
    ASSERT_TRUE(d.click("Settings")) << d.tree();
    ASSERT_TRUE(d.wait("label", "Launch at login", 20)) << d.tree();
    // Ctrl+W, then the app's "settings" action over the bus, as the desktop sends it.
    ASSERT_TRUE(s.xKeys(s.xMainWindow(), {"ctrl+w"}));
    ASSERT_TRUE(framesAre(s, "Orvane Service", 0)) << d.tree();
    ASSERT_TRUE(s.openMain(false)) << d.tree() << s.appLog();
    ASSERT_TRUE(framesAre(s, "Orvane Service", 1));
    if (round == 3) shoot(s);
    ASSERT_TRUE(d.pressIn("Orvane Service", "push_button", "Close")) << d.tree();
    ASSERT_TRUE(framesAre(s, "Orvane Service", 0)) << d.tree();
  }
  EXPECT_EQ(criticals(s.appLog()), std::vector<std::string>{}) << s.appLog();
}

}  // namespace
}  // namespace orvane
