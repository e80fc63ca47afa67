// The main window as a person sees it: the real orvane (and, where a server is needed, the
// real zvt) under a private X server and session bus, read through the accessibility tree.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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
#include "testing/run/free_port.hpp"
#include "testing/run/zvt_run.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using orvane::testing::GuiOptions;
using orvane::testing::GuiSession;

const std::vector<std::string> kEnglish = {"Overview", "AI & Usage", "SSH Remote",
                                           "Pair a Phone", "Remote Desktop", "Settings"};
const std::vector<std::string> kChinese = {"概览", "AI 与额度", "SSH 远程", "配对手机", "远程桌面", "设置"};

std::string testName() { return std::string("orvane_gui_") + ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// The screen as the test saw it, kept in the build folder.
void shoot(GuiSession& s, const std::string& suffix = "") {
  EXPECT_TRUE(s.screenshot(GuiSession::shotPath(testName() + suffix)));
}

// The sidebar's rows as the tree lists them, in order.
std::vector<std::string> rowsInTree(const std::string& tree) {
  std::vector<std::string> rows;
  size_t at = 0;
  while ((at = tree.find("list_item '", at)) != std::string::npos) {
    at += 11;
    rows.push_back(tree.substr(at, tree.find('\'', at) - at));
  }
  return rows;
}

int frames(GuiSession& s, const std::string& title) {
  int n = 0;
  for (auto& [name, box] : s.driver().windows()) n += name == title;
  return n;
}

// The app opens on its chat window; the main window comes through Settings… (the app's
// action, activated over D-Bus as a desktop does), then the sidebar's Overview.
bool openMain(GuiSession& s, bool chatFirst = true) {
  if (!s.openMain(chatFirst)) return false;
  auto& d = s.driver();
  return d.click(d.count("list_item", "概览") > 0 ? "概览" : "Overview");
}

TEST(MainWindowGui, window) {
  GuiSession s;
  ASSERT_EQ(s.error(), "");
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(d.started());
  ASSERT_TRUE(openMain(s)) << s.appLog() << d.tree();
  ASSERT_TRUE(d.wait("label", "Running")) << d.tree();
  EXPECT_EQ(s.driver().windows().size(), 2u);  // beside the chat window
  EXPECT_EQ(frames(s, "Orvane Service"), 1);
  const std::string tree = d.tree();
  EXPECT_EQ(rowsInTree(tree), kEnglish) << tree;
  // The first section is selected and its pane shown.
  EXPECT_TRUE(d.selected("Overview"));
  shoot(s);
}

TEST(MainWindowGui, chinese) {
  GuiSession s(GuiOptions{.lang = "zh_CN.UTF-8", .language = "zh_CN:en", .env = {}});
  ASSERT_EQ(s.error(), "");
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(openMain(s)) << s.appLog() << d.tree();
  ASSERT_TRUE(d.wait("label", "正在运行")) << d.tree();
  EXPECT_EQ(frames(s, "电脑端管理"), 1);
  EXPECT_EQ(rowsInTree(d.tree()), kChinese) << d.tree();
  shoot(s);
}

TEST(MainWindowGui, sidebar_keeps_selection) {
  GuiSession s;
  ASSERT_EQ(s.error(), "");
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(openMain(s)) << s.appLog();
  ASSERT_TRUE(d.wait("label", "Running")) << d.tree();
  ASSERT_TRUE(d.click("SSH Remote"));
  // The pane is rebuilt for the section: its title heads the detail, beside the row's own.
  for (int i = 0; i < 50 && d.count("label", "SSH Remote") != 2; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(d.count("label", "SSH Remote"), 2) << d.tree();
  EXPECT_EQ(d.count("label", "Overview"), 1);
  EXPECT_TRUE(d.selected("SSH Remote"));
  EXPECT_FALSE(d.selected("Overview"));

  // A click on the sidebar below its last row.
  auto last = d.extents("Settings");
  ASSERT_TRUE(last);
  const auto [x, y, w, h] = *last;
  ASSERT_TRUE(w > 0 && h > 0 && y > 0) << x << " " << y << " " << w << " " << h;
  ASSERT_TRUE(s.xClick(x + w / 2, y + h + 60));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(d.selected("SSH Remote")) << d.tree();
  EXPECT_FALSE(d.selected("Settings"));
  EXPECT_EQ(d.count("label", "SSH Remote"), 2);
  EXPECT_EQ(d.count("label", "Running"), 0);

  ASSERT_TRUE(d.click("Overview"));
  EXPECT_TRUE(d.wait("label", "Running"));
  shoot(s);
}

// The split's handle, dragged far either way, stops where the sidebar is 240 and 170 wide; it
// starts at 190.
TEST(MainWindowGui, sidebar_width_bounds) {
  GuiSession s;
  ASSERT_EQ(s.error(), "");
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(openMain(s)) << s.appLog();
  auto handle = [&] { return d.extents("GtkPanedHandle"); };
  auto pane = d.extents("Overview");  // the sidebar's first row starts near its left edge
  auto h0 = handle();
  ASSERT_TRUE(h0 && pane) << d.tree();
  const int y = (*h0)[1] + 100;
  ASSERT_TRUE(s.xDrag((*h0)[0], y, (*h0)[0] + 300, y));
  std::this_thread::sleep_for(300ms);
  auto wide = handle();
  ASSERT_TRUE(wide);
  EXPECT_EQ((*wide)[0] - (*h0)[0], 240 - 190);
  ASSERT_TRUE(s.xDrag((*wide)[0], y, std::max(1, (*pane)[0] - 10), y));
  std::this_thread::sleep_for(300ms);
  auto narrow = handle();
  ASSERT_TRUE(narrow);
  EXPECT_EQ((*narrow)[0] - (*h0)[0], 170 - 190);
  shoot(s);
}

// Where the top-level windows titled a and b stand in the X server's stacking order: true
// when a lies above b; nothing when either is missing.
std::optional<bool> above(GuiSession& s, const std::string& a, const std::string& b) {
  zvt::base::ProcessSpec invocation;
  invocation.argv = {"xwininfo", "-root", "-children"};
  invocation.env = s.environ();
  invocation.out = zvt::base::Stdio::Pipe;
  invocation.err = zvt::base::Stdio::Null;
  auto [ctx, cancel] = zvt::base::Context::Background().with_timeout(15s);
  auto r = zvt::base::run_process(ctx, invocation);
  cancel();
  if (!r) return std::nullopt;
  // The children are listed from the top of the stack down.
  const size_t pa = r->out.find("\"" + a + "\""), pb = r->out.find("\"" + b + "\"");
  if (pa == std::string::npos || pb == std::string::npos) return std::nullopt;
  return pa < pb;
}

// Asked again (a second start), the app brings its one window forward and builds no other.
TEST(MainWindowGui, shown_twice_one_window) {
  GuiSession s;
  ASSERT_EQ(s.error(), "");
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(openMain(s)) << s.appLog();
  ASSERT_TRUE(d.click("Pair a Phone"));
  // The main window came last, over the chat window.
  const auto before = above(s, "Orvane Service", "Orvane");
  ASSERT_TRUE(before);
  EXPECT_TRUE(*before);

  zvt::base::ProcessSpec again;
  again.argv = {std::getenv("ORVANE_BIN") ? std::getenv("ORVANE_BIN") : "orvane"};
  again.env = s.environ();
  again.out = zvt::base::Stdio::Null;
  again.err = zvt::base::Stdio::Null;
  auto [ctx, cancel] = zvt::base::Context::Background().with_timeout(30s);
  auto second = zvt::base::run_process(ctx, again);
  cancel();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->status.ok());
  std::this_thread::sleep_for(500ms);  // the first one has handled the request by now

  EXPECT_EQ(frames(s, "Orvane Service"), 1) << d.tree();
  EXPECT_EQ(frames(s, "Orvane"), 1) << d.tree();
  EXPECT_EQ(d.windows().size(), 2u);
  // The existing window, still on the section it showed.
  EXPECT_TRUE(d.selected("Pair a Phone"));
  EXPECT_FALSE(s.waitAppExit(0));
  // The second start is a reopen: the chat window is presented, now over the main window.
  std::optional<bool> after;
  for (int i = 0; i < 50 && (after = above(s, "Orvane Service", "Orvane")) == before; ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(after);
  EXPECT_NE(*after, *before) << "the chat window was not brought forward";
}

TEST(MainWindowGui, frame_restored) {
  GuiSession s;
  ASSERT_EQ(s.error(), "");
  ASSERT_TRUE(s.startApp());
  // The chat window closed first, so the main window's is the one close button.
  ASSERT_TRUE(s.driver().wait("frame", "Orvane")) << s.appLog();
  ASSERT_TRUE(s.driver().click("Close"));
  for (int i = 0; i < 50 && frames(s, "Orvane") != 0; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(openMain(s, false)) << s.appLog();
  unsigned long win = s.xWindow("Orvane Service");
  ASSERT_NE(win, 0u);
  auto first = s.xWindowSize(win);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::make_pair(860, 600));

  ASSERT_TRUE(s.xResize(win, 1000, 700));
  for (int i = 0; i < 50 && s.xWindowSize(win) != std::make_pair(1000, 700); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(s.xWindowSize(win), std::make_pair(1000, 700));
  std::this_thread::sleep_for(300ms);  // GTK takes the new size on the next frame
  shoot(s, "_before");
  // Closed as a person closes it, with the title bar's button; the app lives on without it
  // until it is ended.
  ASSERT_TRUE(s.driver().click("Close")) << s.driver().tree();
  for (int i = 0; i < 50 && frames(s, "Orvane Service") != 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(frames(s, "Orvane Service"), 0);
  EXPECT_FALSE(s.waitAppExit(0));
  ASSERT_EQ(::kill(s.appPid(), SIGTERM), 0);
  auto exit = s.waitAppExit(20);
  ASSERT_TRUE(exit) << s.appLog();
  EXPECT_TRUE(exit->ok()) << s.appLog();

  auto saved = zvt::base::read_file(s.home() + "/.local/state/orvane/windows.json");
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find("Orvane.main"), std::string::npos) << *saved;

  ASSERT_TRUE(s.startApp());
  ASSERT_TRUE(openMain(s)) << s.appLog();
  win = s.xWindow("Orvane Service");
  ASSERT_NE(win, 0u) << s.appLog();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(s.xWindowSize(win), std::make_pair(1000, 700));
  shoot(s);
}

// The window tells the window manager how small it may be made: its content no smaller than
// 720 × 480.
TEST(MainWindowGui, minimum_size) {
  GuiSession s;
  ASSERT_EQ(s.error(), "");
  ASSERT_TRUE(s.startApp());
  ASSERT_TRUE(openMain(s)) << s.appLog();
  unsigned long win = s.xWindow("Orvane Service");
  ASSERT_NE(win, 0u);
  zvt::base::ProcessSpec invocation;
  invocation.argv = {"xprop", "-id", std::to_string(win), "WM_NORMAL_HINTS"};
  invocation.env = s.environ();
  invocation.out = zvt::base::Stdio::Pipe;
  invocation.err = zvt::base::Stdio::Null;
  auto [ctx, cancel] = zvt::base::Context::Background().with_timeout(15s);
  auto r = zvt::base::run_process(ctx, invocation);
  cancel();
  ASSERT_TRUE(r && r->status.ok());
  int w = 0, h = 0;
  const auto at = r->out.find("program specified minimum size: ");
  ASSERT_NE(at, std::string::npos) << r->out;
  ASSERT_EQ(std::sscanf(r->out.c_str() + at, "program specified minimum size: %d by %d", &w, &h), 2) << r->out;
  // The window's size holds the frame GTK draws itself (a few pixels each side) and, in
  // height, the title bar; the content stays at least 720 × 480.
  EXPECT_GE(w, 720) << r->out;
  EXPECT_LE(w, 720 + 20) << r->out;
  EXPECT_GE(h, 480 + 20) << r->out;
  EXPECT_LE(h, 480 + 100) << r->out;
}

TEST(MainWindowGui, status_of_real_server) {
  GuiSession s;
  ASSERT_EQ(s.error(), "");
  // The server on the session's home, where the app looks for its control socket.
  auto version = zvt::testing::RunZvt(s.tempHome(), {"version"});
  ASSERT_EQ(version.code, 0);
  std::string v = version.out.substr(0, version.out.find('\n'));
  if (v.starts_with("zvt ")) v = v.substr(4);
  auto server = zvt::testing::StartZvt(s.tempHome(), {"-addr", "127.0.0.1:" + zvt::testing::FreePort(), "-relay-url", "off"});
  ASSERT_TRUE(server);
  const std::string sock = s.tempHome().state_dir() + "/ctl.sock";
  for (int i = 0; i < 200 && !std::filesystem::exists(sock); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(std::filesystem::exists(sock));

  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(openMain(s)) << s.appLog();
  EXPECT_TRUE(d.wait("label", "Service is running")) << d.tree();
  const std::string owner = "Run by a zvt started from a terminal or IDE(pid " + std::to_string(server->pid()) + ")";
  EXPECT_TRUE(d.wait("label", owner)) << owner << "\n" << d.tree();
  EXPECT_TRUE(d.wait("label", v)) << v << "\n" << d.tree();
  shoot(s);
  server->kill_group(SIGTERM);
  (void)server->wait(zvt::base::Context::Background());
}

}  // namespace
}  // namespace orvane
