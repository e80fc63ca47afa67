// The Wayland module as a desktop without mutter's own interfaces runs it: through the real
// desktop portal (on the tests' headless mutter, seen through a bus that shows the portal
// alone), its share dialog answered through the accessibility bus, the picture decoded back
// and input reaching the test client.
#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/file.hpp"
#include "base/process.hpp"
#include "server/desktop/components.hpp"
#include "server/desktop/injector.hpp"
#include "server/desktop/native.hpp"
#include "server/desktop/native_input.hpp"
#include "server/desktop/platform.hpp"
#include "testing/wlclient/decode.hpp"
#include "testing/wlclient/wlsession.hpp"

namespace zvt::desktop {
namespace {

using namespace std::chrono_literals;
using testing::rgb;
using testing::within;

TEST(PortalModule, CapturesAndTakesInputThroughThePortal) {
  if (auto why = testing::WaylandDesktop::unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (auto why = testing::WaylandDesktop::portalUnavailable(); !why.empty()) GTEST_SKIP() << why;
  testing::WaylandDesktop desk;
  ASSERT_TRUE(desk.up());
  desk.applyHere();
  ASSERT_TRUE(desk.startPortal());
  const std::string bus = desk.portalOnlyBus();
  // From here the environment names the filtered bus. The portal is already running by now and the
  // module is loaded below, so the module finds this address when it looks.
  ASSERT_NE(bus, "");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  auto e = LoadNativeIn(ZVT_DESKTOP_MODULE_DIR, kNativeWaylandFile);
  ASSERT_TRUE(e);
  const NativeInput* in = LoadedNativeInput();
  ASSERT_NE(in, nullptr);
  // An empty state folder holds no restore token, so the share dialog is sure to appear for the
  // driver below to answer.
  testing::TempHome state;
  using StateDirFn = void (*)(const char*);
  // The cast is unchecked: StateDirFn has to match the module's exported function exactly.
  auto* setDir = reinterpret_cast<StateDirFn>(NativeSymbol("zvt_desktop_state_dir"));
  ASSERT_NE(setDir, nullptr);
  setDir(state.path().c_str());
  auto cap = NewWaylandCapturer(*e, "session=wayland via=portal");
  auto client = desk.client(ZVT_WLCLIENT);
  ASSERT_TRUE(client);
  // Returns the client's next line with this prefix and drops the lines before it, so replies must
  // be asked for in the order they come. Fifty waits of 200 ms bound a silent client to about 10
  // s, and then the result is "".
  auto heard = [&](const std::string& prefix) {
    for (int i = 0; i < 50; i++) {
      auto l = client->line(200ms);
      if (l && l->rfind(prefix, 0) == 0) return *l;
    }
    return std::string();
  };
  // One colour per quadrant: top left, top right, bottom left, bottom right. Waiting for "drawn"
  // puts the picture on the screen before capture starts.
  ASSERT_TRUE(client->say("color c83232 32c832 3232c8 e6e6e6\n"));
  ASSERT_EQ(heard("drawn"), "drawn");

  testing::collector col;
  CaptureConfig cfg;
  cfg.FPS = 30;
  cfg.HideCursor = true;
  // Start does not return until the dialog is answered, so it runs on its own thread while this
  // one presses the buttons. The future is declared after cap, cfg and col: if an assertion
  // returns early, its destructor waits for Start while they still exist.
  auto started = std::async(std::launch::async, [&] { return cap->Start(cfg, col.sink()); });
  {
    base::ProcessSpec invocation;
    invocation.argv = {"/usr/bin/python3", ZVT_ATSPI_DRIVER, "xdg-desktop-portal-gnome"};
    base::Environ env = base::Environ::current();
    desk.apply(env);
    invocation.env = std::move(env);
    invocation.in = base::Stdio::Pipe;
    invocation.err = base::Stdio::Null;
    testing::LineChild drv(invocation);
    ASSERT_EQ(drv.line(20s).value_or(""), "ready");
    // The check box comes first because Share ends the dialog, and input is only granted with the
    // box ticked.
    for (const char* cmd : {"press check_box Allow\\sremote\\sinteraction\n", "press push_button _Share\\sShare\n"}) {
      ASSERT_TRUE(drv.say(cmd));
      EXPECT_EQ(drv.line(40s).value_or(""), "ok") << cmd;
    }
  }
  auto st = started.get();
  ASSERT_TRUE(st) << st.error().message();

  testing::decoder dec;
  size_t from = 0;
  // The points are the quadrants' centres, far from any colour edge, and ±2 a channel leaves room
  // for rounding in colour conversion and coding.
  EXPECT_TRUE(testing::decodeUntil(col, dec, from, [](const testing::decoder& d) {
    return within(d.at(0.25, 0.25), {0xc8, 0x32, 0x32}, 2) && within(d.at(0.75, 0.25), {0x32, 0xc8, 0x32}, 2) &&
           within(d.at(0.25, 0.75), {0x32, 0x32, 0xc8}, 2) && within(d.at(0.75, 0.75), {0xe6, 0xe6, 0xe6}, 2);
  }));
  EXPECT_EQ(dec.width(), 1280);
  EXPECT_EQ(dec.height(), 720);
  // A second picture shows that the stream follows the screen and did not just deliver its first
  // frame.
  ASSERT_TRUE(client->say("color 1e1e1e 1e1e1e 1e1e1e 1e1e1e\n"));
  EXPECT_TRUE(testing::decodeUntil(col, dec, from, [](const testing::decoder& d) {
    return within(d.at(0.25, 0.25), {0x1e, 0x1e, 0x1e}, 2) && within(d.at(0.75, 0.75), {0x1e, 0x1e, 0x1e}, 2);
  }));

  auto inj = NewWaylandInjector(*e, in);
  EXPECT_TRUE(dynamic_cast<InputChecker*>(inj.get())->InputTrusted());
  // Positions are fractions of the picture: 0.25 × 1280 = 320 and 0.5 × 720 = 360, the place the
  // client reports. Button 0 is the client's button 1.
  inj->MouseMove(0.25, 0.5);
  inj->MouseButton(0, true);
  inj->MouseButton(0, false);
  EXPECT_EQ(heard("click"), "click 1 320 360");
  inj->Key("KeyQ", true);
  inj->Key("KeyQ", false);
  EXPECT_EQ(heard("key"), "key q");

  // The portal has no selection calls here: the wl-clipboard tools carry the text both ways.
  // Their short-lived windows take the focus, so the client is clicked before each turn.
  auto clip = NewNativeClipboard(in);
  // Waits for the client's report as well as clicking, so the paste or copy that follows is not
  // sent before the click has arrived. The pointer still rests where MouseMove left it, over the
  // client.
  auto click = [&] {
    inj->MouseButton(0, true);
    inj->MouseButton(0, false);
    return heard("click");
  };
  ASSERT_TRUE(clip->WriteText("from the phone"));
  ASSERT_NE(click(), "");
  ASSERT_TRUE(client->say("paste\n"));
  EXPECT_EQ(heard("paste"), "paste from the phone");
  ASSERT_NE(click(), "");
  ASSERT_TRUE(client->say("copy from the desktop\n"));
  ASSERT_EQ(heard("copied"), "copied");
  std::optional<std::string> got;
  // An empty optional also differs from the text, so a failed read is simply tried again, with 100
  // ms between up to 50 tries.
  for (int i = 0; i < 50 && got != "from the desktop"; i++) {
    got = clip->ReadText();
    if (got != "from the desktop") std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(got.value_or("(none)"), "from the desktop");
  cap->Stop();
  EXPECT_EQ(dynamic_cast<Sizer*>(cap.get())->Size(), (std::pair{0, 0}));
}

// A session bus of its own whose only services are the given ones (name → command), and
// nothing of a desktop: no compositor, no PipeWire. A service must take its name within 1 s.
class bareBus {
 public:
  // Any failure leaves the address "", which callers must check before using the bus. The daemon
  // runs a service file's Exec when its name is first asked for.
  explicit bareBus(const std::vector<std::pair<std::string, std::string>>& services) {
    runtime_ = home_.path() + "/run";
    const std::string dir = home_.path() + "/services";
    std::filesystem::create_directories(runtime_);
    // A runtime folder is expected to be open to its owner alone (0700).
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(dir);
    for (const auto& [name, exec] : services)
      if (!base::write_file_atomic(dir + "/" + name + ".service", "[D-BUS Service]\nName=" + name + "\nExec=" + exec + "\n",
                                   0600))
        return;
    const std::string conf = home_.path() + "/bus.conf";
    // The start timeout is in milliseconds. The listen address names only a folder, so the daemon
    // picks the socket's name itself and has to tell it.
    if (!base::write_file_atomic(conf,
                                 "<busconfig><type>session</type><listen>unix:tmpdir=" + runtime_ +
                                     "</listen><servicedir>" + dir +
                                     "</servicedir><auth>EXTERNAL</auth><limit name=\"service_start_timeout\">1000"
                                     "</limit><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                     "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n",
                                 0600))
      return;
    base::ProcessSpec bus;
    // With --nofork the daemon stays this object's child, and --print-address=1 writes the chosen
    // address to its standard output, where the line is read.
    bus.argv = {"dbus-daemon", "--config-file=" + conf, "--nofork", "--print-address=1"};
    bus.in = base::Stdio::Null;
    bus.err = base::Stdio::Null;
    bus_ = std::make_unique<testing::LineChild>(bus);
    addr_ = bus_->line(20s).value_or("");
  }
  const std::string& address() const { return addr_; }
  const std::string& runtime() const { return runtime_; }

 private:
  testing::TempHome home_;
  std::string runtime_, addr_;
  // Declared last and so destroyed first, while the folder with the daemon's configuration and
  // socket is still there.
  std::unique_ptr<testing::LineChild> bus_;
};

// The built server's log up to its start-up line about remote desktop, in a Wayland session
// on that bus; "" when the line did not come.
std::string serverStartLog(const bareBus& bus) {
  testing::TempHome home;
  const std::string log = home.path() + "/server.err";
  // A file can be read again from its start on each poll, and unlike an undrained pipe it cannot
  // fill up and block the server.
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  base::ProcessSpec invocation;
  invocation.argv = {testing::ZvtBinary(), "-addr", "127.0.0.1:0"};
  // No compositor can be reached: DISPLAY is empty and WAYLAND_DISPLAY names a socket that nothing
  // creates in the bus's own runtime folder.
  invocation.env = testing::ZvtEnviron(
      home, {"DISPLAY=", "WAYLAND_DISPLAY=wl-zvt-nobody", "XDG_SESSION_TYPE=wayland", "XDG_CURRENT_DESKTOP=GNOME",
             "XDG_RUNTIME_DIR=" + bus.runtime(), "DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "GSETTINGS_BACKEND=memory",
             "ZVT_PUBLIC_IP_URLS=http://127.0.0.1:1"});
  invocation.in = base::Stdio::Null;
  invocation.out = base::Stdio::Null;
  invocation.err = base::Stdio::Fd;
  invocation.err_fd = fd;
  auto p = base::Process::start(invocation);
  ::close(fd);
  if (!p) return "";
  std::string out;
  // Polls for up to about 30 s (600 × 50 ms).
  for (int i = 0; i < 600 && out.empty(); i++) {
    std::this_thread::sleep_for(50ms);
    auto text = base::read_file(log);
    if (!text) continue;
    auto at = text->find("remote desktop:");
    // The line counts only once its newline is written, so a half-written one is read again on the
    // next turn. The result keeps all earlier lines and leaves out that last newline.
    if (at != std::string::npos && text->find('\n', at) != std::string::npos) out = text->substr(0, text->find('\n', at));
  }
  // The signal goes to the whole process group, so helpers the server started in it end too; the
  // wait then reaps the server.
  p->kill_group(SIGTERM);
  (void)p->wait(base::Context::Background());
  return out;
}

// A bus that can start the desktop portal with no compositor behind it: the start-up lines
// say what failed (the portal's backend did not come up, or the portal did not answer), not
// that it lacks a RemoteDesktop, and give no X11 advice to a Wayland session.
TEST(PortalModule, APortalWithoutADesktopIsNamedForWhatFailed) {
  // Only the portal's programs are needed here, so a missing headless desktop is no reason to
  // skip.
  if (auto why = testing::WaylandDesktop::portalUnavailable(); !why.empty()) GTEST_SKIP() << why;
  if (!base::look_path("dbus-daemon") || !base::look_path("gdbus")) GTEST_SKIP() << "dbus-daemon or gdbus is missing";
  struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> services;
    // The text expected in the log. The second case stops at the bracket, leaving the reason
    // inside it open; there "sleep 5" outlives the bus's 1 s limit without ever taking the name.
    std::string said;
  } cases[] = {
      {"its backend cannot start",
       {{"org.freedesktop.portal.Desktop", "/usr/libexec/xdg-desktop-portal"},
        {"org.freedesktop.impl.portal.desktop.gnome", "/usr/libexec/xdg-desktop-portal-gnome"},
        {"org.freedesktop.impl.portal.PermissionStore", "/usr/libexec/xdg-permission-store"}},
       "the desktop portal has no org.freedesktop.portal.ScreenCast (its desktop backend is missing or did not "
       "start, as without a compositor)"},
      {"it never takes its name", {{"org.freedesktop.portal.Desktop", "/bin/sleep 5"}},
       "the desktop portal did not answer ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh bus for each case keeps a service started for one from answering in the next.
    bareBus bus(c.services);
    ASSERT_NE(bus.address(), "");
    const std::string log = serverStartLog(bus);
    ASSERT_NE(log, "");
    // The find cannot miss, since a non-empty log ends with this line. Checks on log cover the
    // earlier lines too, checks on line the start-up line alone.
    const std::string line = log.substr(log.find("remote desktop:"));
    EXPECT_NE(log.find("desktop: " + c.said), std::string::npos) << log;
    EXPECT_EQ(log.find("has no org.freedesktop.portal.RemoteDesktop"), std::string::npos) << log;
    EXPECT_NE(line.find("session=wayland via=portal"), std::string::npos) << line;
    EXPECT_NE(line.find("screen-recording=denied"), std::string::npos) << line;
    EXPECT_NE(line.find(c.said), std::string::npos) << line;
    EXPECT_EQ(line.find("DISPLAY and XAUTHORITY"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace zvt::desktop
