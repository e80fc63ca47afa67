// The Remote Desktop section as a person sees it: what the real zvt reports for its session,
// shown by the real orvane, under a private X server (with and without XTEST), beside a
// headless mutter that offers remote desktop, and under a compositor that offers none.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/context.hpp"
#include "base/process.hpp"
#include "testing/appgui/guisession.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using orvane::testing::GuiOptions;
using orvane::testing::GuiSession;

std::string testName() { return std::string("orvane_gui_") + ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

void shoot(GuiSession& s, const std::string& suffix = "") {
  EXPECT_TRUE(s.screenshot(GuiSession::shotPath(testName() + suffix)));
}

// The desktop section's permission rows, once the main window shows it.
bool openDesktop(GuiSession& s, const std::string& section = "Remote Desktop",
                 const std::string& heading = "Permissions used by remote desktop") {
  auto& d = s.driver();
  if (!s.openMain()) return false;
  if (!d.click(section)) return false;
  return d.wait("label", heading);
}

TEST(PermissionsGui, x11_needs_nothing) {
  struct Case {
    GuiOptions opt;
    const char *section, *heading, *screen, *input, *allowed, *relaunch;
  } cases[] = {
      {GuiOptions{}, "Remote Desktop", "Permissions used by remote desktop", "Screen Recording", "Accessibility",
       "Allowed", "Relaunch Orvane"},
      {GuiOptions{.lang = "zh_CN.UTF-8", .language = "zh_CN:en", .env = {}}, "远程桌面", "远程桌面用到的权限", "屏幕录制",
       "辅助功能", "已允许", "重新打开 Orvane"},
  };
  for (auto& c : cases) {
    GuiSession s(c.opt);
    ASSERT_EQ(s.error(), "");
    ASSERT_TRUE(s.startApp());
    auto& d = s.driver();
    ASSERT_TRUE(openDesktop(s, c.section, c.heading)) << s.appLog() << d.tree();
    EXPECT_EQ(d.count("label", c.screen), 1) << d.tree();
    EXPECT_EQ(d.count("label", c.input), 1);
    // The server's reading arrives with its status.
    EXPECT_TRUE(d.wait("label", c.allowed)) << s.appLog() << d.tree();
    EXPECT_EQ(d.count("label", c.allowed), 2) << d.tree();
    // Nothing to open and nothing to relaunch for.
    EXPECT_EQ(d.count("push_button", "Settings"), 0);
    EXPECT_EQ(d.count("push_button", "系统设置"), 0);
    EXPECT_EQ(d.count("push_button", c.relaunch), 0);
    // Still so after a few re-reads.
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(d.count("label", c.allowed), 2) << d.tree();
    shoot(s);
  }
}

TEST(PermissionsGui, x_server_without_xtest) {
  GuiSession s(GuiOptions{.lang = "en_US.UTF-8", .language = "en", .env = {}, .xvfbArgs = {"-extension", "XTEST"}});
  ASSERT_EQ(s.error(), "");
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(openDesktop(s)) << s.appLog() << d.tree();
  EXPECT_TRUE(d.wait("label", "Not granted — the service's log says why")) << s.appLog() << d.tree();
  EXPECT_EQ(d.count("label", "Allowed"), 1) << d.tree();  // capture needs no XTEST
  // A relaunch restarts the service, which reads again.
  EXPECT_EQ(d.count("push_button", "Relaunch Orvane"), 1) << d.tree();
  shoot(s);
}

// A headless compositor on its own socket in the session's runtime folder: weston, which
// offers no remote desktop, or mutter, which owns its screen-cast and remote-desktop names on
// the session's bus.
class Compositor {
 public:
  enum Kind { weston, mutter };
  Compositor(Kind kind, const zvt::base::Environ& env, const std::string& runtime)
      : kind_(kind), env_(env), socket_(runtime + "/" + kName) {
    zvt::base::ProcessSpec invocation;
    if (kind == weston)
      invocation.argv = {"weston", "--backend=headless-backend.so", std::string("--socket=") + kName, "--idle-time=0"};
    else
      invocation.argv = {"mutter", "--headless", "--virtual-monitor", "1280x720",
                         std::string("--wayland-display=") + kName, "--no-x11"};
    invocation.env = env;
    invocation.env->unset("DISPLAY");
    invocation.out = invocation.err = zvt::base::Stdio::Null;
    invocation.in = zvt::base::Stdio::Null;
    invocation.new_process_group = true;
    if (auto p = zvt::base::Process::start(invocation)) proc_ = std::make_unique<zvt::base::Process>(std::move(*p));
  }
  ~Compositor() {
    if (proc_ && !proc_->exited()) {
      proc_->kill_group(SIGTERM);
      (void)proc_->wait(zvt::base::Context::Background());
    }
  }
  bool ready(std::chrono::seconds within) const {
    const auto end = std::chrono::steady_clock::now() + within;
    struct stat st {};
    while (std::chrono::steady_clock::now() < end) {
      if (::stat(socket_.c_str(), &st) == 0 &&
          (kind_ == weston || (owned("org.gnome.Mutter.ScreenCast") && owned("org.gnome.Mutter.RemoteDesktop"))))
        return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  static constexpr const char* kName = "orvane-test-wayland";

 private:
  bool owned(const std::string& name) const {
    zvt::base::ProcessSpec ask;
    ask.argv = {"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                "--method", "org.freedesktop.DBus.NameHasOwner", name};
    ask.env = env_;
    ask.in = zvt::base::Stdio::Null;
    auto out = zvt::base::run_process(zvt::base::Context::Background(), ask);
    return out && out->out.find("true") != std::string::npos;
  }

  Kind kind_;
  zvt::base::Environ env_;
  std::string socket_;
  std::unique_ptr<zvt::base::Process> proc_;
};

TEST(PermissionsGui, wayland_session) {
  // The server's session is the compositor's; the app draws on the X server beside it.
  struct Case {
    Compositor::Kind kind;
    const char *shown, *shot;
  } cases[] = {
      {Compositor::mutter, "Allowed", "_mutter"},
      {Compositor::weston, "Not reported by the service", "_weston"},  // nothing to capture with
  };
  for (const auto& c : cases) {
    GuiSession s(GuiOptions{.lang = "en_US.UTF-8",
                            .language = "en",
                            .env = {std::string("WAYLAND_DISPLAY=") + Compositor::kName, "GDK_BACKEND=x11",
                                    "XDG_SESSION_TYPE=wayland"}});
    ASSERT_EQ(s.error(), "");
    Compositor compositor(c.kind, s.environ(), s.home() + "/run");
    ASSERT_TRUE(compositor.ready(30s)) << c.shown;
    ASSERT_TRUE(s.startApp());
    auto& d = s.driver();
    ASSERT_TRUE(openDesktop(s)) << s.appLog() << d.tree();
    EXPECT_TRUE(d.wait("label", c.shown)) << s.appLog() << d.tree();
    EXPECT_EQ(d.count("label", c.shown), 2) << d.tree();
    EXPECT_EQ(d.count("label", "Remote desktop needs an X11 session"), 0);
    EXPECT_EQ(d.count("push_button", "Relaunch Orvane"), 0);
    shoot(s, c.shot);
  }
}

}  // namespace
}  // namespace orvane
