// The X11 capturer against real X servers (Xvfb on private displays) and the real encoders,
// decoded back with libavcodec to check what the phone would see.
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include "base/context.hpp"
#include "base/file.hpp"
#include "base/process.hpp"
#include "base/threads_testutil.hpp"
#include "server/desktop/backend.hpp"
#include "server/desktop/native.hpp"
#include "server/desktop/platform.hpp"
#include "testing/run/zvt_run.hpp"

extern char** environ;

namespace zvt::desktop {
namespace {

using namespace std::chrono_literals;

// The dummy driver's screen: three modes to choose among and room for two monitors.
constexpr char kDummyConfig[] = R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
EndSection
Section "Monitor"
  Identifier "mon0"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
  Modeline "1920x1080" 148.50 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync
  Modeline "2560x1080" 198.00 2560 2608 2640 2720 1080 1083 1093 1111 +hsync +vsync
  Modeline "1440x900" 106.50 1440 1520 1672 1904 900 903 909 934 -hsync +vsync
EndSection
Section "Device"
  Identifier "dev0"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Screen"
  Identifier "scr0"
  Device "dev0"
  Monitor "mon0"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 2560 1080
    Modes "1440x900" "1920x1080" "2560x1080"
  EndSubSection
EndSection
)";

// An X server of our own on a free display (or the one named), gone with the object: Xvfb of
// the given size, or Xorg with the dummy driver when the size is empty.
class xserver {
 public:
  explicit xserver(const std::string& geometry, const std::string& display = "",
                   const std::vector<std::string>& extra = {}) {
    char tmpl[] = "/tmp/zvt-x11-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    int p[2];
    if (::pipe(p) != 0) return;
    const std::string fd = std::to_string(p[1]);
    const std::string log = dir_ + "/server.log";
    std::vector<std::string> args{"Xvfb", "-displayfd", fd, "-screen", "0", geometry, "-nolisten", "tcp", "-noreset"};
    if (!display.empty()) args.insert(args.begin() + 1, display);
    args.insert(args.end(), extra.begin(), extra.end());
    if (geometry.empty()) {
      FILE* f = std::fopen((dir_ + "/xorg.conf").c_str(), "w");
      std::fputs(kDummyConfig, f);
      std::fclose(f);
      ::mkdir((dir_ + "/conf.d").c_str(), 0700);
      args = {"Xorg",     "-config",  dir_ + "/xorg.conf", "-configdir", dir_ + "/conf.d", "-logfile",
              dir_ + "/xorg.log", "-displayfd", fd, "-nolisten", "tcp", "-noreset", "-novtswitch", "-sharevts"};
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawnp(&pid_, args[0].c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    std::string num;
    char c;
    while (::read(p[0], &c, 1) == 1 && c != '\n') num += c;
    ::close(p[0]);
    if (!num.empty()) display_ = ":" + num;
  }
  ~xserver() {
    kill();
    std::system(("rm -rf " + dir_).c_str());
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  const std::string& display() const { return display_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  std::string display_;
};

// The shared server of this test process, 2560×1600, ended at exit; the capturer reads DISPLAY.
xserver& shared() {
  static xserver x("2560x1600x24");
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  return x;
}

::testing::AssertionResult started(Capturer& cap, const CaptureConfig& cfg, FrameSink sink) {
  auto st = cap.Start(cfg, std::move(sink));
  if (st) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << st.error().message();
}

// A small X client that paints the root window.
class painter {
 public:
  explicit painter(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    scr_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, scr_->root, 0, nullptr);
  }
  ~painter() { xcb_disconnect(c_); }
  void fill(int x, int y, int w, int h, uint32_t rgb) {
    xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &rgb);
    xcb_rectangle_t r{static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<uint16_t>(w),
                      static_cast<uint16_t>(h)};
    xcb_poly_fill_rectangle(c_, scr_->root, gc_, 1, &r);
    sync();
  }
  void warp(int x, int y) {
    xcb_warp_pointer(c_, XCB_NONE, scr_->root, 0, 0, 0, 0, static_cast<int16_t>(x), static_cast<int16_t>(y));
    sync();
  }
  int width() const { return scr_->width_in_pixels; }
  int height() const { return scr_->height_in_pixels; }

 private:
  void sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  xcb_connection_t* c_;
  xcb_screen_t* scr_;
  xcb_gcontext_t gc_;
};

struct rgb {
  int r, g, b;
};

// Decodes the access units it is given; the latest picture as RGB.
class decoder {
 public:
  explicit decoder(bool hevc) {
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    ctx_ = avcodec_alloc_context3(codec);
    avcodec_open2(ctx_, codec, nullptr);
    pkt_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~decoder() {
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
    avcodec_free_context(&ctx_);
    if (sws_) sws_freeContext(sws_);
  }
  bool feed(const std::string& au) {
    av_new_packet(pkt_, static_cast<int>(au.size()));
    std::memcpy(pkt_->data, au.data(), au.size());
    const int sent = avcodec_send_packet(ctx_, pkt_);
    av_packet_unref(pkt_);
    if (sent < 0) return false;
    bool got = false;
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      w_ = frame_->width;
      h_ = frame_->height;
      rgb_.assign(static_cast<size_t>(w_) * h_ * 3, 0);
      sws_ = sws_getCachedContext(sws_, w_, h_, static_cast<AVPixelFormat>(frame_->format), w_, h_, AV_PIX_FMT_RGB24,
                                  SWS_POINT, nullptr, nullptr, nullptr);
      uint8_t* dst[1] = {rgb_.data()};
      int stride[1] = {w_ * 3};
      sws_scale(sws_, frame_->data, frame_->linesize, 0, h_, dst, stride);
      got = true;
    }
    return got;
  }
  int width() const { return w_; }
  int height() const { return h_; }
  rgb at(double fx, double fy) const { return px(static_cast<int>(fx * w_), static_cast<int>(fy * h_)); }
  rgb px(int x, int y) const {
    if (rgb_.empty()) return {0, 0, 0};
    x = std::clamp(x, 0, w_ - 1);
    y = std::clamp(y, 0, h_ - 1);
    const uint8_t* p = &rgb_[(static_cast<size_t>(y) * w_ + x) * 3];
    return {p[0], p[1], p[2]};
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;
  SwsContext* sws_ = nullptr;
  std::vector<uint8_t> rgb_;
  int w_ = 0, h_ = 0;
};

bool near(rgb got, rgb want) {
  return std::abs(got.r - want.r) <= 32 && std::abs(got.g - want.g) <= 32 && std::abs(got.b - want.b) <= 32;
}

struct sunk {
  std::string data;
  bool key = false;
  std::chrono::nanoseconds dur{0};
};

// Collects the frames a capture hands over.
class collector {
 public:
  FrameSink sink() {
    return [this](const Frame& f) {
      std::lock_guard lk(mu_);
      got_.push_back({std::string(f.Data), f.Keyframe, f.Duration});
      cv_.notify_all();
    };
  }
  // Waits (bounded) for more than n frames in all.
  bool waitMore(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return got_.size() > n; });
  }
  size_t count() {
    std::lock_guard lk(mu_);
    return got_.size();
  }
  std::vector<sunk> since(size_t n) {
    std::lock_guard lk(mu_);
    return {got_.begin() + static_cast<std::ptrdiff_t>(std::min(n, got_.size())), got_.end()};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<sunk> got_;
};

const NativeEntry* native() {
  auto e = LoadNativeIn(ZVT_DESKTOP_MODULE_DIR);
  EXPECT_TRUE(e) << (e ? "" : e.error().message());
  return e ? *e : nullptr;
}

// Feeds frames from `from` on until pred holds for the decoded picture (bounded).
template <typename Pred>
bool decodeUntil(collector& col, decoder& dec, size_t& from, Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (auto& f : col.since(from)) {
      from++;
      if (dec.feed(f.data) && pred(dec)) return true;
    }
    col.waitMore(from, 200ms);
  }
  return false;
}

TEST(CaptureRules, SizesUnderTheClientsLimits) {
  struct {
    int w, h, maxW, maxH, wantW, wantH;
  } cases[] = {
      {2560, 1600, 1920, 1200, 1920, 1200},  // scaled exactly
      {2560, 1600, 1000, 1000, 1000, 624},   // 0.390625: 625 cut to even
      {1440, 900, 1920, 1200, 1440, 900},    // fits: unscaled
      {2560, 1600, 0, 1200, 2560, 1600},     // a limit of 0 means none
      {1367, 769, 1920, 1200, 1366, 768},    // an odd side is cut for the 4:2:0 encoder
  };
  for (const auto& c : cases) {
    auto [w, h] = CaptureSize(c.w, c.h, c.maxW, c.maxH);
    EXPECT_EQ(w, c.wantW) << c.w << "x" << c.h << " in " << c.maxW << "x" << c.maxH;
    EXPECT_EQ(h, c.wantH) << c.w << "x" << c.h << " in " << c.maxW << "x" << c.maxH;
  }
}

TEST(CaptureRules, ModeNearestTheAspect) {
  const std::vector<ModeSize> modes{{1920, 1080}, {2560, 1080}, {1440, 900}, {640, 480}, {1280, 720}};
  struct {
    double aspect;
    std::optional<size_t> want;
  } cases[] = {
      {2.0, 0},            // 1.778 is 0.222 off, 2.370 is 0.370
      {2.4, 1},            // the wide mode
      {1.6, 2},            // 1440x900 exactly
      {16.0 / 9.0, 0},     // equal ratios: more pixels wins over 1280x720
      {4.0 / 3.0, 2},      // 640x480 is under 800x600; the nearest large one
      {0, std::nullopt},   // no aspect
      {-1, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(BestMode(modes, c.aspect), c.want) << c.aspect;
  EXPECT_EQ(BestMode({{640, 480}}, 1.33), std::nullopt);
}

TEST(CaptureRules, PointerImageFitsTheBuffer) {
  EXPECT_TRUE(CursorFits(256, 256));
  EXPECT_FALSE(CursorFits(300, 300));
  EXPECT_FALSE(CursorFits(0, 16));
  EXPECT_FALSE(CursorFits(16, -1));
}

class X11Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    x_ = &shared();
    ASSERT_FALSE(x_->display().empty()) << "Xvfb did not start";
    e_ = native();
    ASSERT_NE(e_, nullptr);
    cap_ = NewNativeCapturer(e_);
    paint_ = std::make_unique<painter>(x_->display());
  }
  void TearDown() override {
    if (cap_) cap_->Stop();
  }
  void halves(uint32_t left, uint32_t right) {
    paint_->fill(0, 0, paint_->width() / 2, paint_->height(), left);
    paint_->fill(paint_->width() / 2, 0, paint_->width() - paint_->width() / 2, paint_->height(), right);
  }
  template <typename T>
  T* as() {
    return dynamic_cast<T*>(cap_.get());
  }

  xserver* x_ = nullptr;
  const NativeEntry* e_ = nullptr;
  std::shared_ptr<Capturer> cap_;
  std::unique_ptr<painter> paint_;
};

TEST_F(X11Capture, OffersEveryAbilityButPrompts) {
  EXPECT_NE(as<CodecProber>(), nullptr);
  EXPECT_NE(as<ScreenLister>(), nullptr);
  EXPECT_NE(as<ScreenPermissionChecker>(), nullptr);
  EXPECT_NE(as<Resolutioner>(), nullptr);
  EXPECT_NE(as<ScreenRecter>(), nullptr);
  EXPECT_NE(as<BitrateSetter>(), nullptr);
  EXPECT_NE(as<Keyframer>(), nullptr);
  EXPECT_NE(as<Sizer>(), nullptr);
  EXPECT_NE(as<CursorProvider>(), nullptr);
  EXPECT_NE(as<DisplayIDer>(), nullptr);
  EXPECT_NE(as<EndNotifier>(), nullptr);
  EXPECT_EQ(as<ScreenPrompter>(), nullptr);  // X11 has no permission dialog

  EXPECT_EQ(as<CodecProber>()->Codecs(), (std::vector<std::string>{"h264", "h265"}));
  auto screens = as<ScreenLister>()->Screens();
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0].Width, 2560);
  EXPECT_EQ(screens[0].Height, 1600);
  // Xvfb sets no primary output: its one monitor is the primary all the same.
  EXPECT_TRUE(screens[0].Primary);
  EXPECT_TRUE(as<ScreenPermissionChecker>()->ScreenPermitted());
  EXPECT_EQ(as<ScreenRecter>()->ScreenRect(0), (Rect{0, 0, 2560, 1600}));
  EXPECT_EQ(as<ScreenRecter>()->ScreenRect(3), (Rect{0, 0, 2560, 1600}));  // out of range: the first
  EXPECT_EQ(as<DisplayIDer>()->DisplayID(0), 1u);
  EXPECT_EQ(as<DisplayIDer>()->DisplayID(-1), 1u);
  EXPECT_EQ(as<Sizer>()->Size(), (std::pair{0, 0}));  // nothing runs
}

TEST_F(X11Capture, TheStreamShowsTheScreenAndFollowsIt) {
  halves(0xFF0000, 0x0000FF);
  collector col;
  CaptureConfig cfg;
  cfg.FPS = 30;
  cfg.HideCursor = true;
  ASSERT_TRUE(started(*cap_, cfg, col.sink()));
  EXPECT_EQ(as<Sizer>()->Size(), (std::pair{1920, 1200}));
  ASSERT_TRUE(col.waitMore(0));
  auto first = col.since(0)[0];
  EXPECT_TRUE(first.key);
  EXPECT_EQ(first.dur, std::chrono::nanoseconds(1'000'000'000 / 30));
  ASSERT_GE(first.data.size(), 5u);
  EXPECT_EQ(first.data.substr(0, 5), std::string("\0\0\0\1\x67", 5));  // the SPS leads a key frame

  decoder dec(false);
  size_t from = 0;
  ASSERT_TRUE(decodeUntil(col, dec, from, [](decoder& d) { return d.width() > 0; }));
  EXPECT_EQ(dec.width(), 1920);
  EXPECT_EQ(dec.height(), 1200);
  EXPECT_TRUE(near(dec.at(0.25, 0.5), {255, 0, 0}));
  EXPECT_TRUE(near(dec.at(0.75, 0.5), {0, 0, 255}));

  halves(0x00FF00, 0x00FF00);
  EXPECT_TRUE(decodeUntil(col, dec, from, [](decoder& d) {
    return near(d.at(0.25, 0.5), {0, 255, 0}) && near(d.at(0.75, 0.5), {0, 255, 0});
  }));
}

TEST_F(X11Capture, AnUnchangedScreenSendsOnlyAskedKeyFrames) {
  halves(0x336699, 0x336699);
  collector col;
  CaptureConfig cfg;
  cfg.FPS = 30;
  cfg.HideCursor = true;
  ASSERT_TRUE(started(*cap_, cfg, col.sink()));
  ASSERT_TRUE(col.waitMore(0));
  // Nothing changes: no ticks are encoded (a key frame is due only after two seconds).
  std::this_thread::sleep_for(300ms);
  const size_t quiet = col.count();
  EXPECT_LE(quiet, 2u);

  // Two requests before the next tick: one IDR.
  as<Keyframer>()->ForceKeyframe();
  as<Keyframer>()->ForceKeyframe();
  ASSERT_TRUE(col.waitMore(quiet));
  std::this_thread::sleep_for(300ms);
  auto after = col.since(quiet);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0].key);

  // A new bit rate keeps the stream going.
  as<BitrateSetter>()->SetBitrate(1'000'000);
  halves(0xFFFFFF, 0x000000);
  EXPECT_TRUE(col.waitMore(quiet + 1));
}

TEST_F(X11Capture, H265AtTheClientsSize) {
  halves(0xFF0000, 0x0000FF);
  collector col;
  CaptureConfig cfg;
  cfg.FPS = 30;
  cfg.MaxWidth = 1000;
  cfg.MaxHeight = 1000;
  cfg.Codec = "h265";
  cfg.HideCursor = true;
  ASSERT_TRUE(started(*cap_, cfg, col.sink()));
  EXPECT_EQ(as<Sizer>()->Size(), (std::pair{1000, 624}));
  ASSERT_TRUE(col.waitMore(0));
  auto first = col.since(0)[0];
  EXPECT_TRUE(first.key);
  EXPECT_EQ(first.data.substr(0, 5), std::string("\0\0\0\1\x40", 5));  // the VPS leads a key frame
  decoder dec(true);
  size_t from = 0;
  ASSERT_TRUE(decodeUntil(col, dec, from, [](decoder& d) { return d.width() > 0; }));
  EXPECT_EQ(dec.width(), 1000);
  EXPECT_EQ(dec.height(), 624);
  EXPECT_TRUE(near(dec.at(0.25, 0.5), {255, 0, 0}));
  EXPECT_TRUE(near(dec.at(0.75, 0.5), {0, 0, 255}));
}

TEST_F(X11Capture, ThePointerIsDrawnInOnlyWhenShown) {
  halves(0x808080, 0x808080);
  paint_->warp(400, 300);
  auto pos = as<CursorProvider>()->CursorPos();
  ASSERT_TRUE(pos);
  EXPECT_EQ(*pos, (std::pair{400.0, 300.0}));
  auto shape = as<CursorProvider>()->CursorShape();
  ASSERT_TRUE(shape);
  EXPECT_TRUE(CursorFits(shape->W, shape->H));
  EXPECT_EQ(shape->BGRA.size(), static_cast<size_t>(shape->W) * shape->H * 4);
  EXPECT_EQ(shape->Scale, 1);

  // Unscaled, so the pointer's pixels are where X has it.
  auto differs = [&](bool hide) {
    collector col;
    CaptureConfig cfg;
    cfg.FPS = 30;
    cfg.MaxWidth = 2560;
    cfg.MaxHeight = 1600;
    cfg.HideCursor = hide;
    EXPECT_TRUE(started(*cap_, cfg, col.sink()));
    decoder dec(false);
    size_t from = 0;
    EXPECT_TRUE(decodeUntil(col, dec, from, [](decoder& d) { return d.width() > 0; }));
    cap_->Stop();
    int most = 0;
    for (int y = 300 - shape->H; y < 300 + shape->H; y++)
      for (int x = 400 - shape->W; x < 400 + shape->W; x++) {
        rgb p = dec.px(x, y);
        most = std::max({most, std::abs(p.r - 128), std::abs(p.g - 128), std::abs(p.b - 128)});
      }
    return most > 64;
  };
  EXPECT_TRUE(differs(false));
  EXPECT_FALSE(differs(true));
}

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// The built server's start-up line about remote desktop, with DISPLAY set as given.
std::string summaryLine(const std::string& display) {
  zvt::testing::TempHome home;
  const std::string log = home.path() + "/server.err";
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  base::ProcessSpec invocation;
  invocation.argv = {zvt::testing::ZvtBinary(), "-addr", "127.0.0.1:0"};
  invocation.env = zvt::testing::ZvtEnviron(home, {"DISPLAY=" + display, "WAYLAND_DISPLAY=",
                                             "ZVT_PUBLIC_IP_URLS=http://127.0.0.1:1"});
  invocation.in = base::Stdio::Null;
  invocation.out = base::Stdio::Null;
  invocation.err = base::Stdio::Fd;
  invocation.err_fd = fd;
  auto p = base::Process::start(invocation);
  ::close(fd);
  if (!p) return "";
  std::string line;
  for (int i = 0; i < 200 && line.empty(); i++) {
    std::this_thread::sleep_for(50ms);
    auto text = base::read_file(log);
    if (!text) continue;
    auto at = text->find("remote desktop:");
    if (at != std::string::npos && text->find('\n', at) != std::string::npos)
      line = text->substr(at, text->find('\n', at) - at);
  }
  p->kill_group(SIGTERM);
  (void)p->wait(base::Context::Background());
  return line;
}

TEST(X11Server, TheStartLineNamesTheCodecsAndTheScreensPermission) {
  const std::string live = shared().display();
  ASSERT_FALSE(live.empty());
  std::string line = summaryLine(live);
  EXPECT_EQ(line.rfind("remote desktop: codecs=[h264 h265] screen-recording=granted", 0), 0u) << line;

  // A display nobody serves: denied, with the hint how to start inside the session. (A killed
  // server's number is free again for the tests beside this one, so none is used for it.)
  line = summaryLine(":65530");
  EXPECT_NE(line.find("screen-recording=denied"), std::string::npos) << line;
  EXPECT_NE(line.find("start zvt inside the graphical session"), std::string::npos) << line;
}

// Xorg's dummy driver, for what Xvfb has only one of: display modes and monitors.
TEST(X11Dummy, ModesFollowTheAspectAndMonitorsAreScreens) {
  xserver x("");
  if (x.display().empty()) GTEST_SKIP() << "Xorg with the dummy driver did not start here";
  ::setenv("DISPLAY", x.display().c_str(), 1);
  const NativeEntry* e = native();
  ASSERT_NE(e, nullptr);
  auto cap = NewNativeCapturer(e);
  auto* res = dynamic_cast<Resolutioner*>(cap.get());
  auto* lister = dynamic_cast<ScreenLister*>(cap.get());
  auto size = [&] {
    auto s = lister->Screens();
    return s.empty() ? std::pair{0, 0} : std::pair{s[0].Width, s[0].Height};
  };
  ASSERT_EQ(size(), (std::pair{1440, 900}));

  // 2.0: 1920x1080 (0.222 off) over 2560x1080 (0.370 off); xrandr sees it too.
  EXPECT_EQ(res->MatchAspect(0, 2.0), (std::pair{1920, 1080}));
  EXPECT_EQ(size(), (std::pair{1920, 1080}));
  EXPECT_EQ(run("xrandr -d " + x.display() + " | grep -q 'current 1920 x 1080'"), 0);
  EXPECT_EQ(res->MatchAspect(0, 1.25), (std::pair{1280, 1024}));  // one of the driver's own modes
  // Back to the mode before the first change, not the one before the last.
  res->RestoreResolution();
  EXPECT_EQ(size(), (std::pair{1440, 900}));
  EXPECT_EQ(run("xrandr -d " + x.display() + " | grep -q 'current 1440 x 900'"), 0);
  EXPECT_EQ(res->MatchAspect(0, 0), std::nullopt);

  // A running capture follows a mode change at the new size, both ways.
  {
    collector col;
    CaptureConfig cfg;
    cfg.FPS = 30;
    cfg.HideCursor = true;
    ASSERT_TRUE(started(*cap, cfg, col.sink()));
    decoder dec(false);
    size_t from = 0;
    ASSERT_TRUE(decodeUntil(col, dec, from, [](decoder& d) { return d.width() == 1440; }));
    ASSERT_EQ(res->MatchAspect(0, 2.0), (std::pair{1920, 1080}));
    EXPECT_TRUE(decodeUntil(col, dec, from, [](decoder& d) { return d.width() == 1920 && d.height() == 1080; }));
    EXPECT_EQ(dynamic_cast<Sizer*>(cap.get())->Size(), (std::pair{1920, 1080}));
    res->RestoreResolution();
    EXPECT_TRUE(decodeUntil(col, dec, from, [](decoder& d) { return d.width() == 1440 && d.height() == 900; }));
    cap->Stop();
  }

  // Two monitors side by side, the first holding the output.
  ASSERT_EQ(run("xrandr -d " + x.display() + " --setmonitor L 720/190x900/238+0+0 DUMMY0 >/dev/null"), 0);
  ASSERT_EQ(run("xrandr -d " + x.display() + " --setmonitor R 720/190x900/238+720+0 none >/dev/null"), 0);
  auto screens = lister->Screens();
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(dynamic_cast<ScreenRecter*>(cap.get())->ScreenRect(1), (Rect{720, 0, 720, 900}));
  painter paint(x.display());
  paint.fill(0, 0, 720, 900, 0xFF0000);
  paint.fill(720, 0, 720, 900, 0x0000FF);
  auto colourOf = [&](int64_t display) {
    collector col;
    CaptureConfig cfg;
    cfg.FPS = 30;
    cfg.Display = display;
    cfg.HideCursor = true;
    EXPECT_TRUE(started(*cap, cfg, col.sink()));
    decoder dec(false);
    size_t from = 0;
    EXPECT_TRUE(decodeUntil(col, dec, from, [](decoder& d) { return d.width() > 0; }));
    cap->Stop();
    EXPECT_EQ(dec.width(), 720);
    return dec.at(0.5, 0.5);
  };
  EXPECT_TRUE(near(colourOf(1), {0, 0, 255}));
  EXPECT_TRUE(near(colourOf(3), {255, 0, 0})) << "an index past the list captures monitor 0";

  // The captured monitor goes: the capture ends and says so.
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  dynamic_cast<EndNotifier*>(cap.get())->OnEnded([&] {
    std::lock_guard lk(mu);
    ended = true;
    cv.notify_all();
  });
  collector col;
  CaptureConfig cfg;
  cfg.FPS = 30;
  cfg.Display = 1;
  ASSERT_TRUE(started(*cap, cfg, col.sink()));
  ASSERT_TRUE(col.waitMore(0));
  ASSERT_EQ(run("xrandr -d " + x.display() + " --delmonitor R >/dev/null"), 0);
  std::unique_lock lk(mu);
  EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return ended; }));
  lk.unlock();
  cap->Stop();
}

// A server of its own: this test ends it.
TEST(X11CaptureEnd, AVanishedServerEndsTheCaptureNotTheProcess) {
  xserver x("1024x768x24");
  ASSERT_FALSE(x.display().empty());
  ::setenv("DISPLAY", x.display().c_str(), 1);
  const NativeEntry* e = native();
  ASSERT_NE(e, nullptr);
  auto cap = NewNativeCapturer(e);
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  dynamic_cast<EndNotifier*>(cap.get())->OnEnded([&] {
    std::lock_guard lk(mu);
    ended = true;
    cv.notify_all();
  });
  collector col;
  CaptureConfig cfg;
  cfg.FPS = 30;
  ASSERT_TRUE(started(*cap, cfg, col.sink()));
  ASSERT_TRUE(col.waitMore(0));
  x.kill();
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return ended; }));
  }
  cap->Stop();
  EXPECT_EQ(dynamic_cast<Sizer*>(cap.get())->Size(), (std::pair{0, 0}));

  // The dead display: no permission, and a start says so. Its number is free again, so a test
  // beside this one may have taken it by now; one that no server uses stands in for it.
  ::setenv("DISPLAY", ":65530", 1);
  EXPECT_FALSE(dynamic_cast<ScreenPermissionChecker*>(cap.get())->ScreenPermitted());
  auto st = cap->Start(cfg, col.sink());
  ASSERT_FALSE(st);
  EXPECT_EQ(ErrorKind(st), "permission");
  EXPECT_NE(st.error().message().find("rc=4): the X display :65530 does not open"), std::string::npos)
      << st.error().message();
}

// Servers that lack an extension the capture can do without: the capture still streams and
// follows changes, and its start names what it does without (GetImage instead of MIT-SHM; no
// pointer drawn in without XFIXES; every tick read and compared without DAMAGE; the whole
// screen as the one, primary monitor without RANDR).
TEST(X11CaptureWithout, AnExtensionItCanDoWithout) {
  struct {
    const char* ext;
    const char* note;
  } cases[] = {
      {"MIT-SHM", "the X server has no MIT-SHM extension: pictures are read with GetImage"},
      {"XFIXES", "the X server has no XFIXES extension: the pointer is not drawn in"},
      {"DAMAGE", "the X server has no DAMAGE extension: every tick reads the monitor to find changes"},
      {"RANDR", "the X server has no RANDR 1.5 extension: its whole screen is one monitor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    xserver x("640x480x24", "", {"-extension", c.ext});
    ASSERT_FALSE(x.display().empty());
    ::setenv("DISPLAY", x.display().c_str(), 1);
    const NativeEntry* e = native();
    ASSERT_NE(e, nullptr);
    auto cap = NewNativeCapturer(e);
    painter paint(x.display());
    paint.fill(0, 0, 640, 480, 0x00FF00);
    collector col;
    CaptureConfig cfg;
    cfg.FPS = 30;
    ASSERT_TRUE(started(*cap, cfg, col.sink()));
    auto note = reinterpret_cast<NativeNoteFn>(NativeSymbol(kNativeStartNote));
    ASSERT_NE(note, nullptr);
    char buf[1024];
    note(buf, sizeof buf);
    EXPECT_NE(std::string(buf).find(c.note), std::string::npos) << buf;
    EXPECT_EQ(dynamic_cast<Sizer*>(cap.get())->Size(), (std::pair{640, 480}));
    decoder dec(false);
    size_t from = 0;
    // Away from the pointer, which starts in the middle.
    EXPECT_TRUE(decodeUntil(col, dec, from, [](decoder& d) { return near(d.at(0.25, 0.25), {0, 255, 0}); }));
    paint.fill(0, 0, 640, 480, 0xFF0000);
    EXPECT_TRUE(decodeUntil(col, dec, from, [](decoder& d) { return near(d.at(0.25, 0.25), {255, 0, 0}); }));
    paint.fill(0, 0, 320, 480, 0x0000FF);
    EXPECT_TRUE(decodeUntil(col, dec, from, [](decoder& d) {
      return near(d.at(0.25, 0.25), {0, 0, 255}) && near(d.at(0.75, 0.25), {255, 0, 0});
    }));
    // Look-ups still answer while it streams; the one monitor is the primary.
    auto screens = dynamic_cast<ScreenLister*>(cap.get())->Screens();
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_EQ(screens[0].Width, 640);
    EXPECT_EQ(screens[0].Height, 480);
    EXPECT_TRUE(screens[0].Primary);
    EXPECT_TRUE(dynamic_cast<ScreenPermissionChecker*>(cap.get())->ScreenPermitted());
    cap->Stop();
  }
}

// Without DAMAGE an unchanged screen is not sent again and again: between the key frames a
// still picture costs nothing.
TEST(X11CaptureWithout, DamageAStillScreenSendsOnlyKeyFrames) {
  xserver x("640x480x24", "", {"-extension", "DAMAGE"});
  ASSERT_FALSE(x.display().empty());
  ::setenv("DISPLAY", x.display().c_str(), 1);
  const NativeEntry* e = native();
  ASSERT_NE(e, nullptr);
  auto cap = NewNativeCapturer(e);
  painter paint(x.display());
  paint.fill(0, 0, 640, 480, 0x00FF00);
  collector col;
  CaptureConfig cfg;
  cfg.FPS = 30;
  cfg.HideCursor = true;
  ASSERT_TRUE(started(*cap, cfg, col.sink()));
  ASSERT_TRUE(col.waitMore(0));
  // A second of ticks (30) on a still screen: at most the first picture and a key frame or two.
  std::this_thread::sleep_for(1s);
  size_t n = col.count();
  std::this_thread::sleep_for(1s);
  const auto later = col.since(n);
  for (const auto& f : later) EXPECT_TRUE(f.key);
  EXPECT_LE(later.size(), 2u);
  cap->Stop();
}
// At the thread limit the start fails and says so, the process goes on, and a later start
// captures. The failed start runs in a child: x264 loses the encoder it was building when it
// cannot start its threads, which the leak check would hold against the test.
TEST(X11CaptureWithout, AThreadFailsTheStartNotTheProcess) {
  xserver x("640x480x24", "", {});
  ASSERT_FALSE(x.display().empty());
  ::setenv("DISPLAY", x.display().c_str(), 1);
  const NativeEntry* e = native();
  ASSERT_NE(e, nullptr);
  auto cap = NewNativeCapturer(e);
  collector col;
  CaptureConfig cfg;
  cfg.FPS = 30;
  EXPECT_EXIT(
      {
        base::testing::NoNewThreads limit;
        if (!limit) std::_Exit(2);
        auto st = cap->Start(cfg, col.sink());
        std::_Exit(st ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  ASSERT_TRUE(started(*cap, cfg, col.sink()));
  cap->Stop();
}

// The X server ends and a new one comes up on the same display, as after logging out and in
// again: the next look-up reaches the new server, not the connection to the old one.
TEST(X11CaptureEnd, ANewServerOnTheSameDisplayIsTheOneListed) {
  auto first = std::make_unique<xserver>("1024x768x24");
  ASSERT_FALSE(first->display().empty());
  const std::string display = first->display();
  ::setenv("DISPLAY", display.c_str(), 1);
  const NativeEntry* e = native();
  ASSERT_NE(e, nullptr);
  auto cap = NewNativeCapturer(e);
  auto* lister = dynamic_cast<ScreenLister*>(cap.get());
  auto size = [&] {
    auto s = lister->Screens();
    return s.empty() ? std::pair{0, 0} : std::pair{s[0].Width, s[0].Height};
  };
  ASSERT_EQ(size(), (std::pair{1024, 768}));
  first.reset();
  xserver second("800x600x24", display);
  if (second.display() != display) GTEST_SKIP() << "another server took " << display << " meanwhile";
  EXPECT_EQ(size(), (std::pair{800, 600}));
}

}  // namespace
}  // namespace zvt::desktop
