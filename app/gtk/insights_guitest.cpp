// The "AI & Usage" pane as a person sees it: the real orvane under a private X server and
// session bus, read and clicked through the accessibility tree, against the real zvt with the
// stand-in engine as `claude`, and against the scripted stand-in server for what the real one
// cannot be made to say (an old server, one that is starting, quota lines at set levels).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/core/ctlclient.hpp"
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
namespace base = zvt::base;

std::string testName() {
  return std::string("orvane_gui_insights_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

void shoot(GuiSession& s, const std::string& suffix = "") {
  EXPECT_TRUE(s.screenshot(GuiSession::shotPath(testName() + suffix)));
}

void makeStateDir(const zvt::testing::TempHome& home) {
  std::filesystem::create_directories(home.state_dir());
  ::chmod(home.state_dir().c_str(), 0700);
}

// The scripted stand-in server (orvane-fakezvt) on the home, for what the real server cannot
// be made to say: its "overview" reply is re-read from its script for every request, and the
// lines it gets are recorded.
class FakeZvt {
 public:
  explicit FakeZvt(const zvt::testing::TempHome& home)
      : home_(home), script_(home.path() + "/fakezvt.json"), record_(home.path() + "/fakezvt.log") {
    makeStateDir(home);
    set("unknown");
    proc_ = orvane::testing::startFakeZvt(FAKEZVT_BIN, home, script_);
  }
  ~FakeZvt() { stop(); }
  bool started() const { return proc_.has_value(); }
  // The next "overview" gets `reply` (the script is replaced whole, so no read sees half).
  void set(const std::string& reply) {
    boost::json::object o;
    o["overviewReply"] = reply;
    o["record"] = record_;
    EXPECT_TRUE(base::write_file_atomic(script_, boost::json::serialize(o), 0600));
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    const std::string text = base::read_file(record_).value_or("");
    for (size_t at = 0; at < text.size();) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      out.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }
  void stop() {
    if (!proc_) return;
    ::kill(proc_->pid(), SIGKILL);
    (void)proc_->wait(base::Context::Background());
    proc_.reset();
    ::unlink((home_.state_dir() + "/ctl.sock").c_str());
  }

 private:
  const zvt::testing::TempHome& home_;
  std::string script_, record_;
  std::optional<base::Process> proc_;
};

// The built server on the session's home with the stand-in engine first on its PATH as
// `claude`.
class RealServer {
 public:
  RealServer(const zvt::testing::TempHome& home, const std::string& engines) : sock_(home.state_dir() + "/ctl.sock") {
    const std::string bin = home.path() + "/bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink(FAKEENGINE_BIN, bin + "/claude");
    makeStateDir(home);
    if (!engines.empty()) {
      EXPECT_TRUE(base::write_file_atomic(home.state_dir() + "/engines.json", engines, 0600));
    }
    auto env = zvt::testing::ZvtEnviron(home);
    for (const auto& [k, v] : env.entries())
      if (k.starts_with("ANTHROPIC_") || k.starts_with("CLAUDE")) env.unset(k);
    env.set("PATH", bin + ":" + env.get("PATH").value_or("/usr/bin:/bin"));
    env.set("ZVT_PUBLIC_IP_URLS", "http://127.0.0.1:1");
    env.set("ZVT_FAKE_VERSION", "9.8.7");
    base::ProcessSpec invocation;
    invocation.argv = {zvt::testing::ZvtBinary(), "-addr", "127.0.0.1:" + zvt::testing::FreePort(), "-relay-url", "off"};
    invocation.env = std::move(env);
    invocation.out = base::Stdio::Null;
    invocation.err = base::Stdio::Null;
    auto p = base::Process::start(invocation);
    if (p) proc_ = std::move(*p);
  }
  ~RealServer() {
    if (proc_) {
      ::kill(proc_->pid(), SIGTERM);
      (void)proc_->wait(base::Context::Background());
    }
  }
  // The server's own overview once `has` is in it.
  bool waitFor(const std::string& has, int secs = 30) {
    for (int i = 0; i < secs * 10; ++i) {
      auto r = CtlClient::request("overview", sock_, 3);
      if (r && r->find(has) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  bool started() const { return proc_.has_value(); }

 private:
  std::string sock_;
  std::optional<base::Process> proc_;
};

// Whether the switch named `name` shows on, read afresh from the tree (a flip redraws its
// row, so the node the flip went to may be gone).
std::optional<bool> switchOn(orvane::testing::Driver& d, const std::string& name) {
  const std::string tree = d.tree();
  const std::string at = "check_box '" + name + "'";  // the role a switch has in the tree
  size_t p = tree.find(at);
  if (p == std::string::npos) return std::nullopt;
  const std::string line = tree.substr(p, tree.find('\n', p) - p);
  return line.find("checked") != std::string::npos;
}

// Flips the switch and waits until it shows `on`.
bool flip(orvane::testing::Driver& d, const std::string& name, bool on) {
  if (!d.toggle(name)) return false;
  for (int i = 0; i < 50; ++i) {
    if (switchOn(d, name) == on) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The colours of a short column of a screenshot around (x, y), as "r,g,b" lines.
std::string column(const std::string& png, int x, int y) {
  const std::string cmd = "convert '" + png + "' -crop 1x24+" + std::to_string(x) + "+" + std::to_string(std::max(0, y - 12)) +
                          " -depth 8 txt:- 2>/dev/null";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
  }
  // Lines like "0,5: (224,27,36)  #E01B24  srgb(224,27,36)".
  std::string colours;
  for (size_t at = 0; (at = out.find(": (", at)) != std::string::npos;) {
    at += 3;
    colours += out.substr(at, out.find(')', at) - at) + "\n";
  }
  return colours;
}

// The colours through the filled part of the bar named `name`. The toolkit reports boxes
// relative to the window, which sits a few pixels off the screen's corner without a window
// manager, so a short column through the bar's middle is taken.
std::string barColours(GuiSession& s, const std::string& shot, const std::string& name) {
  auto box = s.driver().extents(name);
  if (!box) return "no bar named " + name;
  const auto [x, y, w, h] = *box;
  return column(shot, x + std::max(8, w / 10), y + h / 2);
}

void openPane(GuiSession& s, const std::string& section = "AI & Usage") {
  auto& d = s.driver();
  ASSERT_TRUE(d.started());
  ASSERT_TRUE(d.click(section)) << d.tree();
}

const std::string kBare = R"("accounts":[],"providers":[],"sshHosts":[])";

TEST(InsightsGui, states) {
  GuiSession s;
  ASSERT_EQ(s.error(), "");
  FakeZvt fake(s.tempHome());
  ASSERT_TRUE(fake.started());
  fake.set("unknown");
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(s.openMain()) << s.appLog();
  ASSERT_NO_FATAL_FAILURE(openPane(s));
  EXPECT_TRUE(d.wait("label",
                     "The running service is too old to show this. Choose “Let Orvane Manage It…” in Overview and it "
                     "will appear here."))
      << d.tree();
  // The toolbar sits in the header bar while the pane shows.
  EXPECT_TRUE(d.wait("push_button", "Refresh")) << d.tree();
  EXPECT_TRUE(d.wait("push_button", "Show full emails and addresses"));
  shoot(s, "_unknown");

  fake.set("starting");
  ASSERT_TRUE(d.click("Refresh"));
  EXPECT_TRUE(d.wait("label", "The service is starting…")) << d.tree();
  // A spinner beside it.
  EXPECT_NE(d.tree().find("GtkSpinner"), std::string::npos) << d.tree();

  fake.stop();
  ASSERT_TRUE(d.click("Refresh"));
  EXPECT_TRUE(d.wait("label", "The service isn't running. Start it in Overview.")) << d.tree();
  shoot(s);

  // Leaving the pane takes its toolbar away.
  ASSERT_TRUE(d.click("Overview"));
  for (int i = 0; i < 50 && d.count("push_button", "Refresh") != 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(d.count("push_button", "Refresh"), 0) << d.tree();
}

const std::string kQuota =
    R"({"usage":{"engines":[{"name":"claude","label":"Claude Code","version":"2.1.3","account":"abcdef@example.com",)"
    R"("plan":"max","sessionPct":95,"sessionReset":"5pm","weekPct":70,"modelName":"opus","modelPct":69}],)"
    R"("accounts":[{"id":"claude","current":true,"lines":[{"kind":"five_hour","pct":95,"resetsAt":1767225600,"rejected":true}]},)"
    R"({"id":"claude-2","label":"Two"}]},)" +
    kBare + R"(,"accountsAt":1767225600})";

TEST(InsightsGui, quota_and_reveal) {
  GuiSession s(GuiOptions{.env = {"TZ=UTC"}});
  ASSERT_EQ(s.error(), "");
  FakeZvt fake(s.tempHome());
  ASSERT_TRUE(fake.started());
  fake.set(kQuota);
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(s.openMain()) << s.appLog();
  ASSERT_NO_FATAL_FAILURE(openPane(s));
  ASSERT_TRUE(d.wait("label", "Claude Code")) << d.tree();
  for (const char* text : {"Version", "2.1.3", "ab•••@example.com", "MAX", "Current session", "95%", "Resets: 5pm",
                           "This week (all models)", "70%", "This week (opus only)", "69%", "Quota by account",
                           "Claude main account", "Current", "5-hour quota", "Used up", "Resets: Jan 1, 00:00", "Two",
                           "No data yet", "Accounts not in use are checked every 15 minutes."})
    EXPECT_TRUE(d.wait("label", text, 5)) << text << "\n" << d.tree();
  EXPECT_EQ(d.count("label", "Switch accounts automatically"), 0);  // the overview has no autoSwitch

  const std::string shot = GuiSession::shotPath(testName());
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(s.screenshot(shot));
  const std::string red = "224,27,36\n", orange = "255,120,0\n", blue = "53,132,228\n";
  struct Bar {
    const char* name;
    const std::string& shows;
    const std::string& not1;
    const std::string& not2;
  } bars[] = {{"Current session 95%", red, orange, blue},
              {"This week (all models) 70%", orange, red, blue},
              {"This week (opus only) 69%", blue, red, orange},
              {"5-hour quota 95%", red, orange, blue}};
  for (const auto& b : bars) {
    const std::string c = barColours(s, shot, b.name);
    EXPECT_NE(c.find(b.shows), std::string::npos) << b.name << ":\n" << c;
    EXPECT_EQ(c.find(b.not1), std::string::npos) << b.name << ":\n" << c;
    EXPECT_EQ(c.find(b.not2), std::string::npos) << b.name << ":\n" << c;
  }

  // The eye shows the account in full and masks it again.
  ASSERT_TRUE(d.click("Show full emails and addresses"));
  EXPECT_TRUE(d.wait("label", "abcdef@example.com")) << d.tree();
  EXPECT_TRUE(d.wait("push_button", "Hide emails and addresses"));
  shoot(s, "_revealed");
  ASSERT_TRUE(d.click("Hide emails and addresses"));
  EXPECT_TRUE(d.wait("label", "ab•••@example.com")) << d.tree();
  EXPECT_TRUE(d.wait("push_button", "Show full emails and addresses"));

  // Ended while the pane shows, the app ends cleanly, and its polls end with it.
  ASSERT_EQ(::kill(s.appPid(), SIGTERM), 0);
  auto exit = s.waitAppExit(20);
  ASSERT_TRUE(exit) << s.appLog();
  EXPECT_TRUE(exit->ok()) << s.appLog();
}

TEST(InsightsGui, chinese) {
  GuiSession s(GuiOptions{.lang = "zh_CN.UTF-8", .language = "zh_CN:en", .env = {"TZ=UTC"}});
  ASSERT_EQ(s.error(), "");
  FakeZvt fake(s.tempHome());
  ASSERT_TRUE(fake.started());
  fake.set(kQuota);
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(s.openMain()) << s.appLog();
  ASSERT_NO_FATAL_FAILURE(openPane(s, "AI 与额度"));
  for (const char* text : {"版本", "当前会话", "重置:1月1日 00:00", "已用完", "各账号额度", "Claude 主账号", "还没有数据"})
    EXPECT_TRUE(d.wait("label", text, 10)) << text << "\n" << d.tree();
  EXPECT_TRUE(d.wait("push_button", "显示完整的邮箱和地址"));
  shoot(s);
}

// A model picked for a platform goes to the server as its restore target; a platform whose
// target cannot be chosen has no picker.
TEST(InsightsGui, restore_target_picked) {
  GuiSession s;
  ASSERT_EQ(s.error(), "");
  FakeZvt fake(s.tempHome());
  ASSERT_TRUE(fake.started());
  fake.set(R"({"usage":{},)" + kBare +
           R"(,"accountsAt":1,"autoRestoreModel":false,"restoreTargets":[)"
           R"({"platform":"claude","label":"Claude","mode":"session","models":[{"id":"opus","name":"Opus"},{"id":"sonnet"}]},)"
           R"({"platform":"codex","label":"Codex","mode":"perRequest"}]})");
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(s.openMain()) << s.appLog();
  ASSERT_NO_FATAL_FAILURE(openPane(s));
  ASSERT_TRUE(d.wait("label", "Codex: no switching back needed")) << d.tree();
  EXPECT_EQ(d.count("combo_box", "Codex: no switching back needed"), 0);
  // The picker offers no action of its own in the tree: it is clicked as a person clicks it.
  auto box = d.extents("Claude: switch back to");
  ASSERT_TRUE(box) << d.tree();
  ASSERT_TRUE(s.xClick((*box)[0] + (*box)[2] / 2, (*box)[1] + (*box)[3] / 2));
  ASSERT_TRUE(d.wait("label", "Opus")) << d.tree();
  shoot(s, "_open");
  // The list opens on the chosen entry; the next one is Opus. (The popup's boxes in the tree
  // are not relative to the screen, so it is worked with the keys.)
  const std::string keys = "DISPLAY=" + s.display() + " xdotool key --delay 150 Down Return";
  ASSERT_EQ(std::system(keys.c_str()), 0);
  bool sent = false;
  for (int i = 0; i < 100 && !sent; ++i) {
    for (const auto& l : fake.lines())
      sent = sent || (l.starts_with(R"(call {"engine":"claude","model":"opus","reqId":")") &&
                      l.ends_with(R"(","type":"setAutoRestoreTarget"})"));
    if (!sent) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(sent) << d.tree();
  shoot(s);
}

TEST(InsightsGui, real_server_one_account) {
  GuiSession s;
  ASSERT_EQ(s.error(), "");
  RealServer server(s.tempHome(), "");
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.waitFor("\"accountsAt\""));
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(s.openMain()) << s.appLog();
  ASSERT_NO_FATAL_FAILURE(openPane(s));
  ASSERT_TRUE(d.wait("label", "Claude Code")) << d.tree();
  EXPECT_TRUE(d.wait("label", "Version"));
  EXPECT_TRUE(d.wait("label", "9.8.7 (Claude Code)")) << d.tree();
  EXPECT_TRUE(d.wait("label", "Claude: switch back to"));
  EXPECT_EQ(d.count("label", "Quota by account"), 0);
  EXPECT_EQ(d.count("label", "Current session"), 0);  // no quota rows
  const std::string tree = d.tree();
  EXPECT_NE(tree.find("'The original model'"), std::string::npos) << tree;

  // Off, then switched on: on at once, and the server has it on.
  EXPECT_EQ(switchOn(d, "Switch back after a safeguard hand-off"), false) << d.tree();
  EXPECT_TRUE(flip(d, "Switch back after a safeguard hand-off", true)) << d.tree();
  EXPECT_TRUE(server.waitFor("\"autoRestoreModel\":true"));
  std::this_thread::sleep_for(500ms);
  shoot(s);
  EXPECT_TRUE(flip(d, "Switch back after a safeguard hand-off", false));
  EXPECT_TRUE(server.waitFor("\"autoRestoreModel\":false"));
}

TEST(InsightsGui, real_server_two_accounts) {
  GuiSession s;
  ASSERT_EQ(s.error(), "");
  zvt::testing::TempHome other;
  RealServer server(s.tempHome(), R"([{"id":"claude","kind":"claude","label":"","accountDir":""},)"
                                  R"({"id":"claude-2","kind":"claude","label":"Two","accountDir":")" +
                                      other.path() + R"("}])");
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.waitFor("claude-2"));
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(s.openMain()) << s.appLog();
  ASSERT_NO_FATAL_FAILURE(openPane(s));
  ASSERT_TRUE(d.wait("label", "Quota by account")) << d.tree();
  EXPECT_TRUE(d.wait("label", "Current"));
  EXPECT_TRUE(d.wait("label", "Two"));
  EXPECT_EQ(d.count("label", "No data yet"), 2) << d.tree();
  EXPECT_TRUE(d.wait("label", "Switch accounts automatically"));
  EXPECT_EQ(switchOn(d, "Switch accounts automatically"), false) << d.tree();
  EXPECT_TRUE(flip(d, "Switch accounts automatically", true)) << d.tree();
  EXPECT_TRUE(server.waitFor("\"autoSwitch\":true"));
  std::this_thread::sleep_for(500ms);
  shoot(s);
}

}  // namespace
}  // namespace orvane
