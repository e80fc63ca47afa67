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
#include <memory>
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

std::string testName() {
  std::string name = std::string("orvane_gui_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  for (char& c : name) c = c == '/' ? '_' : c;
  return name;
}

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
  // The item's properties line once it holds `want` (the last one read otherwise).
  std::string propsUntil(const std::string& want) {
    std::string p;
    for (int i = 0; i < 120; ++i) {
      child_.say("props\n");
      p = expect("props ", 10s).value_or("");
      if (p.find(want) != std::string::npos) return p;
      std::this_thread::sleep_for(250ms);
    }
    return p;
  }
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
  // The panel icon tells the service's state when hovered.
  const std::string props = w.propsUntil("tooltip=Orvane: Running");
  EXPECT_NE(props.find("tooltip=Orvane: Running"), std::string::npos) << props;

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

// One phone-synced host, "NAS", at a loopback port where nothing answers: its window stays
// open with ssh's ending shown.
void writeHosts(const GuiSession& s) {
  std::filesystem::create_directories(s.tempHome().state_dir());
  ::chmod(s.tempHome().state_dir().c_str(), 0700);
  const std::string hosts = "{\"at\": 1700000000, \"hosts\": [{\"id\": \"nas\", \"name\": \"NAS\", \"host\": "
                            "\"127.0.0.1\", \"port\": 1, \"user\": \"deploy\", \"auth\": \"password\"}]}";
  ASSERT_TRUE(base::write_file_atomic(s.tempHome().state_dir() + "/sshhosts.json", hosts, 0600));
}

// The SSH terminal window and the AI platform sheet, three times over: each closed by its keys
// (Ctrl+Shift+W in the terminal, which leaves Ctrl+W to the shell; Escape and Ctrl+W in the
// sheet) or by its Cancel, and opened again from its pane; the sheet opens with the focus on
// its first choice, not on Cancel.
TEST(WindowsGui, sheets_and_terminal_come_back) {
  GuiSession s;
  ASSERT_EQ(s.error(), "");
  writeHosts(s);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(s.openMain()) << s.appLog();
  ASSERT_TRUE(d.click("SSH Remote")) << d.tree();
  const std::string term = "NAS — SSH";
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("terminal, round " + std::to_string(round));
    ASSERT_TRUE(d.click("Connect to NAS")) << d.tree();
    ASSERT_TRUE(framesAre(s, term, 1)) << d.tree() << s.appLog();
    const unsigned long win = s.xWindowTitled(term);
    ASSERT_NE(win, 0u);
    // Ctrl+W is the shell's: the window stays.
    ASSERT_TRUE(s.xKeys(win, {"ctrl+w"}));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(frames(s, term), 1);
    ASSERT_TRUE(s.xKeys(win, {"ctrl+shift+w"}));
    ASSERT_TRUE(framesAre(s, term, 0)) << d.tree();
  }

  ASSERT_TRUE(d.click("AI & Usage")) << d.tree();
  ASSERT_TRUE(d.wait("push_button", "Add AI platform", 60)) << d.tree();
  const std::string sheet = "Add AI Platform";
  const std::vector<std::vector<std::string>> closes = {{"Escape"}, {"ctrl+w"}, {}};
  for (int round = 1; round <= 3; ++round) {
    for (const auto& keys : closes) {
      SCOPED_TRACE("sheet, round " + std::to_string(round) + (keys.empty() ? ", Cancel" : ", " + keys[0]));
      ASSERT_TRUE(orvane::testing::press(d, "push_button", "Add AI platform")) << d.tree();
      ASSERT_TRUE(framesAre(s, sheet, 1)) << d.tree();
      ASSERT_TRUE(d.wait("push_button", "Custom", 30)) << d.tree();
      auto focus = d.focused();
      for (int i = 0; i < 50 && (!focus || focus->find("push_button") != 0 || *focus == "push_button Cancel"); ++i) {
        std::this_thread::sleep_for(100ms);
        focus = d.focused();
      }
      ASSERT_TRUE(focus);
      EXPECT_TRUE(focus->starts_with("push_button ") && *focus != "push_button Cancel") << *focus;
      if (keys.empty()) {
        ASSERT_TRUE(d.pressIn(sheet, "push_button", "Cancel")) << d.tree();
      } else {
        ASSERT_TRUE(s.xKeys(s.xWindow(sheet), keys));
      }
      ASSERT_TRUE(framesAre(s, sheet, 0)) << d.tree();
    }
  }
  // The form after the picker closes by Escape too.
  ASSERT_TRUE(orvane::testing::press(d, "push_button", "Add AI platform")) << d.tree();
  ASSERT_TRUE(orvane::testing::press(d, "push_button", "Custom")) << d.tree();
  ASSERT_TRUE(d.wait("label", "Endpoint (Anthropic-compatible)", 30)) << d.tree();
  shoot(s, "_form");
  bool closed = false;
  for (auto& [name, box] : d.windows()) {
    if (name != "Orvane Service" && name != "Orvane" && !name.empty()) {
      ASSERT_TRUE(s.xKeys(s.xWindow(name), {"Escape"}));
      closed = framesAre(s, name, 0);
    }
  }
  EXPECT_TRUE(closed) << d.tree();
  EXPECT_EQ(criticals(s.appLog()), std::vector<std::string>{}) << s.appLog();
}

// Tab from a sidebar row goes on into the pane and leaves the section chosen; the arrows move
// along the list.
TEST(WindowsGui, tab_leaves_the_sidebar) {
  GuiSession s;
  ASSERT_EQ(s.error(), "");
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(s.openMain()) << s.appLog();
  ASSERT_TRUE(d.click("Settings")) << d.tree();
  ASSERT_TRUE(d.wait("label", "Launch at login", 20)) << d.tree();
  const unsigned long win = s.xMainWindow();
  ASSERT_NE(win, 0u);
  // Into the list: Shift+Tab from wherever the focus starts, until a row has it.
  std::optional<std::string> focus;
  for (int i = 0; i < 12; ++i) {
    focus = d.focused();
    if (focus && focus->starts_with("list_item ")) break;
    ASSERT_TRUE(s.xKeys(win, {"shift+Tab"}));
  }
  ASSERT_TRUE(focus && focus->starts_with("list_item ")) << (focus ? *focus : "nothing") << d.tree();
  ASSERT_TRUE(d.selected("Settings"));
  ASSERT_TRUE(s.xKeys(win, {"Tab"}));
  std::this_thread::sleep_for(300ms);
  focus = d.focused();
  ASSERT_TRUE(focus);
  EXPECT_FALSE(focus->starts_with("list_item ")) << *focus;
  EXPECT_TRUE(d.selected("Settings")) << d.tree();
  // Back into the list and up it by the arrows.
  for (int i = 0; i < 12; ++i) {
    focus = d.focused();
    if (focus && focus->starts_with("list_item ")) break;
    ASSERT_TRUE(s.xKeys(win, {"shift+Tab"}));
  }
  ASSERT_TRUE(s.xKeys(win, {"Up"}));
  for (int i = 0; i < 50 && !d.selected("Remote Desktop"); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(d.selected("Remote Desktop")) << d.tree();
  shoot(s);
}

// On a 1920 × 1080 screen at GDK_SCALE=2 (960 × 540 in the toolkit's units) neither default,
// 1280 × 820 for the chat window nor 860 × 600 for the main window, may run off the screen.
TEST(WindowsGui, defaults_fit_a_doubled_screen) {
  GuiSession s(GuiOptions{.env = {"GDK_SCALE=2"}, .screen = "1920x1080x24"});
  ASSERT_EQ(s.error(), "");
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(d.wait("frame", "Orvane", 60)) << s.appLog();
  const unsigned long chat = s.xWindow("Orvane");
  ASSERT_NE(chat, 0u);
  ASSERT_TRUE(s.openMain()) << s.appLog();
  const unsigned long main = s.xMainWindow();
  ASSERT_NE(main, 0u);
  std::this_thread::sleep_for(500ms);
  for (auto [name, win] : {std::pair{"chat", chat}, std::pair{"main", main}}) {
    auto size = s.xWindowSize(win);
    ASSERT_TRUE(size) << name;
    EXPECT_LE(size->first, 1920) << name;
    EXPECT_LE(size->second, 1080) << name << " " << size->first << "x" << size->second;
    EXPECT_GE(size->second, 900) << name << s.appLog();  // held to the screen, not made small
  }
  shoot(s);
}

// The app's action over the bus, not waited for (an alert holds its answer).
std::unique_ptr<base::Process> activateAction(GuiSession& s, const std::string& action) {
  base::ProcessSpec p;
  p.argv = {"/usr/bin/gdbus", "call", "--session", "--dest", "com.brindle.Orvane", "--object-path",
            "/com/brindle/Orvane", "--method", "org.gtk.Actions.Activate", action, "[]", "{}"};
  p.env = s.environ();
  p.out = base::Stdio::Null;
  p.err = base::Stdio::Null;
  auto r = base::Process::start(p);
  return r ? std::make_unique<base::Process>(std::move(*r)) : nullptr;
}

struct Language {
  const char* lang;
  const char* language;
  bool zh;
};

// Every screen a person reaches, in both languages, read as a screen reader reads it: no
// control without a name, no toolkit class for a name, no name said twice.
class NamesGui : public ::testing::TestWithParam<Language> {};

TEST_P(NamesGui, every_control_named_once) {
  const Language l = GetParam();
  const bool zh = l.zh;
  auto t = [zh](const char* cn, const char* en) { return std::string(zh ? cn : en); };
  GuiSession s(GuiOptions{.lang = l.lang, .language = l.language, .env = {}});
  ASSERT_EQ(s.error(), "");
  writeHosts(s);
  if (HasFatalFailure()) return;
  Watcher w(s);
  ASSERT_TRUE(w.ready());
  ASSERT_TRUE(s.startApp());
  ASSERT_TRUE(w.expect("registered org.kde.StatusNotifierItem-")) << s.appLog();
  auto& d = s.driver();
  std::vector<std::string> found;
  auto audit = [&](const std::string& screen) {
    std::this_thread::sleep_for(1500ms);  // the screen's reply drawn
    for (const auto& f : d.audit()) found.push_back(screen + ": " + f);
  };

  ASSERT_TRUE(d.wait("frame", "Orvane", 60)) << s.appLog();
  audit("chat window");
  ASSERT_TRUE(w.activate() == "ok");
  ASSERT_TRUE(d.wait("push_button", t("打开 Orvane", "Open Orvane"), 20)) << d.tree();
  audit("panel");
  ASSERT_TRUE(d.click(t("电脑端管理…", "Manage Service…"))) << d.tree();
  ASSERT_TRUE(s.openMain()) << s.appLog();
  for (const auto& [section, shown] : std::vector<std::pair<std::string, std::string>>{
           {t("概览", "Overview"), ""},
           {t("AI 与额度", "AI & Usage"), t("添加 AI 平台", "Add AI platform")},
           {t("SSH 远程", "SSH Remote"), t("连接 NAS", "Connect to NAS")},
           {t("配对手机", "Pair a Phone"), ""},
           {t("远程桌面", "Remote Desktop"), ""},
           {t("设置", "Settings"), ""}}) {
    ASSERT_TRUE(d.click(section)) << d.tree();
    if (!shown.empty()) {
      ASSERT_TRUE(d.wait("push_button", shown, 60)) << d.tree();
    }
    audit(section);
    if (shown == t("添加 AI 平台", "Add AI platform")) {
      ASSERT_TRUE(orvane::testing::press(d, "push_button", shown)) << d.tree();
      ASSERT_TRUE(d.wait("label", t("添加 AI 平台", "Add AI Platform"), 20)) << d.tree();
      audit("platform picker");
      ASSERT_TRUE(s.xKeys(s.xWindowTitled(t("添加 AI 平台", "Add AI Platform")), {"Escape"}));
      ASSERT_TRUE(framesAre(s, t("添加 AI 平台", "Add AI Platform"), 0)) << d.tree();
    }
    if (shown == t("连接 NAS", "Connect to NAS")) {
      ASSERT_TRUE(d.click(shown)) << d.tree();
      const unsigned long term = s.xWindowTitled("NAS — SSH");
      ASSERT_NE(term, 0u) << d.tree();
      audit("SSH terminal");
      ASSERT_TRUE(s.xKeys(term, {"ctrl+shift+w"}));
      ASSERT_TRUE(framesAre(s, "NAS — SSH", 0)) << d.tree();
    }
  }
  // An alert of the app's own.
  auto quit = activateAction(s, "quit");
  ASSERT_TRUE(quit);
  const std::string question = t("退出 Orvane?", "Quit Orvane?");
  ASSERT_TRUE(d.wait("label", question, 20) || d.wait("label", t("退出 Orvane?", "Quit Orvane?"), 5)) << d.tree();
  audit("quit alert");
  shoot(s, zh ? "_zh" : "");
  auto cancel = d.extents(t("取消", "Cancel"));
  ASSERT_TRUE(cancel);
  ASSERT_TRUE(s.xClick((*cancel)[0] + (*cancel)[2] / 2, (*cancel)[1] + (*cancel)[3] / 2));
  (void)quit->wait(base::Context::Background());
  EXPECT_EQ(found, std::vector<std::string>{}) << d.tree();
}

INSTANTIATE_TEST_SUITE_P(Languages, NamesGui,
                         ::testing::Values(Language{"en_US.UTF-8", "en", false},
                                           Language{"zh_CN.UTF-8", "zh_CN:en", true}),
                         [](const auto& info) { return std::string(info.param.zh ? "chinese" : "english"); });

}  // namespace
}  // namespace orvane
