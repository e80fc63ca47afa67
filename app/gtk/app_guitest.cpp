// The app's life as a person meets it: one copy, the server it runs, the overview, and the
// quit that stops that server. The real orvane and zvt under a private X server and bus.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "app/core/daemonstatus.hpp"
#include "base/context.hpp"
#include "base/file.hpp"
#include "base/process.hpp"
#include "testing/appgui/chatpage_support.hpp"
#include "testing/appgui/guisession.hpp"
#include "testing/run/free_port.hpp"
#include "testing/run/zvt_run.hpp"
#include "testing/testclient/test_client.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using orvane::testing::GuiOptions;
using orvane::testing::GuiSession;
namespace base = zvt::base;

std::string testName() { return std::string("orvane_gui_") + ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

void shoot(GuiSession& s, const std::string& suffix = "") {
  EXPECT_TRUE(s.screenshot(GuiSession::shotPath(testName() + suffix)));
}

std::string orvaneBin() { return std::getenv("ORVANE_BIN") ? std::getenv("ORVANE_BIN") : "orvane"; }

int frames(GuiSession& s, const std::string& title) {
  int n = 0;
  for (auto& [name, box] : s.driver().windows()) n += name == title;
  return n;
}

std::string sock(GuiSession& s) { return s.tempHome().state_dir() + "/ctl.sock"; }
std::string lock(GuiSession& s) { return s.tempHome().state_dir() + "/zvt.lock"; }

std::optional<DaemonStatus> serverStatus(GuiSession& s, int secs = 30) {
  for (int i = 0; i < secs * 10; ++i) {
    if (auto st = fetchStatus(sock(s)); st && st->ready) return st;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

bool gone(pid_t pid, int secs) {
  for (int i = 0; i < secs * 10; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// An app action activated over org.gtk.Actions as a desktop does it. Not waited for: an
// action that shows an alert answers only once the alert is answered.
std::unique_ptr<base::Process> activate(GuiSession& s, const std::string& action) {
  base::ProcessSpec invocation;
  invocation.argv = {"/usr/bin/gdbus", "call", "--session", "--dest", "com.brindle.Orvane", "--object-path",
               "/com/brindle/Orvane", "--method", "org.gtk.Actions.Activate", action, "[]", "{}"};
  invocation.env = s.environ();
  invocation.out = base::Stdio::Null;
  invocation.err = base::Stdio::Null;
  auto p = base::Process::start(invocation);
  EXPECT_TRUE(p);
  return p ? std::make_unique<base::Process>(std::move(*p)) : nullptr;
}

// A second `orvane` run to its end (bounded by a guard, not a timing claim).
std::optional<base::ExitStatus> runAgain(GuiSession& s, std::vector<std::string> env = {}) {
  base::ProcessSpec again;
  again.argv = {orvaneBin()};
  auto e = s.environ();
  for (const auto& kv : env) e.set(kv.substr(0, kv.find('=')), kv.substr(kv.find('=') + 1));
  again.env = e;
  again.out = base::Stdio::Null;
  again.err = base::Stdio::Null;
  auto [ctx, cancel] = base::Context::Background().with_timeout(20s);
  auto r = base::run_process(ctx, again);
  cancel();
  if (!r) return std::nullopt;
  return r->status;
}

// An alert's button, pressed with the pointer as a person does.
bool press(GuiSession& s, const std::string& name) {
  auto box = s.driver().extents(name);
  if (!box || (*box)[2] <= 0) return false;
  return s.xClick((*box)[0] + (*box)[2] / 2, (*box)[1] + (*box)[3] / 2);
}

// The main window on its overview, reached as a person does: Settings… (the app's action),
// then the sidebar.
void openOverview(GuiSession& s) {
  auto& d = s.driver();
  ASSERT_TRUE(d.wait("frame", "Orvane")) << s.appLog() << d.tree();
  auto p = activate(s, "settings");
  ASSERT_TRUE(d.wait("frame", "Orvane Service")) << s.appLog() << d.tree();
  ASSERT_TRUE(d.click("Overview"));
  if (p) (void)p->wait(base::Context::Background());
}

TEST(AppGui, launch_one_copy_and_overview) {
  GuiSession s;
  ASSERT_EQ(s.error(), "");
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(d.wait("frame", "Orvane")) << s.appLog() << d.tree();
  auto st = serverStatus(s);
  ASSERT_TRUE(st) << s.appLog();

  auto second = runAgain(s);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->ok());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(frames(s, "Orvane"), 1) << d.tree();
  EXPECT_FALSE(s.waitAppExit(0));

  openOverview(s);
  for (const char* text : {"Running", "Direct LAN only (no relay)", "No device connected", "Relay", "Off (LAN only)",
                           "Connected devices", "No phone is connected yet.", "Pair a Phone…"}) {
    EXPECT_TRUE(d.wait("label", text, 15)) << text << "\n" << d.tree();
  }
  EXPECT_TRUE(d.wait("label", st->version, 5)) << d.tree();
  EXPECT_EQ(d.count("label", "tone ok"), 0) << d.tree();  // the dot is not read out
  shoot(s);
  ASSERT_TRUE(d.click("Pair a Phone…"));
  for (int i = 0; i < 50 && !d.selected("Pair a Phone"); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(d.selected("Pair a Phone"));
}

TEST(AppGui, overview_chinese) {
  GuiSession s(GuiOptions{.lang = "zh_CN.UTF-8", .language = "zh_CN:en", .env = {}});
  ASSERT_EQ(s.error(), "");
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(d.wait("frame", "Orvane")) << s.appLog();
  ASSERT_TRUE(serverStatus(s));
  auto p = activate(s, "settings");
  ASSERT_TRUE(d.wait("frame", "电脑端管理")) << s.appLog() << d.tree();
  ASSERT_TRUE(d.click("概览"));
  for (const char* text : {"正在运行", "局域网直连(没开中转)", "还没有设备连接"}) {
    EXPECT_TRUE(d.wait("label", text, 15)) << text << "\n" << d.tree();
  }
  shoot(s);
}

TEST(AppGui, developer_copies_run_side_by_side) {
  GuiSession s(GuiOptions{.env = {"ORVANE_DEV_ARGS=-instance t1"}});
  ASSERT_EQ(s.error(), "");
  ASSERT_TRUE(s.startApp());
  ASSERT_TRUE(s.driver().wait("frame", "Orvane")) << s.appLog();
  base::ProcessSpec again;
  again.argv = {orvaneBin()};
  again.env = s.environ();
  again.out = base::Stdio::Null;
  again.err = base::Stdio::Null;
  auto p = base::Process::start(again);
  ASSERT_TRUE(p);
  for (int i = 0; i < 100 && frames(s, "Orvane") < 2; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(frames(s, "Orvane"), 2) << s.driver().tree();
  EXPECT_FALSE(p->try_wait());
  p->kill_group(SIGTERM);
  (void)p->wait(base::Context::Background());
}

TEST(AppGui, login_item_has_no_window) {
  GuiSession s;
  ASSERT_EQ(s.error(), "");
  ASSERT_TRUE(s.startApp({"--login-item"}));
  ASSERT_TRUE(serverStatus(s)) << s.appLog();
  // No chat window at a login start. This session has no panel to show the icon in, so the
  // main window stands in for it.
  ASSERT_TRUE(s.driver().wait("frame", "Orvane Service")) << s.appLog() << s.driver().tree();
  EXPECT_EQ(frames(s, "Orvane"), 0) << s.driver().tree();
  EXPECT_FALSE(s.waitAppExit(0));
}

TEST(AppGui, stop_and_start) {
  GuiSession s;
  ASSERT_EQ(s.error(), "");
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(serverStatus(s)) << s.appLog();
  openOverview(s);
  ASSERT_TRUE(d.wait("label", "Running", 15)) << d.tree();
  ASSERT_TRUE(d.click("Stop"));
  EXPECT_TRUE(d.wait("label", "Stopped", 30)) << d.tree();
  EXPECT_TRUE(d.wait("label", "Your phone can't reach this computer right now.", 5));
  EXPECT_EQ(d.count("dialog", "Stop the service?"), 0);
  shoot(s, "_stopped");
  ASSERT_TRUE(d.click("Start Service"));
  EXPECT_TRUE(d.wait("label", "Running", 30)) << d.tree() << s.appLog();
  EXPECT_TRUE(serverStatus(s));
}

TEST(AppGui, quit_asks_and_stops_the_server) {
  GuiSession s;
  ASSERT_EQ(s.error(), "");
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  auto st = serverStatus(s);
  ASSERT_TRUE(st) << s.appLog();
  ASSERT_TRUE(d.wait("frame", "Orvane")) << s.appLog();
  auto q = activate(s, "quit");
  ASSERT_TRUE(d.wait("label", "Quit Orvane?", 15)) << d.tree() << s.appLog();
  shoot(s, "_alert");
  ASSERT_TRUE(press(s, "Cancel")) << d.tree();
  if (q) (void)q->wait(base::Context::Background());
  for (int i = 0; i < 50 && d.count("label", "Quit Orvane?") != 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(d.count("label", "Quit Orvane?"), 0) << d.tree();
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(s.waitAppExit(0));
  EXPECT_TRUE(serverStatus(s, 5));

  q = activate(s, "quit");
  ASSERT_TRUE(d.wait("label", "Quit Orvane?", 15)) << d.tree();
  ASSERT_TRUE(press(s, "Quit")) << d.tree();
  auto exit = s.waitAppExit(30);
  ASSERT_TRUE(exit) << s.appLog();
  EXPECT_TRUE(exit->ok()) << s.appLog();
  EXPECT_TRUE(gone(st->pid, 5));
  EXPECT_FALSE(std::filesystem::exists(lock(s)));  // only an orderly stop removes it
}

TEST(AppGui, sigterm_quits_without_asking) {
  GuiSession s;
  ASSERT_EQ(s.error(), "");
  ASSERT_TRUE(s.startApp());
  auto st = serverStatus(s);
  ASSERT_TRUE(st) << s.appLog();
  ASSERT_EQ(::kill(s.appPid(), SIGTERM), 0);
  auto exit = s.waitAppExit(30);
  ASSERT_TRUE(exit) << s.appLog();
  EXPECT_TRUE(exit->ok()) << s.appLog();
  EXPECT_TRUE(gone(st->pid, 5));
  EXPECT_FALSE(std::filesystem::exists(lock(s)));
}

// A session manager on the test bus that records its clients and speaks to them by app id.
class SessionManagerStandIn {
 public:
  explicit SessionManagerStandIn(GuiSession& s)
      : child_([&] {
          base::ProcessSpec invocation;
          invocation.argv = {"/usr/bin/python3", SESSION_STANDIN};
          invocation.env = s.environ();
          invocation.in = base::Stdio::Pipe;
          invocation.err = base::Stdio::Null;
          return invocation;
        }()) {
    ready_ = child_.line(20s) == std::optional<std::string>("ready");
  }
  bool ready() const { return ready_; }
  bool say(const std::string& line) { return child_.say(line + "\n"); }
  // Its next line that is `want`; other clients (the accessibility bus) register too.
  bool expect(const std::string& want) {
    for (int i = 0; i < 10; ++i) {
      auto l = child_.line(20s);
      if (!l || *l == want) return l.has_value();
    }
    return false;
  }

 private:
  zvt::testing::LineChild child_;
  bool ready_ = false;
};

// The session ends (the session manager's QueryEndSession to the app it registered): no
// question, the server the app runs is stopped in order, then the app ends. A session
// manager's Stop, which ends GTK's loop at once, still lets the app stop its server first.
TEST(AppGui, session_end_quits_without_asking) {
  for (const std::string how : {"query-end", "stop"}) {
    SCOPED_TRACE(how);
    GuiSession s;
    ASSERT_EQ(s.error(), "");
    SessionManagerStandIn manager(s);
    ASSERT_TRUE(manager.ready());
    ASSERT_TRUE(s.startApp());
    ASSERT_TRUE(manager.expect("registered com.brindle.Orvane")) << s.appLog();
    auto st = serverStatus(s);
    ASSERT_TRUE(st) << s.appLog();
    ASSERT_TRUE(s.driver().wait("frame", "Orvane")) << s.appLog();
    ASSERT_TRUE(manager.say(how + " com.brindle.Orvane"));
    if (how == "query-end") {
      EXPECT_TRUE(manager.expect("response com.brindle.Orvane true"));
    }
    auto exit = s.waitAppExit(30);
    ASSERT_TRUE(exit) << s.appLog() << s.driver().tree();
    EXPECT_TRUE(exit->ok()) << s.appLog();
    EXPECT_EQ(s.appLog().find("alert \""), std::string::npos) << s.appLog();
    EXPECT_NE(s.appLog().find("quit: stopping the server (pid " + std::to_string(st->pid) + ")"), std::string::npos)
        << s.appLog();
    EXPECT_TRUE(gone(st->pid, 5));
    EXPECT_FALSE(std::filesystem::exists(lock(s)));  // stopped in order, not killed
  }
}

// A server started by hand: the take-over notice, no service buttons; the take-over asks,
// then the app runs the server itself. A quit with only a hand-started server leaves it.
TEST(AppGui, hand_started_server) {
  GuiSession s;
  ASSERT_EQ(s.error(), "");
  auto server = zvt::testing::StartZvt(s.tempHome(), {"-addr", "127.0.0.1:" + zvt::testing::FreePort(), "-relay-url", "off"});
  ASSERT_TRUE(server);
  ASSERT_TRUE(serverStatus(s));
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  openOverview(s);
  ASSERT_TRUE(d.wait("label", "The service is currently run by a zvt started from a terminal or IDE.", 15)) << d.tree();
  EXPECT_EQ(d.count("push_button", "Stop"), 0);
  EXPECT_EQ(d.count("push_button", "Start Service"), 0);
  shoot(s, "_notice");
  ASSERT_TRUE(d.click("Let Orvane Manage It…"));
  ASSERT_TRUE(d.wait("label", "Let Orvane manage the service?", 15)) << d.tree();
  shoot(s, "_alert");
  ASSERT_TRUE(press(s, "Let Orvane Manage It")) << d.tree();
  EXPECT_TRUE(d.wait("label", "Running", 40)) << d.tree();
  auto st = serverStatus(s);
  ASSERT_TRUE(st);
  EXPECT_NE(st->pid, server->pid());
  EXPECT_TRUE(server->try_wait() || gone(server->pid(), 1));
  s.stopApp();
}

TEST(AppGui, quit_leaves_a_hand_started_server) {
  GuiSession s;
  ASSERT_EQ(s.error(), "");
  auto server = zvt::testing::StartZvt(s.tempHome(), {"-addr", "127.0.0.1:" + zvt::testing::FreePort(), "-relay-url", "off"});
  ASSERT_TRUE(server);
  ASSERT_TRUE(serverStatus(s));
  ASSERT_TRUE(s.startApp());
  ASSERT_TRUE(s.driver().wait("frame", "Orvane")) << s.appLog();
  std::this_thread::sleep_for(1s);  // the app has found the server
  auto q = activate(s, "quit");
  auto exit = s.waitAppExit(20);
  ASSERT_TRUE(exit) << s.appLog() << s.driver().tree();
  EXPECT_TRUE(serverStatus(s, 5));
  server->kill_group(SIGTERM);
  (void)server->wait(base::Context::Background());
}

// A server that ignores "shutdown": the quit waits for it, a second quit meanwhile is refused
// (no second alert), and the app ends once SIGTERM has ended the server.
TEST(AppGui, quit_outlasts_a_server_ignoring_shutdown) {
  const std::string zvt = zvt::testing::ZvtBinary();
  const std::string fake = zvt.substr(0, zvt.rfind('/')) + "/../testing/fakezvt/orvane-fakezvt";
  zvt::testing::TempHome scratch;
  const std::string script = scratch.path() + "/script.json";
  const std::string record = scratch.path() + "/record";
  std::ofstream(script) << R"({"ignoreShutdown": true, "record": ")" << record << "\"}";
  GuiSession s(GuiOptions{.env = {"ORVANE_ZVT_PATH=" + fake, "ORVANE_FAKEZVT_SCRIPT=" + script}});
  ASSERT_EQ(s.error(), "");
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(d.wait("frame", "Orvane")) << s.appLog();
  auto st = serverStatus(s);
  ASSERT_TRUE(st) << s.appLog();
  auto q = activate(s, "quit");
  ASSERT_TRUE(d.wait("label", "Quit Orvane?", 15)) << d.tree();
  ASSERT_TRUE(press(s, "Quit")) << d.tree();
  for (int i = 0; i < 50 && d.count("label", "Quit Orvane?") != 0; ++i) std::this_thread::sleep_for(100ms);
  auto again = activate(s, "quit");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(d.count("label", "Quit Orvane?"), 0) << d.tree();
  EXPECT_FALSE(s.waitAppExit(0));
  auto exit = s.waitAppExit(40);
  ASSERT_TRUE(exit) << s.appLog();
  EXPECT_TRUE(exit->ok());
  EXPECT_TRUE(gone(st->pid, 5));
  const std::string got = base::read_file(record).value_or("");
  EXPECT_NE(got.find("shutdown"), std::string::npos) << got;
  EXPECT_NE(got.find("SIGTERM"), std::string::npos) << got;
}

// A window whose turn runs: "Stop" asks with the warning, Cancel leaves the server, and
// Continue stops it. The app runs the real server; the stand-in engine is the `claude` the
// login shell's profile puts first on PATH, and its turn waits for a minute.
TEST(AppGui, stop_asks_while_a_window_works) {
  zvt::testing::TempHome scratch;
  const std::string script = scratch.path() + "/turn.script";
  std::ofstream(script) << "read\n"
                        << R"(emit {"type":"system","subtype":"init","session_id":"s1","model":"sonnet","cwd":".","tools":[]})"
                        << "\nsleep 60000\n";
  GuiSession s(GuiOptions{.env = {"ZVT_FAKE_SCRIPT=" + script}});
  ASSERT_EQ(s.error(), "");
  const std::string h = s.tempHome().path();
  std::filesystem::create_directories(h + "/bin");
  std::filesystem::create_symlink(FAKEENGINE_BIN, h + "/bin/claude");
  std::ofstream(h + "/.profile") << "PATH=\"$HOME/bin:$PATH\"; export PATH\n";
  std::filesystem::create_directories(h + "/project");
  std::filesystem::create_directories(s.tempHome().state_dir());
  std::filesystem::permissions(s.tempHome().state_dir(), std::filesystem::perms::owner_all);
  std::ofstream(s.tempHome().state_dir() + "/windows.json") << R"([{"id":"w1","dir":")" << h
                                                            << R"(/project","title":"P"}])";
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  auto st = serverStatus(s);
  ASSERT_TRUE(st) << s.appLog();
  ASSERT_TRUE(st->appManaged);

  // A phone starts a turn in the window.
  auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
  zvt::testing::TestClientOptions opts;
  opts.key = zvt::testing::WaitForToken(s.tempHome());
  auto phone = zvt::testing::TestClient::DialStarting(ctx, st->addr, opts);
  ASSERT_TRUE(phone) << phone.error().message();
  ASSERT_TRUE((*phone)->Send(ctx, R"({"type":"command","windowId":"w1","payload":"go","cmdId":"c1"})"));
  bool working = false;
  for (int i = 0; i < 300 && !working; ++i) {
    if (auto now = fetchStatus(sock(s)); now && now->running == 1) working = true;
    else std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(working) << s.appLog();

  openOverview(s);
  ASSERT_TRUE(d.wait("label", "1 window is working", 15)) << d.tree();
  const std::string text =
      "Your phone won't be able to reach this computer.\n\n⚠️ 1 window(s) are working and will be interrupted.";
  ASSERT_TRUE(d.click("Stop"));
  ASSERT_TRUE(d.wait("label", "Stop the service?", 15)) << d.tree();
  EXPECT_NE(d.tree().find(text), std::string::npos) << d.tree();
  shoot(s, "_alert");
  ASSERT_TRUE(press(s, "Cancel")) << d.tree();
  for (int i = 0; i < 50 && d.count("label", "Stop the service?") != 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(d.count("label", "Stop the service?"), 0) << d.tree();
  auto still = serverStatus(s, 5);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->pid, st->pid);
  EXPECT_EQ(still->running, 1);

  ASSERT_TRUE(d.click("Stop"));
  ASSERT_TRUE(d.wait("label", "Stop the service?", 15)) << d.tree();
  ASSERT_TRUE(press(s, "Continue")) << d.tree();
  EXPECT_TRUE(d.wait("label", "Stopped", 40)) << d.tree();
  EXPECT_TRUE(gone(st->pid, 10));
  cancel();
}

// Open Log hands the log to the desktop's handler for text; with no log the file manager
// is asked to show the state folder.
TEST(AppGui, open_log) {
  GuiSession s;
  ASSERT_EQ(s.error(), "");
  const std::string h = s.tempHome().path();
  const std::string opened = h + "/opened", viewer = h + "/viewer.sh";
  std::ofstream(viewer) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened << "'\n";
  std::filesystem::permissions(viewer, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(h + "/.local/share/applications");
  std::ofstream(h + "/.local/share/applications/test-viewer.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test Viewer\nExec=" << viewer << " %f\nMimeType=text/plain;\n";
  std::ofstream(h + "/.local/share/applications/mimeinfo.cache") << "[MIME Cache]\ntext/plain=test-viewer.desktop;\n";
  std::filesystem::create_directories(h + "/.config");
  std::ofstream(h + "/.config/mimeapps.list") << "[Default Applications]\ntext/plain=test-viewer.desktop\n";
  orvane::testing::chatpage::Standin files(s, FILEMANAGER_STANDIN);
  ASSERT_TRUE(files.ready());

  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(serverStatus(s)) << s.appLog();
  ASSERT_TRUE(s.openMain()) << s.appLog();
  const std::string log = s.tempHome().state_dir() + "/zvt.log";
  ASSERT_TRUE(std::filesystem::exists(log));
  ASSERT_TRUE(d.click("Open Log")) << d.tree();
  EXPECT_TRUE(orvane::testing::chatpage::waitFor([&] { return std::filesystem::exists(opened); })) << s.appLog();
  EXPECT_EQ(base::read_file(opened).value_or(""), log + "\n");

  ASSERT_TRUE(std::filesystem::remove(log));
  ASSERT_TRUE(d.click("Open Log")) << d.tree();
  EXPECT_EQ(files.line(20s), "ShowItems " + orvane::testing::chatpage::uriOf(s.tempHome().state_dir()));
  EXPECT_EQ(base::read_file(opened).value_or(""), log + "\n");  // the handler was not asked again
}

}  // namespace
}  // namespace orvane
