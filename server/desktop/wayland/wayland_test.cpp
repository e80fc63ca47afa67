// The Wayland module against a real headless mutter with PipeWire: the picture the test
// client draws, decoded back; its clicks, keys and clipboard through the same session.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <mutex>
#include <string>
#include <thread>

#include "server/desktop/components.hpp"
#include "server/desktop/injector.hpp"
#include "server/desktop/native.hpp"
#include "server/desktop/native_input.hpp"
#include "server/desktop/platform.hpp"
#include "server/desktop/wayland/wlclip.hpp"
#include "testing/wlclient/decode.hpp"
#include "testing/wlclient/wlsession.hpp"

namespace zvt::desktop {
namespace {

using namespace std::chrono_literals;
using testing::rgb;
using testing::within;

class WaylandCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::WaylandDesktop::unavailable().empty()) return;
    desk_ = new testing::WaylandDesktop();
    if (!desk_->up()) return;
    desk_->applyHere();
    auto e = LoadNativeIn(ZVT_DESKTOP_MODULE_DIR, kNativeWaylandFile);
    if (!e) return;
    e_ = *e;
    in_ = LoadedNativeInput();
    cap_ = NewWaylandCapturer(e_);
  }
  static void TearDownTestSuite() {
    cap_.reset();
    delete desk_;
    desk_ = nullptr;
  }
  void SetUp() override {
    if (auto why = testing::WaylandDesktop::unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(desk_ && desk_->up()) << "the headless desktop did not come up";
    ASSERT_NE(e_, nullptr);
    ASSERT_NE(in_, nullptr);
    client_ = desk_->client(ZVT_WLCLIENT);
    ASSERT_TRUE(client_) << "the test client did not draw";
  }
  void TearDown() override {
    if (cap_) cap_->Stop();
    client_.reset();
  }
  // Started into the fixture's collector, which outlives the capture.
  ::testing::AssertionResult start(CaptureConfig cfg = {}) {
    cfg.FPS = 30;
    auto st = cap_->Start(cfg, col_.sink());
    if (!st) return ::testing::AssertionFailure() << st.error().message();
    return ::testing::AssertionSuccess();
  }
  // The client's next line that starts with prefix; "" when none comes in time.
  std::string heard(const std::string& prefix) {
    for (int i = 0; i < 50; i++) {
      auto l = client_->line(200ms);
      if (l && l->rfind(prefix, 0) == 0) return *l;
    }
    return "";
  }
  // The compositor offers a new selection to the client on its own time: a paste made before
  // the offer arrives reads the old one, so the client pastes again until it sees `text`.
  std::string pasteUntil(const std::string& text) {
    std::string got;
    for (int i = 0; i < 30 && got != "paste " + text; i++) {
      if (i > 0) std::this_thread::sleep_for(100ms);
      if (!client_->say("paste\n")) return "";
      got = heard("paste");
    }
    return got;
  }
  template <typename T>
  T* as() {
    return dynamic_cast<T*>(cap_.get());
  }

  static inline testing::WaylandDesktop* desk_ = nullptr;
  static inline const NativeEntry* e_ = nullptr;
  static inline const NativeInput* in_ = nullptr;
  static inline std::shared_ptr<Capturer> cap_;
  std::unique_ptr<testing::LineChild> client_;
  testing::collector col_;
};

TEST_F(WaylandCapture, TheStreamShowsTheClientAndFollowsIt) {
  auto screens = as<ScreenLister>()->Screens();
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0].Width, 1280);
  EXPECT_EQ(screens[0].Height, 720);
  EXPECT_TRUE(as<ScreenPermissionChecker>()->ScreenPermitted());
  EXPECT_EQ(as<SessionNoter>()->SessionNote(), "session=wayland");
  // What this form cannot do is not offered.
  EXPECT_EQ(as<AudioSinkSetter>(), nullptr);
  EXPECT_EQ(as<Resolutioner>(), nullptr);
  EXPECT_EQ(as<CursorProvider>(), nullptr);

  ASSERT_TRUE(client_->say("color c83232 32c832 3232c8 e6e6e6\n"));
  ASSERT_EQ(heard("drawn"), "drawn");
  CaptureConfig cfg;
  cfg.HideCursor = true;
  ASSERT_TRUE(start(cfg));
  auto& col = col_;
  EXPECT_EQ(as<Sizer>()->Size(), (std::pair{1280, 720}));
  testing::decoder dec;
  size_t from = 0;
  struct quarter {
    double x, y;
    rgb want;
  };
  const quarter quarters[] = {{0.25, 0.25, {0xc8, 0x32, 0x32}},
                              {0.75, 0.25, {0x32, 0xc8, 0x32}},
                              {0.25, 0.75, {0x32, 0x32, 0xc8}},
                              {0.75, 0.75, {0xe6, 0xe6, 0xe6}}};
  auto shows = [&](const testing::decoder& d) {
    for (const auto& q : quarters)
      if (!within(d.at(q.x, q.y), q.want, 2)) return false;
    return true;
  };
  // The window fades in as it maps: the pattern shows once that is over.
  const bool shown = testing::decodeUntil(col, dec, from, shows).has_value();
  EXPECT_EQ(dec.width(), 1280);
  EXPECT_EQ(dec.height(), 720);
  for (const auto& q : quarters) {
    const rgb got = dec.at(q.x, q.y);
    EXPECT_TRUE(within(got, q.want, 2)) << q.x << "," << q.y << ": " << got.r << " " << got.g << " " << got.b;
  }
  ASSERT_TRUE(shown);

  // A change on the screen reaches a decoded picture.
  ASSERT_TRUE(client_->say("color 1e1e1e 1e1e1e 1e1e1e 1e1e1e\n"));
  EXPECT_TRUE(testing::decodeUntil(col, dec, from, [](const testing::decoder& d) {
    return within(d.at(0.25, 0.25), {0x1e, 0x1e, 0x1e}, 2) && within(d.at(0.75, 0.75), {0x1e, 0x1e, 0x1e}, 2);
  }));
  // An unchanged screen still sends the key frame asked for.
  const size_t before = col.since(0).size();
  as<Keyframer>()->ForceKeyframe();
  bool key = false;
  for (int i = 0; i < 50 && !key; i++) {
    col.waitMore(before, 100ms);
    for (const auto& f : col.since(before)) key = key || f.key;
  }
  EXPECT_TRUE(key);
  cap_->Stop();
  EXPECT_EQ(as<Sizer>()->Size(), (std::pair{0, 0}));
}

TEST_F(WaylandCapture, ClicksKeysAndTextReachTheClient) {
  ASSERT_TRUE(start());
  auto inj = NewWaylandInjector(e_, in_);
  EXPECT_TRUE(dynamic_cast<InputChecker*>(inj.get())->InputTrusted());
  EXPECT_NE(dynamic_cast<RelMover*>(inj.get()), nullptr);
  EXPECT_EQ(dynamic_cast<TextFocusChecker*>(inj.get()), nullptr);  // no focus is learned here
  inj->MouseMove(0.25, 0.5);
  inj->MouseButton(0, true);
  inj->MouseButton(0, false);
  EXPECT_EQ(heard("click"), "click 1 320 360");
  inj->MouseMove(0.75, 0.25);
  inj->MouseButton(1, true);
  inj->MouseButton(1, false);
  EXPECT_EQ(heard("click"), "click 3 960 180");

  inj->Key("KeyQ", true);
  inj->Key("KeyQ", false);
  EXPECT_EQ(heard("key"), "key q");
  inj->Key("ShiftLeft", true);
  EXPECT_EQ(heard("key"), "key Shift_L");
  inj->Key("KeyW", true);
  EXPECT_EQ(heard("key"), "key W");
  // Let go at the end: a later key is no longer shifted.
  inj->Close();
  inj->Key("KeyW", true);
  inj->Key("KeyW", false);
  EXPECT_EQ(heard("key"), "key w");

  // Typed by symbol: the compositor holds Shift itself where a symbol needs it.
  inj->Text("Hi!");
  std::string typed;
  for (int i = 0; i < 3; i++) {
    std::string k;
    while ((k = heard("key")) == "key Shift_L") {
    }
    typed += k + ";";
  }
  EXPECT_EQ(typed, "key H;key i;key exclam;");
}

TEST_F(WaylandCapture, TheClipboardCrossesBothWays) {
  ASSERT_TRUE(start());
  auto clip = NewNativeClipboard(in_);
  auto inj = NewWaylandInjector(e_, in_);
  // The client has the keyboard's focus once it is clicked.
  inj->MouseMove(0.5, 0.5);
  inj->MouseButton(0, true);
  inj->MouseButton(0, false);
  ASSERT_NE(heard("click"), "");

  ASSERT_TRUE(clip->WriteText("from the phone"));
  EXPECT_EQ(pasteUntil("from the phone"), "paste from the phone");

  const int64_t was = clip->ChangeID();
  ASSERT_TRUE(client_->say("copy from the desktop\n"));
  ASSERT_EQ(heard("copied"), "copied");
  bool changed = false;
  for (int i = 0; i < 50 && !changed; i++) {
    changed = clip->ChangeID() != was;
    if (!changed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(changed);
  EXPECT_EQ(clip->ReadText().value_or("(none)"), "from the desktop");
}

// The wl-clipboard tools a session without selection calls falls back on, against the same
// compositor and client: the client pastes what was written and its own copy is read back.
TEST_F(WaylandCapture, TheToolsClipboardCrossesBothWays) {
  if (!wayland::WlClipAvailable()) GTEST_SKIP() << "wl-copy and wl-paste (package wl-clipboard) are needed";
  ASSERT_TRUE(start());
  auto inj = NewWaylandInjector(e_, in_);
  inj->MouseMove(0.5, 0.5);
  inj->MouseButton(0, true);
  inj->MouseButton(0, false);
  ASSERT_NE(heard("click"), "");

  const int64_t was = wayland::WlClipChanges();
  ASSERT_TRUE(wayland::WlClipWrite("through the tools"));
  EXPECT_NE(wayland::WlClipChanges(), was);
  EXPECT_EQ(wayland::WlClipRead().value_or("(none)"), "through the tools");
  EXPECT_EQ(pasteUntil("through the tools"), "paste through the tools");

  // The tools' own short-lived windows took the focus: the client is clicked again to copy.
  inj->MouseButton(0, true);
  inj->MouseButton(0, false);
  ASSERT_NE(heard("click"), "");
  ASSERT_TRUE(client_->say("copy from the client\n"));
  ASSERT_EQ(heard("copied"), "copied");
  std::optional<std::string> got;
  for (int i = 0; i < 20 && (got = wayland::WlClipRead()) != "from the client"; i++) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(got.value_or("(none)"), "from the client");
  wayland::WlClipStop();
}

// Turns the virtual monitor as the desktop's display settings would (0 upright, 1 a quarter
// turn), through the display configuration on the test's bus; whether it was applied.
bool turnMonitor(unsigned transform) {
  const std::string dc = "gdbus call --session --dest org.gnome.Mutter.DisplayConfig --object-path "
                         "/org/gnome/Mutter/DisplayConfig --method org.gnome.Mutter.DisplayConfig.";
  std::string state;
  if (FILE* p = ::popen((dc + "GetCurrentState").c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) state.append(buf, n);
    ::pclose(p);
  }
  std::smatch serial, mon;
  if (!std::regex_search(state, serial, std::regex(R"(^\(uint32 (\d+),)")) ||
      !std::regex_search(state, mon, std::regex(R"(\(\('([^']+)', '[^']*', '[^']*', '[^']*'\), \[\('([^']+)')")))
    return false;
  const std::string cmd = dc + "ApplyMonitorsConfig " + serial[1].str() + " 1 \"[(0, 0, 1.0, uint32 " +
                          std::to_string(transform) + ", true, [('" + mon[1].str() + "', '" + mon[2].str() +
                          "', @a{sv} {})])]\" \"@a{sv} {}\" >/dev/null";
  return std::system(cmd.c_str()) == 0;
}

// The monitor turned on its side while a capture runs: the stream, the encoder and the listed
// screen follow it to 720 × 1280, and back.
TEST_F(WaylandCapture, AResolutionChangeIsFollowed) {
  ASSERT_TRUE(client_->say("color c83232 32c832 3232c8 e6e6e6\n"));
  ASSERT_EQ(heard("drawn"), "drawn");
  CaptureConfig cfg;
  cfg.MaxHeight = 1920;  // the turned monitor is not scaled down
  ASSERT_TRUE(start(cfg));
  testing::decoder dec;
  size_t from = 0;
  ASSERT_TRUE(testing::decodeUntil(col_, dec, from, [](const testing::decoder& d) { return d.width() == 1280; }));
  ASSERT_TRUE(turnMonitor(1));
  const bool turned = testing::decodeUntil(col_, dec, from, [](const testing::decoder& d) {
                        return d.width() == 720 && d.height() == 1280;
                      }).has_value();
  EXPECT_TRUE(turned) << dec.width() << "x" << dec.height();
  EXPECT_EQ(as<Sizer>()->Size(), (std::pair{720, 1280}));
  auto screens = as<ScreenLister>()->Screens();
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(std::pair(screens[0].Width, screens[0].Height), (std::pair{720, 1280}));
  // The capture goes on in the new size: a change still reaches a decoded picture.
  ASSERT_TRUE(client_->say("color 1e1e1e 1e1e1e 1e1e1e 1e1e1e\n"));
  EXPECT_TRUE(testing::decodeUntil(col_, dec, from, [](const testing::decoder& d) {
    return d.width() == 720 && within(d.at(0.1, 0.1), {0x1e, 0x1e, 0x1e}, 2);
  }));
  ASSERT_TRUE(turnMonitor(0));
  EXPECT_TRUE(testing::decodeUntil(col_, dec, from, [](const testing::decoder& d) {
    return d.width() == 1280 && d.height() == 720;
  }));
  EXPECT_EQ(as<Sizer>()->Size(), (std::pair{1280, 720}));
}

// Runs after the suite above has ended its desktop, so the module meets a bus of its own.
TEST(WaylandCaptureEnd, AVanishedCompositorEndsTheCaptureNotTheProcess) {
  if (auto why = testing::WaylandDesktop::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testing::WaylandDesktop desk;
  ASSERT_TRUE(desk.up());
  desk.applyHere();
  auto e = LoadNativeIn(ZVT_DESKTOP_MODULE_DIR, kNativeWaylandFile);
  ASSERT_TRUE(e);
  auto cap = NewWaylandCapturer(*e);
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  dynamic_cast<EndNotifier*>(cap.get())->OnEnded([&] {
    std::lock_guard lk(mu);
    ended = true;
    cv.notify_all();
  });
  testing::collector col;
  CaptureConfig cfg;
  cfg.FPS = 30;
  auto st = cap->Start(cfg, col.sink());
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(col.waitMore(0, 10s));
  desk.stopCompositor();
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 15s, [&] { return ended; }));
  }
  cap->Stop();
  // Nothing to capture any more: a new start fails and says so.
  st = cap->Start(cfg, col.sink());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("org.gnome.Mutter.RemoteDesktop is not on the session bus"), std::string::npos)
      << st.error().message();
}

// GStreamer without the PipeWire plugin (its registry made from a folder of the two other
// plugins the pipeline loads): the start fails before any session is opened, naming the
// element and the package that has it, not only its code.
TEST(WaylandCaptureWithout, APipeWireSourceIsNamedWithItsPackage) {
  if (auto why = testing::WaylandDesktop::unavailable(); !why.empty()) GTEST_SKIP() << why;
  // GStreamer reads these once, when the module first starts it in this process.
  if (void* gst = ::dlopen("libgstreamer-1.0.so.0", RTLD_LAZY | RTLD_NOLOAD)) {
    auto* initialized = reinterpret_cast<int (*)()>(::dlsym(gst, "gst_is_initialized"));
    const bool started = initialized != nullptr && initialized() != 0;
    ::dlclose(gst);
    if (started) GTEST_SKIP() << "GStreamer was started by an earlier test of this process";
  }
  testing::TempHome plugins;
  const std::string dir = plugins.path() + "/plugins";
  std::filesystem::create_directories(dir);
  for (const char* lib : {"libgstvideoconvertscale.so", "libgstapp.so"}) {
    const std::string from = std::string("/usr/lib/x86_64-linux-gnu/gstreamer-1.0/") + lib;
    if (!std::filesystem::exists(from)) GTEST_SKIP() << from << " is not installed";
    std::filesystem::create_symlink(from, dir + "/" + lib);
  }
  ::setenv("GST_PLUGIN_SYSTEM_PATH_1_0", dir.c_str(), 1);
  ::setenv("GST_PLUGIN_PATH_1_0", dir.c_str(), 1);
  ::setenv("GST_REGISTRY_1_0", (plugins.path() + "/registry.bin").c_str(), 1);
  testing::WaylandDesktop desk;
  ASSERT_TRUE(desk.up());
  desk.applyHere();
  auto e = LoadNativeIn(ZVT_DESKTOP_MODULE_DIR, kNativeWaylandFile);
  ASSERT_TRUE(e);
  auto cap = NewWaylandCapturer(*e);
  testing::collector col;
  CaptureConfig cfg;
  cfg.FPS = 30;
  auto st = cap->Start(cfg, col.sink());
  ASSERT_FALSE(st);
  EXPECT_EQ(ErrorKind(st), "capture");
  EXPECT_NE(st.error().message().find(
                "GStreamer has no element pipewiresrc (install the Debian package gstreamer1.0-pipewire)"),
            std::string::npos)
      << st.error().message();
}

}  // namespace
}  // namespace zvt::desktop
