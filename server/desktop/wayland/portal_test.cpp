// The desktop portal's form against the real portal with its GNOME backend on a headless
// mutter, and the restore token's file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <filesystem>
#include <string>
#include <thread>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <array>
#include <vector>
#include <cstdlib>

#include "base/file.hpp"
#include "server/desktop/wayland/bus.hpp"
#include "server/desktop/wayland/portal.hpp"
#include "testing/run/zvt_run.hpp"
#include "testing/wlclient/wlsession.hpp"

namespace zvt::desktop::wayland {
namespace {

using namespace std::chrono_literals;

std::string fileText(const std::string& path) {
  auto t = base::read_file(path);
  return t ? *t : "";
}

TEST(PortalToken, KeptPerKindAndReadBackOnlyWhole) {
  testing::TempHome home;
  const std::string dir = home.path();
  const std::string path = dir + "/" + kPortalTokenFile;
  EXPECT_EQ(ReadPortalToken(dir, "remote-desktop"), "");
  ASSERT_TRUE(WritePortalToken(dir, "remote-desktop", "8f2c1a4e-5b6d-4e7f-9a0b-1c2d3e4f5a6b"));
  EXPECT_EQ(ReadPortalToken(dir, "remote-desktop"), "8f2c1a4e-5b6d-4e7f-9a0b-1c2d3e4f5a6b");
  // A token of the other kind of session is not offered to this one.
  EXPECT_EQ(ReadPortalToken(dir, "screen-cast"), "");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A new token replaces the old whole, and no temporary file stays behind.
  ASSERT_TRUE(WritePortalToken(dir, "screen-cast", "t2"));
  EXPECT_EQ(fileText(path), "screen-cast t2\n");
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files += e.path().filename().string().rfind(kPortalTokenFile, 0) == 0;
  EXPECT_EQ(files, 1u);
  // Without a state folder nothing is kept.
  EXPECT_FALSE(WritePortalToken("", "screen-cast", "t"));
  EXPECT_EQ(ReadPortalToken("", "screen-cast"), "");
}

TEST(PortalToken, WhatTheFileCannotHoldIsRefused) {
  testing::TempHome home;
  const std::string dir = home.path();
  const std::string path = dir + "/" + kPortalTokenFile;
  // Tokens that would break the one-line file, or are not what a portal makes.
  for (const std::string& bad : std::initializer_list<std::string>{"", "two words", "line\nbreak", "tab\there", std::string(600, 'a'), "caf\xc3\xa9"})
    EXPECT_FALSE(WritePortalToken(dir, "screen-cast", bad)) << bad;
  EXPECT_FALSE(std::filesystem::exists(path));

  struct placed {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a cut-off line", [&] { ASSERT_TRUE(base::write_file_atomic(path, "screen-cast abc", 0600)); }},
      {"a huge file", [&] { ASSERT_TRUE(base::write_file_atomic(path, "screen-cast " + std::string(1 << 20, 'a') + "\n", 0600)); }},
      {"a link to a token", [&] {
         ASSERT_TRUE(base::write_file_atomic(dir + "/elsewhere", "screen-cast abc\n", 0600));
         ASSERT_EQ(::symlink((dir + "/elsewhere").c_str(), path.c_str()), 0);
       }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path);
    c.make();
    EXPECT_EQ(ReadPortalToken(dir, "screen-cast"), "") << c.what;
  }
  // A token is written over whatever was placed there, never through it.
  ASSERT_TRUE(WritePortalToken(dir, "screen-cast", "fresh"));
  EXPECT_EQ(ReadPortalToken(dir, "screen-cast"), "fresh");
}

class RealPortal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    if (!testing::WaylandDesktop::unavailable().empty() || !testing::WaylandDesktop::portalUnavailable().empty()) return;
    desk_ = new testing::WaylandDesktop();
    if (!desk_->up()) return;
    desk_->applyHere();
    portalUp_ = desk_->startPortal();
    // This process sees the bus as a desktop without mutter's interfaces would; the portal
    // and its dialog keep the real bus.
    if (portalUp_) proxyBus_ = desk_->portalOnlyBus();
    if (!proxyBus_.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", proxyBus_.c_str(), 1);
  }
  static void TearDownTestSuite() {
    PortalCloseSession();
    delete desk_;
    desk_ = nullptr;
  }
  void SetUp() override {
    if (auto why = testing::WaylandDesktop::unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (auto why = testing::WaylandDesktop::portalUnavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(desk_ && desk_->up()) << "the headless desktop did not come up";
    ASSERT_TRUE(portalUp_) << "the portal did not come up";
    SetPortalStateDir(state_.path());
  }
  void TearDown() override { PortalCloseSession(); }

  static inline testing::WaylandDesktop* desk_ = nullptr;
  static inline bool portalUp_ = false;
  static inline std::string proxyBus_;
  testing::TempHome state_;
};

// The share dialog's buttons, pressed through the accessibility bus as the user would.
class dialog {
 public:
  explicit dialog(const testing::WaylandDesktop& desk) : desk_(desk) { start(); }
  // A command's answer line. A driver that ended (its accessibility bus may still have been
  // coming up) is started again once.
  std::string ask(const std::string& cmd) {
    for (int tries = 0; tries < 2; tries++) {
      if (ready_ && drv_->say(cmd + "\n"))
        if (auto l = drv_->line(40s)) return *l;
      start();
    }
    return "error no answer";
  }

 private:
  void start() {
    base::ProcessSpec invocation;
    invocation.argv = {"/usr/bin/python3", ZVT_ATSPI_DRIVER, "xdg-desktop-portal-gnome"};
    base::Environ env = base::Environ::current();
    desk_.apply(env);
    invocation.env = std::move(env);
    invocation.in = base::Stdio::Pipe;
    invocation.err = base::Stdio::Null;
    drv_ = std::make_unique<testing::LineChild>(invocation);
    ready_ = drv_->line(20s).value_or("") == "ready";
  }
  const testing::WaylandDesktop& desk_;
  std::unique_ptr<testing::LineChild> drv_;
  bool ready_ = false;
};

struct sampleUnref {
  void operator()(GstSample* s) const { gst_sample_unref(s); }
};

// The stream's picture at a point, read as capture reads it: pipewiresrc on the portal's remote.
struct streamReader {
  GstElement* pipe = nullptr;
  GstAppSink* sink = nullptr;
  streamReader(int fd, uint32_t node) {
    const std::string desc = "pipewiresrc fd=" + std::to_string(fd) + " path=" + std::to_string(node) +
                             " always-copy=true ! videoconvert ! video/x-raw,format=BGRx ! appsink name=sink "
                             "max-buffers=1 drop=true sync=false";
    pipe = gst_parse_launch(desc.c_str(), nullptr);
    if (pipe == nullptr) return;
    sink = GST_APP_SINK(gst_bin_get_by_name(GST_BIN(pipe), "sink"));
    gst_element_set_state(pipe, GST_STATE_PLAYING);
  }
  ~streamReader() {
    if (sink != nullptr) gst_object_unref(sink);
    if (pipe != nullptr) {
      gst_element_set_state(pipe, GST_STATE_NULL);
      gst_object_unref(pipe);
    }
  }
  struct point {
    double x, y;
    std::array<int, 3> want;  // red, green, blue
  };
  // Pictures until one shows every point's colour within ±2, or none does in time. The
  // compositor sends a picture only when the screen changed, so the last one is looked at again.
  bool shows(const std::vector<point>& points) {
    if (sink == nullptr) return false;
    for (int i = 0; i < 100; i++) {
      std::unique_ptr<GstSample, sampleUnref> s(gst_app_sink_try_pull_sample(sink, GST_SECOND / 5));
      if (s) last_.reset(s.release());
      if (!last_ || !matches(last_.get(), points)) continue;
      return true;
    }
    return false;
  }
  int w = 0, h = 0;  // the last picture's size

 private:
  bool matches(GstSample* s, const std::vector<point>& points) {
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, gst_sample_get_caps(s))) return false;
    GstVideoFrame f;
    if (!gst_video_frame_map(&f, &info, gst_sample_get_buffer(s), GST_MAP_READ)) return false;
    w = GST_VIDEO_INFO_WIDTH(&info);
    h = GST_VIDEO_INFO_HEIGHT(&info);
    bool all = true;
    for (const auto& p : points) {
      const auto* px = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&f, 0)) +
                       static_cast<int>(p.y * h) * GST_VIDEO_FRAME_PLANE_STRIDE(&f, 0) + static_cast<int>(p.x * w) * 4;
      all = all && std::abs(px[2] - p.want[0]) <= 2 && std::abs(px[1] - p.want[1]) <= 2 && std::abs(px[0] - p.want[2]) <= 2;
    }
    gst_video_frame_unmap(&f);
    return all;
  }
  std::unique_ptr<GstSample, sampleUnref> last_;
};

TEST_F(RealPortal, ASharedSessionShowsTheScreenAndTakesInput) {
  const PortalVersions v = PortalOffered();
  EXPECT_GE(v.screenCast, 4u);
  ASSERT_GE(v.remoteDesktop, 1u);
  auto client = desk_->client(ZVT_WLCLIENT);
  ASSERT_TRUE(client) << "the test client did not draw";
  auto heard = [&](const std::string& prefix) {
    for (int i = 0; i < 50; i++) {
      auto l = client->line(200ms);
      if (l && l->rfind(prefix, 0) == 0) return *l;
    }
    return std::string();
  };
  ASSERT_TRUE(client->say("color c83232 32c832 3232c8 e6e6e6\n"));
  ASSERT_EQ(heard("drawn"), "drawn");

  SetPortalDialogWait(60s);
  Opened o;
  std::thread t([&] {
    SessionStart ss;
    ss.cursor = false;
    o = PortalOpenSession(ss);
  });
  {
    dialog d(*desk_);
    EXPECT_EQ(d.ask("wait frame Remote\\sdesktop 30"), "ok");
    EXPECT_EQ(d.ask("press check_box Allow\\sremote\\sinteraction"), "ok");
    EXPECT_EQ(d.ask("press push_button _Share\\sShare"), "ok");
  }
  t.join();
  ASSERT_EQ(o.error, "");
  ASSERT_NE(o.node, 0u);
  ASSERT_GE(o.fd, 0);
  EXPECT_TRUE(PortalActive());
  EXPECT_TRUE(PortalInput());
  // The portal tells the monitor it shares.
  auto mons = PortalMonitors();
  ASSERT_EQ(mons.size(), 1u);
  EXPECT_EQ(mons[0].w, 1280);
  EXPECT_EQ(mons[0].h, 720);

  {
    streamReader rd(o.fd, o.node);
    EXPECT_TRUE(rd.shows({{0.25, 0.25, {0xc8, 0x32, 0x32}},
                          {0.75, 0.25, {0x32, 0xc8, 0x32}},
                          {0.25, 0.75, {0x32, 0x32, 0xc8}},
                          {0.75, 0.75, {0xe6, 0xe6, 0xe6}}}));
    EXPECT_EQ(rd.w, 1280);
    EXPECT_EQ(rd.h, 720);
    // A change on the screen reaches the stream.
    ASSERT_TRUE(client->say("color 1e1e1e 1e1e1e 1e1e1e 1e1e1e\n"));
    EXPECT_TRUE(rd.shows({{0.25, 0.25, {0x1e, 0x1e, 0x1e}}, {0.75, 0.75, {0x1e, 0x1e, 0x1e}}}));
  }

  // Input goes through the same session: the pointer in the stream's own coordinates.
  PortalPointerAbsolute(320, 360);
  PortalPointerButton(0x110, true);
  PortalPointerButton(0x110, false);
  EXPECT_EQ(heard("click"), "click 1 320 360");
  PortalPointerAbsolute(960, 180);
  PortalPointerButton(0x111, true);
  PortalPointerButton(0x111, false);
  EXPECT_EQ(heard("click"), "click 3 960 180");
  PortalKeyboardKeycode(16, true);  // KEY_Q
  PortalKeyboardKeycode(16, false);
  EXPECT_EQ(heard("key"), "key q");
  PortalKeyboardKeysym('!', true);
  PortalKeyboardKeysym('!', false);
  std::string k;
  while ((k = heard("key")) == "key Shift_L") {
  }
  EXPECT_EQ(k, "key exclam");

  // A RemoteDesktop before version 2 keeps no answer: nothing is written, and the next start asks again.
  const std::string token = state_.path() + "/" + kPortalTokenFile;
  if (v.remoteDesktop < 2) EXPECT_FALSE(std::filesystem::exists(token));
  else EXPECT_NE(ReadPortalToken(state_.path(), "remote-desktop"), "");

  PortalCloseSession();
  EXPECT_FALSE(PortalActive());
  EXPECT_FALSE(PortalInput());
  // Input without a session goes nowhere.
  PortalPointerButton(0x110, true);
  PortalPointerButton(0x110, false);
  EXPECT_EQ(heard("click"), "");
  PortalCloseSession();
}

// Where the compositor offers no session of its own, the session is the portal's, and the
// session calls go to it.
TEST_F(RealPortal, WithoutTheCompositorsInterfacesThePortalIsUsed) {
  ASSERT_NE(proxyBus_, "") << "xdg-dbus-proxy did not start";
  EXPECT_TRUE(Offered());
  EXPECT_TRUE(ViaPortal());
  EXPECT_FALSE(CompositorPresent());
  SetPortalDialogWait(60s);
  Opened o;
  std::thread t([&] { o = OpenSession({}); });
  {
    dialog d(*desk_);
    EXPECT_EQ(d.ask("press check_box Allow\\sremote\\sinteraction"), "ok");
    EXPECT_EQ(d.ask("press push_button _Share\\sShare"), "ok");
  }
  t.join();
  ASSERT_EQ(o.error, "");
  EXPECT_GE(o.fd, 0);
  EXPECT_TRUE(PortalActive());
  EXPECT_TRUE(CompositorPresent());
  ASSERT_EQ(Monitors().size(), 1u);
  EXPECT_EQ(Monitors()[0].w, 1280);
  CloseSession();
  EXPECT_FALSE(PortalActive());
}

TEST_F(RealPortal, ADeclinedDialogLeavesNoSession) {
  SetPortalDialogWait(60s);
  Opened o;
  std::thread t([&] { o = PortalOpenSession({}); });
  {
    dialog d(*desk_);
    EXPECT_EQ(d.ask("press push_button _Cancel\\sCancel"), "ok");
  }
  t.join();
  EXPECT_EQ(o.node, 0u);
  EXPECT_EQ(o.fd, -1);
  EXPECT_EQ(o.error, "org.freedesktop.portal.RemoteDesktop.Start: the user declined");
  EXPECT_FALSE(PortalActive());
}

TEST_F(RealPortal, AnUnansweredDialogEndsInTime) {
  SetPortalDialogWait(3s);
  Opened o = PortalOpenSession({});
  EXPECT_EQ(o.node, 0u);
  EXPECT_EQ(o.error, "org.freedesktop.portal.RemoteDesktop.Start: no answer in time");
  EXPECT_FALSE(PortalActive());
}

// A ScreenCast-only session keeps the user's answer: the second start asks no one.
TEST_F(RealPortal, AScreenCastSessionIsRestoredWithoutTheDialog) {
  SetPortalRemoteDesktop(false);
  struct reset {
    ~reset() { SetPortalRemoteDesktop(true); }
  } r;
  SetPortalDialogWait(60s);
  Opened o;
  std::thread t([&] { o = PortalOpenSession({}); });
  {
    dialog d(*desk_);
    // The screen-cast dialog offers to remember the choice, and has no monitor chosen yet.
    EXPECT_EQ(d.ask("wait check_box Remember\\sthis\\sselection 30"), "ok");
    EXPECT_EQ(d.ask("select list_item MetaVendor"), "ok");
    EXPECT_EQ(d.ask("press push_button _Share\\sShare"), "ok");
  }
  t.join();
  ASSERT_EQ(o.error, "");
  EXPECT_NE(o.node, 0u);
  // Shown, not controlled.
  EXPECT_TRUE(PortalActive());
  EXPECT_FALSE(PortalInput());
  const std::string token = ReadPortalToken(state_.path(), "screen-cast");
  ASSERT_NE(token, "");
  EXPECT_EQ(ReadPortalToken(state_.path(), "remote-desktop"), "");
  struct stat st {};
  ASSERT_EQ(::stat((state_.path() + "/" + kPortalTokenFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  PortalCloseSession();

  // No one answers a dialog now: the kept token starts the session by itself, and the
  // portal's new token replaces the used one.
  SetPortalDialogWait(10s);
  o = PortalOpenSession({});
  ASSERT_EQ(o.error, "");
  EXPECT_NE(o.node, 0u);
  EXPECT_GE(o.fd, 0);
  const std::string next = ReadPortalToken(state_.path(), "screen-cast");
  EXPECT_NE(next, "");
  PortalCloseSession();

  // A kept token the portal refuses outright brings the dialog back rather than stopping
  // every later start, and is dropped.
  ASSERT_TRUE(WritePortalToken(state_.path(), "screen-cast", "not-a-token-it-made"));
  SetPortalDialogWait(3s);
  o = PortalOpenSession({});
  EXPECT_EQ(o.error, "org.freedesktop.portal.ScreenCast.Start: no answer in time");
  EXPECT_FALSE(PortalActive());
  EXPECT_EQ(ReadPortalToken(state_.path(), "screen-cast"), "");
}

}  // namespace
}  // namespace zvt::desktop::wayland
