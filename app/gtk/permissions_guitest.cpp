// The Remote Desktop section and the file-access row as a person sees them: the real orvane
// and zvt under a private X server (with and without XTEST) and under a headless Wayland
// compositor.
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

void shoot(GuiSession& s) { EXPECT_TRUE(s.screenshot(GuiSession::shotPath(testName()))); }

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
    const char *section, *heading, *screen, *input, *notNeeded, *relaunch;
  } cases[] = {
      {GuiOptions{}, "Remote Desktop", "Permissions used by remote desktop", "Screen Recording", "Accessibility",
       "Not needed on X11", "Relaunch Orvane"},
      {GuiOptions{.lang = "zh_CN.UTF-8", .language = "zh_CN:en", .env = {}}, "远程桌面", "远程桌面用到的权限", "屏幕录制",
       "辅助功能", "X11 下不需要授权", "重新打开 Orvane"},
  };
  for (auto& c : cases) {
    GuiSession s(c.opt);
    ASSERT_EQ(s.error(), "");
    ASSERT_TRUE(s.startApp());
    auto& d = s.driver();
    ASSERT_TRUE(openDesktop(s, c.section, c.heading)) << s.appLog() << d.tree();
    EXPECT_EQ(d.count("label", c.screen), 1) << d.tree();
    EXPECT_EQ(d.count("label", c.input), 1);
    EXPECT_EQ(d.count("label", c.notNeeded), 2) << d.tree();
    // Nothing to open and nothing to relaunch for.
    EXPECT_EQ(d.count("push_button", "Settings"), 0);
    EXPECT_EQ(d.count("push_button", "系统设置"), 0);
    EXPECT_EQ(d.count("push_button", c.relaunch), 0);
    // Still so after a few re-reads.
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(d.count("label", c.notNeeded), 2) << d.tree();
    shoot(s);
  }
}

TEST(PermissionsGui, x_server_without_xtest) {
  GuiSession s(GuiOptions{.lang = "en_US.UTF-8", .language = "en", .env = {}, .xvfbArgs = {"-extension", "XTEST"}});
  ASSERT_EQ(s.error(), "");
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(openDesktop(s)) << s.appLog() << d.tree();
  EXPECT_TRUE(d.wait("label", "This X server has no XTEST extension")) << d.tree();
  EXPECT_EQ(d.count("label", "Not needed on X11"), 1) << d.tree();  // capture needs no XTEST
  EXPECT_EQ(d.count("push_button", "Relaunch Orvane"), 0);
  shoot(s);
}

// A headless compositor on its own socket in the session's runtime folder.
class Weston {
 public:
  Weston(const zvt::base::Environ& env, const std::string& runtime) : socket_(runtime + "/" + kName) {
    zvt::base::ProcessSpec invocation;
    invocation.argv = {"weston", "--backend=headless-backend.so", std::string("--socket=") + kName, "--idle-time=0"};
    invocation.env = env;
    invocation.env->unset("DISPLAY");
    invocation.out = invocation.err = zvt::base::Stdio::Null;
    invocation.in = zvt::base::Stdio::Null;
    invocation.new_process_group = true;
    if (auto p = zvt::base::Process::start(invocation)) proc_ = std::make_unique<zvt::base::Process>(std::move(*p));
  }
  ~Weston() {
    if (proc_ && !proc_->exited()) {
      proc_->kill_group(SIGTERM);
      (void)proc_->wait(zvt::base::Context::Background());
    }
  }
  bool ready(std::chrono::seconds within) const {
    const auto end = std::chrono::steady_clock::now() + within;
    struct stat st {};
    while (std::chrono::steady_clock::now() < end) {
      if (::stat(socket_.c_str(), &st) == 0) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  static constexpr const char* kName = "orvane-test-wayland";

 private:
  std::string socket_;
  std::unique_ptr<zvt::base::Process> proc_;
};

TEST(PermissionsGui, wayland_session) {
  GuiSession s(GuiOptions{.lang = "en_US.UTF-8",
                          .language = "en",
                          // Headless weston offers no GL: GTK 4.8's GL renderer can abort on the
                          // chat page's first texture there, so this session draws with cairo.
                          .env = {std::string("WAYLAND_DISPLAY=") + Weston::kName, "GDK_BACKEND=wayland",
                                  "XDG_SESSION_TYPE=wayland", "GSK_RENDERER=cairo"}});
  ASSERT_EQ(s.error(), "");
  Weston weston(s.environ(), s.home() + "/run");
  ASSERT_TRUE(weston.ready(20s));
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(openDesktop(s)) << s.appLog() << d.tree();
  EXPECT_TRUE(d.wait("label", "Remote desktop needs an X11 session"));
  EXPECT_EQ(d.count("label", "Remote desktop needs an X11 session"), 2) << d.tree();
  EXPECT_EQ(d.count("label", "Not needed on X11"), 0);
  EXPECT_EQ(d.count("push_button", "Relaunch Orvane"), 0);
}

}  // namespace
}  // namespace orvane
