// The Settings section as a person sees it: the real orvane against the real zvt (keep-awake
// over the server's call, the data folder, file access) and against the scripted stand-in
// server where the real one cannot be made to answer so.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/core/daemonstatus.hpp"
#include "app/core/loginitem.hpp"
#include "app/core/settings.hpp"
#include "base/context.hpp"
#include "base/file.hpp"
#include "base/process.hpp"
#include "testing/appgui/guisession.hpp"
#include "testing/run/zvt_run.hpp"
#include "testing/xrecorder/xprocs.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using orvane::testing::Driver;
using orvane::testing::GuiOptions;
using orvane::testing::GuiSession;

const std::string kKeepAwake = "Keep this computer awake while tasks run";
const std::string kIcon = "Show icon in the panel";

std::string testName() { return std::string("orvane_gui_") + ::testing::UnitTest::GetInstance()->current_test_info()->name(); }
void shoot(GuiSession& s) { EXPECT_TRUE(s.screenshot(GuiSession::shotPath(testName()))); }

// Whether the switch named `name` shows on, read afresh from the tree; nothing when absent.
std::optional<bool> switchOn(Driver& d, const std::string& name) {
  const std::string tree = d.tree();
  for (const char* role : {"check_box '", "switch '", "toggle_button '"}) {
    size_t p = tree.find(role + name + "'");
    if (p == std::string::npos) continue;
    const std::string line = tree.substr(p, tree.find('\n', p) - p);
    return line.find("checked") != std::string::npos;
  }
  return std::nullopt;
}

template <class F>
bool eventually(F f, std::chrono::milliseconds within = 10s) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return f();
}

std::string fakeZvt() {
  const std::string zvt = zvt::testing::ZvtBinary();
  return zvt.substr(0, zvt.rfind('/')) + "/../testing/fakezvt/orvane-fakezvt";
}

// A stand-in file manager on the session bus that writes each ShowItems call's URIs to a file.
class FileManagerStandIn {
 public:
  FileManagerStandIn(const zvt::base::Environ& env, std::string out) : out_(std::move(out)) {
    static const char* kScript = R"PY(
import sys
from gi.repository import Gio, GLib
xml = """<node><interface name='org.freedesktop.FileManager1'>
<method name='ShowItems'><arg type='as' name='uris' direction='in'/><arg type='s' name='startup' direction='in'/></method>
</interface></node>"""
node = Gio.DBusNodeInfo.new_for_xml(xml)
def call(conn, sender, path, iface, method, params, inv):
    with open(sys.argv[1], 'a') as f:
        f.write(method + ' ' + ' '.join(params.unpack()[0]) + '\n')
    inv.return_value(None)
def acquired(conn, name):
    conn.register_object('/org/freedesktop/FileManager1', node.interfaces[0], call, None, None)
def owned(conn, name):
    print('ready', flush=True)
Gio.bus_own_name(Gio.BusType.SESSION, 'org.freedesktop.FileManager1', Gio.BusNameOwnerFlags.NONE, acquired, owned, None)
GLib.MainLoop().run()
)PY";
    zvt::base::ProcessSpec invocation;
    invocation.argv = {"/usr/bin/python3", "-c", kScript, out_};
    invocation.env = env;
    invocation.out = zvt::base::Stdio::Pipe;
    invocation.err = zvt::base::Stdio::Null;
    invocation.new_process_group = true;
    if (auto p = zvt::base::Process::start(invocation)) {
      proc_ = std::make_unique<zvt::base::Process>(std::move(*p));
      zvt::testing::LineReader r(proc_->stdout_fd());
      ready_ = r.next(15s).value_or("") == "ready";
    }
  }
  ~FileManagerStandIn() {
    if (proc_ && !proc_->exited()) {
      proc_->kill_group(SIGTERM);
      (void)proc_->wait(zvt::base::Context::Background());
    }
  }
  bool ready() const { return ready_; }
  std::string calls() const { return zvt::base::read_file(out_).value_or(""); }

 private:
  std::string out_;
  std::unique_ptr<zvt::base::Process> proc_;
  bool ready_ = false;
};

// The real server: keep-awake reads on, turned off it shows off at once and the server's
// next status says so; the data folder, the file-access row and Show in Files.
TEST(SettingsGui, real_server) {
  GuiSession s;
  ASSERT_EQ(s.error(), "");
  FileManagerStandIn files(s.environ(), s.home() + "/showitems");
  ASSERT_TRUE(files.ready());
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(s.openMain()) << s.appLog();
  ASSERT_TRUE(d.wait("label", "General")) << d.tree();
  ASSERT_TRUE(eventually([&] { return switchOn(d, kKeepAwake) == true; }, 30s)) << d.tree() << s.appLog();
  const std::string socket = s.tempHome().state_dir() + "/ctl.sock";
  auto before = fetchStatus(socket);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->keepAwake, true);
  EXPECT_EQ(d.count("label", before->version), 1) << d.tree();  // the "zvt" row

  ASSERT_TRUE(d.toggle(kKeepAwake));
  // On a loaded machine a poll that went out before the toggle can come back, or the action can
  // reach a row the pane rebuilt a moment before: toggle again while it still reads on.
  for (int i = 0; i < 5 && switchOn(d, kKeepAwake) != false; ++i) {
    std::this_thread::sleep_for(1s);
    if (switchOn(d, kKeepAwake) != false) (void)d.toggle(kKeepAwake);
  }
  EXPECT_EQ(switchOn(d, kKeepAwake), false) << d.tree() << s.appLog();
  EXPECT_TRUE(eventually([&] {
    auto st = fetchStatus(socket);
    return st && st->keepAwake == false;
  }));
  // A poll later it still shows what the server holds.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(switchOn(d, kKeepAwake), false);

  EXPECT_EQ(d.count("label", "~/.kiln-gate"), 1) << d.tree();
  EXPECT_TRUE(d.wait("label", "No file-access permission is needed on Linux")) << d.tree();
  EXPECT_EQ(d.count("push_button", "How to Turn It On…"), 0);

  ASSERT_TRUE(d.click("Show in Files"));
  EXPECT_TRUE(eventually([&] { return !files.calls().empty(); })) << s.appLog();
  EXPECT_EQ(files.calls(), "ShowItems file://" + s.tempHome().state_dir() + "\n");

  // Nothing to grant: the start-up offer never opened the file-access window.
  for (auto& [name, box] : d.windows()) EXPECT_NE(name, "File Access");
  shoot(s);
}

// A Chinese session: every section in Chinese, the toggles found by their Chinese titles.
TEST(SettingsGui, chinese) {
  GuiSession s(GuiOptions{.lang = "zh_CN.UTF-8", .language = "zh_CN:en", .env = {}});
  ASSERT_EQ(s.error(), "");
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(s.openMain()) << s.appLog();
  ASSERT_TRUE(eventually([&] { return switchOn(d, "任务运行时不让电脑睡眠") == true; }, 30s)) << d.tree();
  EXPECT_EQ(switchOn(d, "在面板显示图标"), true);
  EXPECT_TRUE(switchOn(d, "登录时自动启动").has_value());
  for (const char* text : {"通用", "文件访问", "更新", "服务", "关于", "当前版本", "数据目录",
                           "Linux 上不需要文件访问授权"})
    EXPECT_EQ(d.count("label", text), 1) << text << d.tree();
  for (const char* button : {"打开日志", "在文件管理器中显示"}) EXPECT_EQ(d.count("push_button", button), 1) << button;
  const std::string tree = d.tree();
  EXPECT_NE(tree.find("有窗口在回复时,电脑不会因为闲置而睡眠"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("Keep this computer awake"), std::string::npos);
  shoot(s);
}

// Status replies the real server does not give, and no server at all.
TEST(SettingsGui, keep_awake_follows_the_status) {
  struct Case {
    std::string script;
    bool toggle;
    std::string caption;  // a line the caption must end with; empty: none to check
    std::string zvtRow;
  } cases[] = {
      {R"({"statusReply": "{\"version\":\"9.8.7\",\"pid\":1}"})", false, "", "9.8.7"},
      {R"({"statusReply": "{\"version\":\"9.8.7\",\"pid\":1,\"keepAwake\":true,\"awake\":\"always\"}"})", true,
       "sleeps.\nNow: a window is replying — staying awake.", "9.8.7"},
      {R"({"statusReply": "{\"version\":\"9.8.7\",\"pid\":1,\"keepAwake\":false,\"awake\":\"always\"}"})", true,
       "closing the lid still sleeps.", "9.8.7"},
      // A server that cannot start: no status, the bundled version.
      {R"({"exit": 1})", false, "", "0.0.0-fake"},
  };
  for (const auto& c : cases) {
    zvt::testing::TempHome scratch;
    const std::string script = scratch.path() + "/script.json";
    std::ofstream(script) << c.script;
    GuiSession s(GuiOptions{.env = {"ORVANE_ZVT_PATH=" + fakeZvt(), "ORVANE_FAKEZVT_SCRIPT=" + script}});
    ASSERT_EQ(s.error(), "");
    ASSERT_TRUE(s.startApp());
    auto& d = s.driver();
    ASSERT_TRUE(s.openMain()) << s.appLog();
    ASSERT_TRUE(d.wait("label", c.zvtRow)) << c.script << d.tree() << s.appLog();
    if (c.toggle) {
      ASSERT_TRUE(eventually([&] { return switchOn(d, kKeepAwake).has_value(); })) << c.script << d.tree();
      const std::string tree = d.tree();
      EXPECT_NE(tree.find(c.caption), std::string::npos) << c.script << tree;
      if (c.caption.find("Now:") == std::string::npos) {
        EXPECT_EQ(tree.find("Now:"), std::string::npos) << tree;
      }
    } else {
      std::this_thread::sleep_for(2500ms);  // a poll or two
      EXPECT_EQ(switchOn(d, kKeepAwake), std::nullopt) << c.script << d.tree();
    }
  }
}

// A click on a switch is not undone by the 2 s status poll: with animations slowed so that
// every toggle outlasts a poll, launch at login still follows each click. A refused change
// reads off both on screen and in the accessibility tree, with the error under it.
TEST(SettingsGui, a_click_outlasts_the_status_poll) {
  GuiSession s(GuiOptions{.env = {"GTK_SLOWDOWN=30"}});
  ASSERT_EQ(s.error(), "");
  const std::string autostart = s.home() + "/.config/autostart";
  const std::string entry = autostart + "/" + LoginItem::kFileName;
  // A file where the folder should be: writing the entry is refused.
  ASSERT_TRUE(zvt::base::make_dirs(s.home() + "/.config"));
  std::ofstream(autostart) << "not a folder";
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(s.openMain()) << s.appLog();
  const std::string kLogin = "Launch at login";
  ASSERT_TRUE(eventually([&] { return switchOn(d, kLogin) == false; }, 30s)) << d.tree();

  (void)d.toggle(kLogin);
  ASSERT_TRUE(eventually([&] { return d.tree().find("Couldn't set Launch at Login:") != std::string::npos; }, 20s))
      << d.tree() << s.appLog();
  // Past a poll or two, still off in the tree (the drawn state follows the same value).
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(switchOn(d, kLogin), false) << d.tree();

  std::filesystem::remove(autostart);
  for (bool want : {true, false, true}) {
    (void)d.toggle(kLogin);
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(entry) == want; }, 20s))
        << "click to " << want << "\n" << s.appLog();
    EXPECT_TRUE(eventually([&] { return switchOn(d, kLogin) == want; }, 10s)) << d.tree();
  }
  EXPECT_EQ(d.tree().find("Couldn't set Launch at Login:"), std::string::npos);
  shoot(s);
}

// The self-update caption shows only on a copy that updates itself; this build from the
// source tree does not.
TEST(SettingsGui, updates_caption_only_where_configured) {
  GuiSession s;
  ASSERT_EQ(s.error(), "");
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(s.openMain()) << s.appLog();
  ASSERT_TRUE(d.wait("label", "Current version")) << d.tree();
  const std::string tree = d.tree();
  EXPECT_EQ(tree.find("Checks daily"), std::string::npos) << tree;
  EXPECT_EQ(d.count("push_button", "Check for Updates…"), 0) << tree;
}

// The stand-in status-notifier watcher, spoken to by lines.
class Watcher {
 public:
  explicit Watcher(const zvt::base::Environ& env) : child_(invocation(env)) { ready_ = next() == "ready"; }
  bool ready() const { return ready_; }
  std::string next(std::chrono::milliseconds within = 15s) { return child_.line(within).value_or(""); }
  // The item's title as the watcher reads it over the bus; "?" once the item is gone.
  std::string title() {
    if (!child_.say("props\n")) return "";
    for (;;) {
      const std::string l = next(10s);
      if (l.empty()) return "";
      if (!l.starts_with("props ")) continue;  // "registered", "newicon" meanwhile
      const auto at = l.find("title=") + 6;
      return l.substr(at, l.find(" id=") - at);
    }
  }

 private:
  static zvt::base::ProcessSpec invocation(const zvt::base::Environ& env) {
    zvt::base::ProcessSpec p;
    p.argv = {ORVANE_SNIWATCHER_BIN};
    p.env = env;
    p.in = zvt::base::Stdio::Pipe;
    p.err = zvt::base::Stdio::Null;
    return p;
  }
  zvt::testing::LineChild child_;
  bool ready_ = false;
};

// The panel-icon switch: turned off, the item leaves the bus at once, the setting is stored,
// and after a restart the switch reads off and no item comes.
TEST(SettingsGui, panel_icon_setting_survives_a_restart) {
  GuiSession s;
  ASSERT_EQ(s.error(), "");
  Watcher watcher(s.environ());
  ASSERT_TRUE(watcher.ready());
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(s.openMain()) << s.appLog();
  ASSERT_TRUE(eventually([&] { return switchOn(d, kIcon) == true; })) << d.tree();
  ASSERT_TRUE(eventually([&] {
    const std::string t = watcher.title();
    return !t.empty() && t != "?";
  })) << s.appLog();
  ASSERT_TRUE(d.toggle(kIcon));
  EXPECT_EQ(switchOn(d, kIcon), false);
  EXPECT_TRUE(eventually([&] { return watcher.title() == "?"; }, 3s));
  EXPECT_FALSE(Settings::load(s.home() + "/.config/orvane/settings.json").flag(Settings::kShowMenuBarIcon));

  ASSERT_TRUE(s.startApp());
  ASSERT_TRUE(s.openMain()) << s.appLog();
  EXPECT_TRUE(eventually([&] { return switchOn(d, kIcon) == false; })) << d.tree();
  // No item registers with the watcher this time.
  std::string heard;
  for (std::string l; !(l = watcher.next(3s)).empty();) heard += l + "\n";
  EXPECT_EQ(heard.find("registered"), std::string::npos) << heard;
  EXPECT_EQ(watcher.title(), "?");
}

}  // namespace
}  // namespace orvane
