// The Wayland module as a desktop without mutter's own interfaces runs it: through the real
// desktop portal (on the tests' headless mutter, seen through a bus that shows the portal
// alone), its share dialog answered through the accessibility bus, the picture decoded back
// and input reaching the test client.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>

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
  ASSERT_NE(bus, "");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  auto e = LoadNativeIn(ZVT_DESKTOP_MODULE_DIR, kNativeWaylandFile);
  ASSERT_TRUE(e);
  const NativeInput* in = LoadedNativeInput();
  ASSERT_NE(in, nullptr);
  testing::TempHome state;
  using StateDirFn = void (*)(const char*);
  auto* setDir = reinterpret_cast<StateDirFn>(NativeSymbol("zvt_desktop_state_dir"));
  ASSERT_NE(setDir, nullptr);
  setDir(state.path().c_str());
  auto cap = NewWaylandCapturer(*e, "session=wayland via=portal");
  auto client = desk.client(ZVT_WLCLIENT);
  ASSERT_TRUE(client);
  auto heard = [&](const std::string& prefix) {
    for (int i = 0; i < 50; i++) {
      auto l = client->line(200ms);
      if (l && l->rfind(prefix, 0) == 0) return *l;
    }
    return std::string();
  };
  ASSERT_TRUE(client->say("color c83232 32c832 3232c8 e6e6e6\n"));
  ASSERT_EQ(heard("drawn"), "drawn");

  testing::collector col;
  CaptureConfig cfg;
  cfg.FPS = 30;
  cfg.HideCursor = true;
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
    for (const char* cmd : {"press check_box Allow\\sremote\\sinteraction\n", "press push_button _Share\\sShare\n"}) {
      ASSERT_TRUE(drv.say(cmd));
      EXPECT_EQ(drv.line(40s).value_or(""), "ok") << cmd;
    }
  }
  auto st = started.get();
  ASSERT_TRUE(st) << st.error().message();

  testing::decoder dec;
  size_t from = 0;
  EXPECT_TRUE(testing::decodeUntil(col, dec, from, [](const testing::decoder& d) {
    return within(d.at(0.25, 0.25), {0xc8, 0x32, 0x32}, 2) && within(d.at(0.75, 0.25), {0x32, 0xc8, 0x32}, 2) &&
           within(d.at(0.25, 0.75), {0x32, 0x32, 0xc8}, 2) && within(d.at(0.75, 0.75), {0xe6, 0xe6, 0xe6}, 2);
  }));
  EXPECT_EQ(dec.width(), 1280);
  EXPECT_EQ(dec.height(), 720);
  ASSERT_TRUE(client->say("color 1e1e1e 1e1e1e 1e1e1e 1e1e1e\n"));
  EXPECT_TRUE(testing::decodeUntil(col, dec, from, [](const testing::decoder& d) {
    return within(d.at(0.25, 0.25), {0x1e, 0x1e, 0x1e}, 2) && within(d.at(0.75, 0.75), {0x1e, 0x1e, 0x1e}, 2);
  }));

  auto inj = NewWaylandInjector(*e, in);
  EXPECT_TRUE(dynamic_cast<InputChecker*>(inj.get())->InputTrusted());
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
  for (int i = 0; i < 50 && got != "from the desktop"; i++) {
    got = clip->ReadText();
    if (got != "from the desktop") std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(got.value_or("(none)"), "from the desktop");
  cap->Stop();
  EXPECT_EQ(dynamic_cast<Sizer*>(cap.get())->Size(), (std::pair{0, 0}));
}

}  // namespace
}  // namespace zvt::desktop
