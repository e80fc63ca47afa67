// The panel icon and its panel as a person meets them: the status item read and clicked
// through a stand-in watcher, launch at login from an installed copy, and a portable copy
// updating itself from a signed feed on 127.0.0.1. The real orvane and zvt under a private
// X server and bus.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "app/core/daemonstatus.hpp"
#include "app/core/serverlog.hpp"
#include "base/base64.hpp"
#include "base/context.hpp"
#include "base/file.hpp"
#include "base/process.hpp"
#include "base/tar_testutil.hpp"
#include "testing/appgui/guisession.hpp"
#include "testing/httpfake/http_fake.hpp"
#include "testing/run/zvt_run.hpp"
#include "testing/xrecorder/xprocs.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using orvane::testing::GuiOptions;
using orvane::testing::GuiSession;
namespace base = zvt::base;
namespace fs = std::filesystem;

std::string testName() { return std::string("orvane_gui_") + ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

void shoot(GuiSession& s, const std::string& suffix = "") {
  EXPECT_TRUE(s.screenshot(GuiSession::shotPath(testName() + suffix)));
}

std::string orvaneBin() { return std::getenv("ORVANE_BIN") ? std::getenv("ORVANE_BIN") : "orvane"; }

bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

std::string slurp(const std::string& p) {
  auto r = base::read_file(p);
  return r ? *r : std::string();
}

// The stand-in watcher on the session's bus, spoken to by lines.
class Watcher {
 public:
  explicit Watcher(GuiSession& s) : child_(invocation(s)) {
    auto l = child_.line(10s);
    ready_ = l && *l == "ready";
  }
  bool ready() const { return ready_; }
  // The next line starting with `prefix`, skipping the others.
  std::optional<std::string> expect(const std::string& prefix, std::chrono::seconds within = 30s) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      auto l = child_.line(1s);
      if (l && l->rfind(prefix, 0) == 0) return l;
    }
    return std::nullopt;
  }
  std::string props() {
    child_.say("props\n");
    return expect("props ", 10s).value_or("");
  }
  // The props line once it holds `want`.
  std::string propsUntil(const std::string& want, int secs = 30) {
    std::string p;
    for (int i = 0; i < secs * 4; ++i) {
      p = props();
      if (p.find(want) != std::string::npos) return p;
      std::this_thread::sleep_for(250ms);
    }
    return p;
  }
  bool activate(int x, int y) {
    child_.say("activate " + std::to_string(x) + " " + std::to_string(y) + "\n");
    auto l = expect("ok", 10s);
    return l.has_value();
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

std::optional<DaemonStatus> serverStatus(GuiSession& s, int secs = 60) {
  for (int i = 0; i < secs * 10; ++i) {
    if (auto st = fetchStatus(s.tempHome().state_dir() + "/ctl.sock"); st && st->ready) return st;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

int panelFrames(GuiSession& s) {
  int n = 0;
  for (auto& [name, box] : s.driver().windows()) n += name == "Orvane Menu";
  return n;
}

bool panelClosed(GuiSession& s) {
  for (int i = 0; i < 50; ++i) {
    if (panelFrames(s) == 0) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The item registers with its names, its icon follows the server, and Activate opens the
// panel with its rows; "Pair a Phone…" opens the main window on pairing and closes the panel.
TEST(MenuPanelGui, icon_and_panel) {
  GuiSession s;
  ASSERT_EQ(s.error(), "");
  Watcher w(s);
  ASSERT_TRUE(w.ready());
  ASSERT_TRUE(s.startApp());
  ASSERT_TRUE(w.expect("registered org.kde.StatusNotifierItem-")) << s.appLog();
  auto st = serverStatus(s);
  ASSERT_TRUE(st) << s.appLog();
  // The driver first meets the app by its chat window, before any panel opens.
  ASSERT_TRUE(s.driver().wait("frame", "Orvane")) << s.appLog();
  const std::string p = w.propsUntil("centre=255");
  EXPECT_NE(p.find("title=Orvane id=orvane status=Active sizes=18,36"), std::string::npos) << p;
  EXPECT_NE(p.find("max=255 centre=255"), std::string::npos) << p;

  ASSERT_TRUE(w.activate(100, 10));
  auto& d = s.driver();
  ASSERT_TRUE(d.wait("frame", "Orvane Menu")) << d.ask("windows") << d.tree();
  for (const char* row : {"Open Orvane", "Manage Service…", "Pair a Phone…", "Restart Service", "Stop Service",
                          "Open Log", "Quit Orvane"})
    EXPECT_TRUE(d.wait("push_button", row, 10)) << row << d.tree();
  EXPECT_TRUE(d.wait("check_box", "Launch at Login", 10)) << d.tree();
  EXPECT_TRUE(d.wait("label", "Running", 10)) << d.tree();
  // Built in the tree: no feed, so no update row.
  EXPECT_EQ(d.count("push_button", "Check for Updates…"), 0);
  const std::string version = "Orvane " + appVersion() + " · zvt " + st->version;
  EXPECT_TRUE(d.wait("label", version, 10)) << version << d.tree();
  auto box = d.extents("Open Orvane");
  ASSERT_TRUE(box);
  EXPECT_LT(std::abs((*box)[1] - 10), 120) << "the panel hangs from the click point";
  shoot(s);

  ASSERT_TRUE(d.click("Pair a Phone…"));
  ASSERT_TRUE(d.wait("frame", "Orvane Service")) << s.appLog() << d.tree();
  EXPECT_TRUE(d.selected("Pair a Phone")) << d.tree();
  EXPECT_TRUE(panelClosed(s));

  // Stopped: dimmed, outlined centre; starting: full alpha, outlined centre.
  ASSERT_TRUE(w.activate(100, 10));
  ASSERT_TRUE(d.click("Stop Service"));
  std::string stopped = w.propsUntil("max=102");
  EXPECT_NE(stopped.find("max=102 centre=0"), std::string::npos) << stopped;
  ASSERT_TRUE(w.activate(100, 10));
  ASSERT_TRUE(d.wait("push_button", "Start Service", 10)) << d.tree();
  ASSERT_TRUE(d.click("Start Service"));
  // "Start Service" leaves the panel open.
  EXPECT_EQ(panelFrames(s), 1);
  ASSERT_TRUE(serverStatus(s));
  EXPECT_NE(w.propsUntil("centre=255").find("max=255 centre=255"), std::string::npos);
}

// Without the server the panel says so, offers no service row and greys "Pair a Phone…".
TEST(MenuPanelGui, incomplete) {
  GuiSession s(GuiOptions{.env = {"ORVANE_ZVT_PATH=/nonexistent"}});
  ASSERT_EQ(s.error(), "");
  Watcher w(s);
  ASSERT_TRUE(w.ready());
  // A login start: the panel is the only window, so the rows counted are its own.
  ASSERT_TRUE(s.startApp({"--login-item"}));
  ASSERT_TRUE(w.expect("registered ")) << s.appLog();
  const std::string p = w.propsUntil("max=102");
  EXPECT_NE(p.find("max=102 centre=0"), std::string::npos) << p;
  EXPECT_EQ(s.driver().count("frame", "Orvane"), 0);
  ASSERT_TRUE(w.activate(200, 10));
  auto& d = s.driver();
  ASSERT_TRUE(d.wait("label", "Orvane is incomplete")) << s.appLog() << d.tree();
  EXPECT_EQ(d.sensitive("Pair a Phone…", "push_button"), std::optional<bool>(false));
  EXPECT_EQ(d.sensitive("Manage Service…", "push_button"), std::optional<bool>(true));
  for (const char* row : {"Start Service", "Stop Service", "Restart Service", "Stopping…"})
    EXPECT_EQ(d.count("push_button", row), 0) << row;
  shoot(s);
}

// An installed copy turns launch at login on at its first start, once; the build tree's
// copy writes nothing.
TEST(MenuPanelGui, launch_at_login) {
  GuiSession s;
  ASSERT_EQ(s.error(), "");
  const std::string entry = s.home() + "/.config/autostart/com.brindle.Orvane.desktop";
  const std::string settings = s.home() + "/.config/orvane/settings.json";
  ASSERT_TRUE(s.startApp());
  ASSERT_TRUE(serverStatus(s)) << s.appLog();
  // The default is applied right after the server's start; give it the same moment.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(exists(entry));
  EXPECT_EQ(slurp(settings).find("loginItemDefaulted"), std::string::npos);
  s.stopApp();

  const std::string original = orvaneBin();
  const std::string bin = s.home() + "/.local/bin";
  fs::create_directories(bin);
  fs::copy_file(orvaneBin(), bin + "/orvane");
  fs::copy_file(zvt::testing::ZvtBinary(), bin + "/zvt");
  ::setenv("ORVANE_BIN", (bin + "/orvane").c_str(), 1);
  Watcher w(s);
  ASSERT_TRUE(w.ready());
  ASSERT_TRUE(s.startApp());
  ASSERT_TRUE(w.expect("registered ")) << s.appLog();
  for (int i = 0; i < 100 && !exists(entry); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(exists(entry)) << s.appLog();
  EXPECT_NE(slurp(entry).find("Exec=\"" + bin + "/orvane\" --login-item"), std::string::npos) << slurp(entry);
  EXPECT_NE(slurp(settings).find("\"loginItemDefaulted\": true"), std::string::npos) << slurp(settings);

  ASSERT_TRUE(serverStatus(s)) << s.appLog();
  auto& d = s.driver();
  ASSERT_TRUE(d.wait("frame", "Orvane")) << s.appLog();
  ASSERT_TRUE(w.activate(100, 10));
  ASSERT_TRUE(d.wait("push_button", "Stop Service")) << d.tree();
  EXPECT_NE(d.tree().find("check_box 'Launch at Login' [visible,checked"), std::string::npos) << d.tree();
  auto box = d.extents("Launch at Login");
  ASSERT_TRUE(box);
  ASSERT_TRUE(s.xClick((*box)[0] + 8, (*box)[1] + (*box)[3] / 2));
  for (int i = 0; i < 50 && exists(entry); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(exists(entry));
  shoot(s);
  s.stopApp();

  ASSERT_TRUE(s.startApp());
  ASSERT_TRUE(w.expect("registered ")) << s.appLog();
  ASSERT_TRUE(serverStatus(s)) << s.appLog();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(exists(entry));
  s.stopApp();
  ::setenv("ORVANE_BIN", original.c_str(), 1);
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// An Ed25519 key pair made for the test.
struct TestKey {
  EVP_PKEY* key = nullptr;
  TestKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
  }
  ~TestKey() { EVP_PKEY_free(key); }
  std::string publicKey() const {
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &len);
    return base::base64_encode(std::string_view(reinterpret_cast<char*>(raw), len));
  }
  std::string sign(const std::string& data) const {
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    return base::base64_encode(std::string_view(reinterpret_cast<char*>(sig), len));
  }
};

std::string sha256Hex(const std::string& data) {
  unsigned char d[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", d[i]);
  return hex;
}

// A portable folder of the built programs, its update.json naming a loopback feed that
// offers a signed 9.9.9, whose `orvane` leaves a mark when it runs.
struct PortableCopy {
  GuiSession& s;
  TestKey key;
  std::string folder = s.home() + "/Orvane";
  std::string archive = base::testing::tarGz({
      {"orvane-9.9.9/", "", '5', 0755},
      {"orvane-9.9.9/orvane",
       "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'Orvane 9.9.9 (99)'; exit 0; fi\ntouch \"$HOME/new-orvane-ran\"\n",
       '0', 0755},
      {"orvane-9.9.9/zvt", "#!/bin/sh\necho 'zvt 9.9.9'\n", '0', 0755},
      {"orvane-9.9.9/.orvane-portable", "", '0', 0644},
  });
  std::string signature = key.sign(archive);
  std::string served = archive;
  zvt::testing::HttpFake feed{[this](const zvt::testing::HttpRequest& r) {
    if (r.target == "/latest.json")
      return zvt::testing::HttpResponse{200,
                                        R"({"version": "9.9.9", "archive": "orvane-9.9.9.tar.gz", "sha256": ")" +
                                            sha256Hex(archive) + R"(", "signature": ")" + signature + R"("})",
                                        "application/json"};
    if (r.target == "/orvane-9.9.9.tar.gz") return zvt::testing::HttpResponse{200, served, "application/gzip"};
    return zvt::testing::HttpResponse{404, "no"};
  }};
  std::string original = orvaneBin();

  explicit PortableCopy(GuiSession& session, std::string publicKey = "") : s(session) {
    fs::create_directories(folder);
    fs::copy_file(original, folder + "/orvane");
    fs::copy_file(zvt::testing::ZvtBinary(), folder + "/zvt");
    std::ofstream(folder + "/.orvane-portable") << "";
    if (publicKey.empty()) publicKey = key.publicKey();
    std::ofstream(folder + "/update.json")
        << R"({"feed": ")" << feed.url() << R"(/latest.json", "publicKey": ")" << publicKey << "\"}";
    ::setenv("ORVANE_BIN", (folder + "/orvane").c_str(), 1);
  }
  ~PortableCopy() { ::setenv("ORVANE_BIN", original.c_str(), 1); }
};

// About 8 s after start the verified 9.9.9 shows in the panel; "Install Now" with nothing
// running stops the server, swaps the folder and starts the new copy.
TEST(MenuPanelGui, update_installs) {
  GuiSession s;
  ASSERT_EQ(s.error(), "");
  PortableCopy copy(s);
  Watcher w(s);
  ASSERT_TRUE(w.ready());
  ASSERT_TRUE(s.startApp());
  ASSERT_TRUE(w.expect("registered ")) << s.appLog();
  auto st = serverStatus(s);
  ASSERT_TRUE(st) << s.appLog();
  const pid_t server = st->pid;
  auto& d = s.driver();
  // The driver first meets the app by its chat window, before any panel opens.
  ASSERT_TRUE(d.wait("frame", "Orvane")) << s.appLog();
  const std::string notice = "Version 9.9.9 is downloaded and installs automatically when this computer is idle.";
  bool shown = false;
  for (int i = 0; i < 40 && !shown; ++i) {
    ASSERT_TRUE(w.activate(100, 10));
    ASSERT_TRUE(d.wait("push_button", "Quit Orvane")) << d.ask("windows") << s.appLog() << d.tree();
    shown = d.count("label", notice) == 1;
    if (!shown) std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(shown) << s.appLog() << d.tree();
  EXPECT_TRUE(d.wait("push_button", "Check for Updates…", 5)) << d.tree();
  shoot(s);
  ASSERT_TRUE(d.click("Install Now"));
  auto exited = s.waitAppExit(60);
  ASSERT_TRUE(exited) << s.appLog();
  EXPECT_NE(::kill(server, 0), 0) << "the app-run server was stopped";
  EXPECT_NE(slurp(copy.folder + "/orvane").find("Orvane 9.9.9"), std::string::npos);
  EXPECT_TRUE(exists(copy.folder + ".old/orvane"));
  bool ran = false;
  for (int i = 0; i < 100 && !ran; ++i) {
    ran = exists(s.home() + "/new-orvane-ran");
    if (!ran) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(ran) << s.appLog();
  EXPECT_NE(s.appLog().find("updates: 9.9.9 downloaded and verified"), std::string::npos);
  EXPECT_EQ(s.appLog().find("alert "), std::string::npos) << "nothing was running: no question";
}

// Nothing unverified becomes ready; a placeholder key runs without updates at all.
TEST(MenuPanelGui, update_refused) {
  struct Case {
    const char* name;
    bool flip;
    std::string key;  // empty: the signing key
    const char* log;
  } cases[] = {
      {"flipped byte", true, "", "updates: the archive's SHA-256 does not match the feed"},
      {"wrong key", false, TestKey().publicKey(), "updates: the archive's signature does not verify"},
      {"placeholder key", false, "$(ORVANE_UPDATE_KEY)", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuiSession s;
    ASSERT_EQ(s.error(), "");
    PortableCopy copy(s, c.key);
    if (c.flip) copy.served[copy.served.size() / 2] ^= 1;
    Watcher w(s);
    ASSERT_TRUE(w.ready());
    ASSERT_TRUE(s.startApp());
    ASSERT_TRUE(w.expect("registered ")) << s.appLog();
    ASSERT_TRUE(serverStatus(s)) << s.appLog();
    ASSERT_TRUE(s.driver().wait("frame", "Orvane")) << s.appLog();
    if (c.log) {
      for (int i = 0; i < 200 && s.appLog().find(c.log) == std::string::npos; ++i) std::this_thread::sleep_for(100ms);
      EXPECT_NE(s.appLog().find(c.log), std::string::npos) << s.appLog();
    } else {
      std::this_thread::sleep_for(9s);
      EXPECT_EQ(copy.feed.requests().size(), 0u);
    }
    ASSERT_TRUE(w.activate(100, 10));
    auto& d = s.driver();
    ASSERT_TRUE(d.wait("push_button", "Quit Orvane")) << d.tree();
    EXPECT_EQ(d.count("push_button", "Install Now"), 0);
    EXPECT_EQ(d.count("push_button", "Check for Updates…"), c.log ? 1 : 0) << d.tree();
    EXPECT_NE(slurp(copy.folder + "/orvane").find("ELF"), std::string::npos);
    if (c.flip) {
      // The user's check says why in its own small window.
      ASSERT_TRUE(d.click("Check for Updates…"));
      ASSERT_TRUE(d.wait("frame", "Software Update")) << d.tree();
      EXPECT_TRUE(d.wait("label", "the archive's SHA-256 does not match the feed", 20)) << d.tree();
      EXPECT_EQ(d.count("push_button", "Install Now"), 0);
      shoot(s, "_check");
      EXPECT_TRUE(d.click("OK"));
    }
    s.stopApp();
  }
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

constexpr const char* kPanelConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)";

std::unique_ptr<base::Process> startIn(GuiSession& s, std::vector<std::string> argv, const std::string& log) {
  base::ProcessSpec invocation;
  invocation.argv = std::move(argv);
  // Out of the accessibility tree: the driver reads only the app, and a panel plugin slow to
  // answer would hold every question up.
  auto env = s.environ();
  env.set("NO_AT_BRIDGE", "1");
  env.set("GTK_A11Y", "none");
  invocation.env = env;
  invocation.in = base::Stdio::Null;
  invocation.out = base::Stdio::Null;
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  invocation.err = base::Stdio::Fd;
  invocation.err_fd = fd;
  invocation.new_process_group = true;
  auto p = base::Process::start(invocation);
  if (fd >= 0) ::close(fd);
  return p ? std::make_unique<base::Process>(std::move(*p)) : nullptr;
}

struct Reaped {
  std::unique_ptr<base::Process> p;
  ~Reaped() {
    if (!p) return;
    p->kill_group(SIGTERM);
    for (int i = 0; i < 50 && !p->try_wait(); ++i) std::this_thread::sleep_for(100ms);
    p->kill_group(SIGKILL);
    while (!p->try_wait()) std::this_thread::sleep_for(10ms);
  }
};

// The real desktop panel's Status Tray hosts the item; a pointer click on its icon opens
// the panel.
TEST(MenuPanelGui, real_panel_click) {
  GuiSession s;
  ASSERT_EQ(s.error(), "");
  const std::string dir = s.home() + "/.config/xfce4/xfconf/xfce-perchannel-xml";
  fs::create_directories(dir);
  std::ofstream(dir + "/xfce4-panel.xml") << kPanelConfig;
  const std::string log = s.home() + "/xfce4-panel.log";
  Reaped xfconf{startIn(s, {XFCONFD_BIN}, log)};
  ASSERT_TRUE(xfconf.p);
  std::this_thread::sleep_for(500ms);
  Reaped panel{startIn(s, {"xfce4-panel", "--disable-wm-check"}, log)};
  ASSERT_TRUE(panel.p);
  // A login start: only the icon, no window over the panel (there is no window manager).
  ASSERT_TRUE(s.startApp({"--login-item"}));
  for (int i = 0; i < 300 && s.appLog().find("status icon: shown by the panel") == std::string::npos; ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_NE(s.appLog().find("status icon: shown by the panel"), std::string::npos) << s.appLog() << slurp(log);
  ASSERT_TRUE(serverStatus(s)) << s.appLog();
  auto& d = s.driver();
  std::this_thread::sleep_for(4s);  // the tray lays its icon out; the login start stays windowless
  EXPECT_EQ(d.count("frame", "Orvane"), 0);
  EXPECT_EQ(d.count("frame", "Orvane Service"), 0);
  shoot(s, "_tray");
  // The tray is the panel's only plugin, at the top left; its icon sits in the first cells.
  bool opened = false;
  for (int x : {16, 24, 8, 32, 40, 48}) {
    ASSERT_TRUE(s.xClick(x, 16));
    opened = d.wait("frame", "Orvane Menu", 2);
    if (opened) break;
  }
  ASSERT_TRUE(opened) << s.appLog() << slurp(log) << d.ask("windows");
  EXPECT_TRUE(d.wait("push_button", "Open Orvane", 10));
  EXPECT_TRUE(d.wait("push_button", "Stop Service", 10));
  shoot(s);
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

std::string fakeZvt() {
  const std::string zvt = zvt::testing::ZvtBinary();
  return zvt.substr(0, zvt.rfind('/')) + "/../testing/fakezvt/orvane-fakezvt";
}

// A server that ignores "shutdown" while it is being stopped: the panel's one service row
// reads "Stopping…" and cannot be clicked.
TEST(MenuPanelGui, stopping_row) {
  zvt::testing::TempHome scratch;
  const std::string script = scratch.path() + "/script.json";
  std::ofstream(script) << R"({"ignoreShutdown": true, "ignoreTerm": true})";
  GuiSession s(GuiOptions{.env = {"ORVANE_ZVT_PATH=" + fakeZvt(), "ORVANE_FAKEZVT_SCRIPT=" + script}});
  ASSERT_EQ(s.error(), "");
  Watcher w(s);
  ASSERT_TRUE(w.ready());
  // A login start: the panel is the only window, so the rows counted are its own.
  ASSERT_TRUE(s.startApp({"--login-item"}));
  ASSERT_TRUE(w.expect("registered ")) << s.appLog();
  auto& d = s.driver();
  ASSERT_TRUE(serverStatus(s)) << s.appLog();
  EXPECT_EQ(d.count("frame", "Orvane"), 0);
  ASSERT_TRUE(w.activate(100, 10));
  ASSERT_TRUE(d.wait("push_button", "Stop Service")) << d.tree();
  ASSERT_TRUE(d.click("Stop Service"));
  ASSERT_TRUE(panelClosed(s));
  ASSERT_TRUE(w.activate(100, 10));
  ASSERT_TRUE(d.wait("push_button", "Stopping…", 15)) << d.tree();
  EXPECT_EQ(d.count("push_button", "Stopping…"), 1);
  EXPECT_EQ(d.sensitive("Stopping…", "push_button"), std::optional<bool>(false));
  for (const char* row : {"Start Service", "Stop Service", "Restart Service"})
    EXPECT_EQ(d.count("push_button", row), 0) << row;
  shoot(s);
}

// The server's own update request: the app acknowledges it, checks the feed and installs
// the verified update with no input.
TEST(MenuPanelGui, update_requested_by_the_server) {
  zvt::testing::TempHome scratch;
  const std::string script = scratch.path() + "/script.json";
  const std::string record = scratch.path() + "/record";
  std::ofstream(script) << R"({"updateRequested": true, "record": ")" << record << "\"}";
  GuiSession s(GuiOptions{.env = {"ORVANE_ZVT_PATH=" + fakeZvt(), "ORVANE_FAKEZVT_SCRIPT=" + script}});
  ASSERT_EQ(s.error(), "");
  PortableCopy copy(s);
  ASSERT_TRUE(s.startApp());
  auto exited = s.waitAppExit(90);
  ASSERT_TRUE(exited) << s.appLog();
  const std::string got = slurp(record);
  EXPECT_NE(got.find("update-ack"), std::string::npos) << got;
  EXPECT_NE(got.find("shutdown"), std::string::npos) << got;
  EXPECT_NE(slurp(copy.folder + "/orvane").find("Orvane 9.9.9"), std::string::npos) << s.appLog();
  bool ran = false;
  for (int i = 0; i < 100 && !ran; ++i) {
    ran = exists(s.home() + "/new-orvane-ran");
    if (!ran) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(ran) << s.appLog();
  // No alert was needed: nothing asked.
  EXPECT_EQ(s.appLog().find("alert "), std::string::npos) << s.appLog();
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// One gdbus call on the session's bus; its output, or nothing when it failed.
std::optional<std::string> gdbus(GuiSession& s, std::vector<std::string> args) {
  base::ProcessSpec invocation;
  invocation.argv = {"/usr/bin/gdbus", "call", "--session"};
  invocation.argv.insert(invocation.argv.end(), args.begin(), args.end());
  invocation.env = s.environ();
  invocation.out = base::Stdio::Pipe;
  invocation.err = base::Stdio::Null;
  auto [ctx, cancel] = base::Context::Background().with_timeout(20s);
  auto r = base::run_process(ctx, invocation);
  cancel();
  if (!r || !r->status.ok()) return std::nullopt;
  return r->out;
}

bool itemOnBus(GuiSession& s) {
  const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(s.appPid()) + "-1";
  auto out = gdbus(s, {"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
                       "org.freedesktop.DBus.NameHasOwner", name});
  return out && out->find("true") != std::string::npos;
}

// A new watcher gets the item again; "showMenuBarIcon" off takes it off the bus at once and
// on brings it back.
TEST(MenuPanelGui, icon_reregisters_and_hides) {
  GuiSession s;
  ASSERT_EQ(s.error(), "");
  auto first = std::make_unique<Watcher>(s);
  ASSERT_TRUE(first->ready());
  ASSERT_TRUE(s.startApp());
  ASSERT_TRUE(first->expect("registered ")) << s.appLog();
  first.reset();  // the watcher's owner goes away
  Watcher second(s);
  ASSERT_TRUE(second.ready());
  ASSERT_TRUE(second.expect("registered ")) << s.appLog();
  EXPECT_NE(second.props().find("title=Orvane"), std::string::npos);

  auto set = [&](bool on) {
    return gdbus(s, {"--dest", "com.brindle.Orvane", "--object-path", "/com/brindle/Orvane", "--method",
                     "org.gtk.Actions.SetState", "show-menu-bar-icon", on ? "<true>" : "<false>", "{}"});
  };
  ASSERT_TRUE(itemOnBus(s));
  ASSERT_TRUE(set(false));
  EXPECT_FALSE(itemOnBus(s));
  EXPECT_NE(slurp(s.home() + "/.config/orvane/settings.json").find("\"showMenuBarIcon\": false"), std::string::npos);
  ASSERT_TRUE(set(true));
  ASSERT_TRUE(second.expect("registered ")) << s.appLog();
  EXPECT_TRUE(itemOnBus(s));
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

TEST(MenuPanelGui, panel_chinese) {
  GuiSession s(GuiOptions{.lang = "zh_CN.UTF-8", .language = "zh_CN"});
  ASSERT_EQ(s.error(), "");
  Watcher w(s);
  ASSERT_TRUE(w.ready());
  ASSERT_TRUE(s.startApp());
  ASSERT_TRUE(w.expect("registered ")) << s.appLog();
  ASSERT_TRUE(serverStatus(s)) << s.appLog();
  auto& d = s.driver();
  ASSERT_TRUE(d.wait("frame", "Orvane")) << s.appLog();
  ASSERT_TRUE(w.activate(100, 10));
  for (const char* row : {"打开 Orvane", "电脑端管理…", "配对新手机…", "重启服务", "停止服务", "打开日志", "退出 Orvane"})
    EXPECT_TRUE(d.wait("push_button", row, 10)) << row << d.tree();
  EXPECT_TRUE(d.wait("check_box", "登录时自动启动", 10)) << d.tree();
  EXPECT_TRUE(d.wait("label", "正在运行", 10)) << d.tree();
  shoot(s);
}

}  // namespace
}  // namespace orvane
