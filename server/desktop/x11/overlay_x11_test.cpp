// The overlay against real X servers (Xvfb, no compositing manager): the built program draws
// into a window over the monitor, which the root's pixels show, and clicks reach the window
// below it.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/process.hpp"
#include "server/desktop/backend_fixture.hpp"
#include "server/desktop/overlay.hpp"
#include "server/desktop/platform.hpp"

namespace zvt::desktop {
namespace {

using namespace std::chrono_literals;

struct rgb {
  int r = -1, g = -1, b = -1;
  bool operator==(const rgb&) const = default;
};
std::ostream& operator<<(std::ostream& o, const rgb& c) { return o << "(" << c.r << "," << c.g << "," << c.b << ")"; }

// An Xvfb of its own on a free display, with a white window over the whole screen that
// counts the clicks it gets.
// Xorg's dummy driver at 1440×900, where RandR monitors can be set by hand.
constexpr char kDummyConfig[] = R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
EndSection
Section "Monitor"
  Identifier "mon0"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
  Modeline "1440x900" 106.50 1440 1520 1672 1904 900 903 909 934 -hsync +vsync
EndSection
Section "Device"
  Identifier "dev0"
  Driver "dummy"
  VideoRam 64000
EndSection
Section "Screen"
  Identifier "scr0"
  Device "dev0"
  Monitor "mon0"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 1440 900
    Modes "1440x900"
  EndSubSection
EndSection
)";

class screen {
 public:
  // Xvfb of that size; with dummy, Xorg of 1440×900 instead.
  screen(int w, int h, bool dummy = false) : w_(w), h_(h) {
    int p[2];
    if (::pipe(p) != 0) return;
    base::ProcessSpec s;
    s.argv = {"Xvfb", "-displayfd", std::to_string(p[1]), "-screen", "0", std::to_string(w) + "x" + std::to_string(h) + "x24",
              "-nolisten", "tcp", "-noreset"};
    if (dummy) {
      char tmpl[] = "/tmp/zvt-overlay-xorg-XXXXXX";
      dir_ = ::mkdtemp(tmpl);
      std::ofstream(dir_ + "/xorg.conf") << kDummyConfig;
      ::mkdir((dir_ + "/conf.d").c_str(), 0700);
      s.argv = {"Xorg", "-config", dir_ + "/xorg.conf", "-configdir", dir_ + "/conf.d", "-logfile", dir_ + "/xorg.log",
                "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-novtswitch", "-sharevts"};
    }
    s.in = base::Stdio::Null;
    s.out = base::Stdio::Null;
    s.err = base::Stdio::Null;
    s.new_process_group = true;
    // Every descriptor past the three is closed in the child: the number comes on its output.
    s.out = base::Stdio::Fd;
    s.out_fd = p[1];
    if (!dummy) s.argv[2] = "1";
    auto x = base::Process::start(s);
    ::close(p[1]);
    std::string num;
    char c;
    while (x && ::read(p[0], &c, 1) == 1 && c != '\n') num += c;
    ::close(p[0]);
    if (!x || num.empty()) return;
    xvfb_ = std::move(*x);
    display_ = ":" + num;
    ::setenv("DISPLAY", display_.c_str(), 1);
    c_ = xcb_connect(display_.c_str(), nullptr);
    auto* scr = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    root_ = scr->root;
    win_ = xcb_generate_id(c_);
    const uint32_t vals[] = {scr->white_pixel, XCB_EVENT_MASK_BUTTON_PRESS};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, win_, root_, 0, 0, static_cast<uint16_t>(w), static_cast<uint16_t>(h), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, scr->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, vals);
    xcb_map_window(c_, win_);
    xcb_flush(c_);
    events_ = std::thread([this] {
      while (auto* ev = xcb_wait_for_event(c_)) {
        if ((ev->response_type & 0x7f) == XCB_BUTTON_PRESS) clicks_++;
        free(ev);
      }
    });
  }
  ~screen() {
    if (xvfb_) {
      xvfb_->kill_group(SIGKILL);
      (void)xvfb_->wait(base::Context::Background());
    }
    if (events_.joinable()) events_.join();
    if (c_ != nullptr) xcb_disconnect(c_);
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  const std::string& display() const { return display_; }
  bool ok() const { return c_ != nullptr && xcb_connection_has_error(c_) == 0; }

  rgb pixel(int x, int y) {
    auto* r = xcb_get_image_reply(
        c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<int16_t>(x), static_cast<int16_t>(y), 1, 1, ~0u),
        nullptr);
    if (r == nullptr) return {};
    const uint8_t* d = xcb_get_image_data(r);
    rgb out{d[2], d[1], d[0]};
    free(r);
    return out;
  }
  // Waits until the pixel is the colour (the child draws on its own time).
  rgb waitFor(int x, int y, rgb want) {
    rgb got;
    for (int i = 0; i < 500; i++) {
      if ((got = pixel(x, y)) == want) break;
      std::this_thread::sleep_for(10ms);
    }
    return got;
  }
  // A second white window mapped over everything, as an application coming up would be.
  void mapAnother() {
    auto* scr = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    const xcb_window_t w = xcb_generate_id(c_);
    const uint32_t vals[] = {scr->white_pixel};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, 0, 0, static_cast<uint16_t>(w_), static_cast<uint16_t>(h_), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, scr->root_visual, XCB_CW_BACK_PIXEL, vals);
    xcb_map_window(c_, w);
    xcb_flush(c_);
  }
  // The first white window raised to the top of the stack.
  void raiseFirst() {
    const uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c_, win_, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_flush(c_);
  }
  int clicks() const { return clicks_; }

 private:
  int w_, h_;
  std::string dir_;
  std::optional<base::Process> xvfb_;
  std::string display_;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0, win_ = 0;
  std::thread events_;
  std::atomic<int> clicks_{0};
};

// Xlib, fontconfig and cairo keep a few bytes of their own to the end of the overlay process; the
// leak checker of a sanitized build is told so (the children inherit it), and still sees ours.
class quietLibraries : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/zvt-overlay-lsan-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    path_ = tmpl;
    const std::string rules = "leak:libX11.so\nleak:libfontconfig.so\nleak:libcairo.so\n";
    (void)!::write(fd, rules.data(), rules.size());
    ::close(fd);
    ::setenv("LSAN_OPTIONS", ("suppressions=" + path_).c_str(), 1);
  }
  void TearDown() override { ::unlink(path_.c_str()); }

 private:
  std::string path_;
};
const auto* const kQuiet = ::testing::AddGlobalTestEnvironment(new quietLibraries);

const rgb kWhite{255, 255, 255}, kGreen{0, 255, 0}, kRed{255, 59, 48}, kBlack{0, 0, 0};

std::string cmdline(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  for (auto& c : s)
    if (c == '\0') c = ' ';
  return s;
}

void click(int x, int y) {
  ASSERT_EQ(std::system(("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1").c_str()), 0);
}

TEST(OverlayX11, DrawsAboveEveryWindowAndLetsClicksThrough) {
  screen x(1280, 800);
  ASSERT_TRUE(x.ok());
  auto e = LoadNativeIn(ZVT_DESKTOP_MODULE_DIR);
  ASSERT_TRUE(e) << e.error().message();
  OverlayAnnotator a(NewNativeCapturer(*e), ZVT_PROGRAM);
  ASSERT_EQ(x.waitFor(640, 400, kWhite), kWhite);

  // Asked on a thread that ends at once, as requests come: the child outlives it.
  std::thread([&] { ASSERT_TRUE(a.Stroke(0, {{{0.1, 0.5}, {0.9, 0.5}}, "#00FF00", 4})); }).join();
  const int pid = a.Pid();
  EXPECT_EQ(cmdline(pid), std::string(ZVT_PROGRAM) + " _overlay -displayid 1 ");
  EXPECT_EQ(x.waitFor(640, 400, kGreen), kGreen);
  EXPECT_EQ(x.pixel(640, 300), kWhite);
  EXPECT_EQ(x.pixel(100, 400), kWhite);  // past the line's round cap

  click(640, 400);
  for (int i = 0; i < 300 && x.clicks() == 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(x.clicks(), 1);

  // An application mapped later is still under the lines.
  x.mapAnother();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(x.waitFor(640, 400, kGreen), kGreen);
  // And one raised over it.
  x.raiseFirst();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(x.waitFor(640, 400, kGreen), kGreen);

  ASSERT_TRUE(a.Stroke(0, {{{0.5, 0.1}, {0.5, 0.2}}, "#00FF00", 4}));
  EXPECT_EQ(a.Pid(), pid);
  EXPECT_EQ(x.waitFor(640, 120, kGreen), kGreen);
  ASSERT_TRUE(a.Clear());
  EXPECT_EQ(x.waitFor(640, 400, kWhite), kWhite);
  EXPECT_EQ(x.waitFor(640, 120, kWhite), kWhite);

  EXPECT_EQ(a.Pid(), pid);
  a.Close();
  EXPECT_NE(::kill(pid, 0), 0);
}

// The way a client gets there: a capture running, "draw" on its input channel, "bye" after.
TEST(OverlayX11, ThroughTheBackend) {
  screen x(1280, 800);
  ASSERT_TRUE(x.ok());
  auto e = LoadNativeIn(ZVT_DESKTOP_MODULE_DIR);
  ASSERT_TRUE(e) << e.error().message();
  test::Rig r;
  auto cap = NewNativeCapturer(*e);
  auto annot = std::make_shared<OverlayAnnotator>(cap, ZVT_PROGRAM);
  r.build({cap, r.inj, r.clip, r.lock, annot});
  auto stop = r.start("p1");
  ASSERT_TRUE(stop) << stop.error().message();
  auto& ch = r.open("p1");
  const std::string hello = ch.wait(R"("t":"hello")");
  EXPECT_NE(hello.find(R"("annotate":true)"), std::string::npos) << hello;
  EXPECT_NE(hello.find(R"("privacy":false)"), std::string::npos) << hello;

  r.send(ch, R"({"t":"priv","on":true,"p":"black"})");
  r.send(ch, R"({"t":"draw","op":"stroke","pts":[[0.1,0.5],[0.9,0.5]],"color":"#00FF00","width":4})");
  ASSERT_TRUE(r.flush(ch));
  EXPECT_EQ(x.waitFor(640, 400, kGreen), kGreen);
  EXPECT_EQ(x.pixel(640, 300), kWhite);  // no cover
  const int pid = annot->Pid();
  EXPECT_EQ(cmdline(pid), std::string(ZVT_PROGRAM) + " _overlay -displayid 1 ");

  EXPECT_TRUE(r.b->ReleaseIfOwner("p1"));
  EXPECT_EQ(annot->Pid(), 0);
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(x.waitFor(640, 400, kWhite), kWhite);
  ch.ch->close();
}

TEST(OverlayX11, AnotherMonitorGetsAChildOfItsOwn) {
  screen x(1440, 900, true);
  ASSERT_TRUE(x.ok());
  const std::string xr = "xrandr -d " + x.display();
  ASSERT_EQ(std::system((xr + " --setmonitor L 720/190x900/238+0+0 DUMMY0 >/dev/null").c_str()), 0);
  ASSERT_EQ(std::system((xr + " --setmonitor R 720/190x900/238+720+0 none >/dev/null").c_str()), 0);
  auto e = LoadNativeIn(ZVT_DESKTOP_MODULE_DIR);
  ASSERT_TRUE(e) << e.error().message();
  auto cap = NewNativeCapturer(*e);
  ASSERT_EQ(dynamic_cast<ScreenLister&>(*cap).Screens().size(), 2u);
  OverlayAnnotator a(cap, ZVT_PROGRAM);

  const desktop::Stroke across{{{0.1, 0.5}, {0.9, 0.5}}, "#00FF00", 4};
  ASSERT_TRUE(a.Stroke(0, across));
  const int first = a.Pid();
  EXPECT_EQ(cmdline(first), std::string(ZVT_PROGRAM) + " _overlay -displayid 1 ");
  EXPECT_EQ(x.waitFor(360, 450, kGreen), kGreen);
  EXPECT_EQ(x.pixel(1080, 450), kWhite);

  ASSERT_TRUE(a.Stroke(1, across));
  EXPECT_NE(a.Pid(), first);
  EXPECT_NE(::kill(first, 0), 0);
  EXPECT_EQ(cmdline(a.Pid()), std::string(ZVT_PROGRAM) + " _overlay -displayid 2 ");
  EXPECT_EQ(x.waitFor(1080, 450, kGreen), kGreen);
  EXPECT_EQ(x.waitFor(360, 450, kWhite), kWhite);  // the first child's lines went with it
}

TEST(OverlayX11, WidthsDotsAndColoursOnATallScreen) {
  screen x(1440, 1800);
  ASSERT_TRUE(x.ok());
  OverlayAnnotator a(nullptr, ZVT_PROGRAM);
  // No width: 4 grown by 1800 / 900.
  ASSERT_TRUE(a.Stroke(0, {{{0.1, 0.5}, {0.9, 0.5}}, "#00FF00", 0}));
  ASSERT_EQ(x.waitFor(720, 900, kGreen), kGreen);
  int thick = 0;
  for (int y = 880; y < 920; y++) thick += x.pixel(720, y) == kGreen;
  EXPECT_EQ(thick, 8);

  // One point: a dot as wide as the line.
  ASSERT_TRUE(a.Stroke(0, {{{0.25, 0.25}}, "#00FF00", 0}));
  ASSERT_EQ(x.waitFor(360, 450, kGreen), kGreen);
  int across = 0, down = 0;
  for (int i = -10; i <= 10; i++) {
    across += x.pixel(360 + i, 450) == kGreen;
    down += x.pixel(360, 450 + i) == kGreen;
  }
  EXPECT_EQ(across, 8);
  EXPECT_EQ(down, 8);

  // Colours the overlay does not take draw the default red.
  const char* odd[] = {"#F0F", "green", ""};
  for (int i = 0; i < 3; i++) {
    const double y = 0.6 + 0.1 * i;
    ASSERT_TRUE(a.Stroke(0, {{{0.1, y}, {0.9, y}}, odd[i], 4}));
    EXPECT_EQ(x.waitFor(720, static_cast<int>(y * 1800), kRed), kRed) << odd[i];
  }
  // Alpha needs a compositing manager; without one the pixels are opaque.
  ASSERT_TRUE(a.Stroke(0, {{{0.1, 0.1}, {0.9, 0.1}}, "#0000FF80", 4}));
  EXPECT_EQ(x.waitFor(720, 180, (rgb{0, 0, 255})), (rgb{0, 0, 255}));
}

// The program run by hand, talking its line protocol.
class child {
 public:
  explicit child(std::vector<std::string> args, bool display = true) {
    base::ProcessSpec s;
    s.program = ZVT_PROGRAM;
    s.argv = {ZVT_PROGRAM, "_overlay"};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    if (!display) {
      auto env = base::Environ::current();
      env.unset("DISPLAY");
      s.env = env;
    }
    s.in = base::Stdio::Pipe;
    s.out = base::Stdio::Pipe;
    s.err = base::Stdio::Pipe;
    p = *base::Process::start(s);
  }
  std::string line() {
    std::string out;
    char c;
    while (::read(p.stdout_fd(), &c, 1) == 1 && c != '\n') out += c;
    return out;
  }
  void send(const std::string& l) { ASSERT_EQ(base::write_no_sigpipe(p.stdin_fd(), (l + "\n").data(), l.size() + 1), l.size() + 1); }
  std::string err() {
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(p.stderr_fd(), buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }
  base::ExitStatus end() {
    p.close_stdin();
    auto [ctx, cancel] = base::Context::Background().with_timeout(10s);
    auto st = p.wait(ctx);
    if (!st) p.kill_group(SIGKILL);
    return st ? *st : base::ExitStatus{-9, 9};
  }
  base::Process p;
};

TEST(OverlayX11, PrivacyPatterns) {
  screen x(1280, 800);
  ASSERT_TRUE(x.ok());
  child c({"-displayid", "0"});
  ASSERT_EQ(c.line(), "ready");
  c.send("not json");
  c.send(R"({"op":"privacy","on":true,"pat":"black"})");
  EXPECT_EQ(x.waitFor(100, 100, kBlack), kBlack);
  EXPECT_EQ(x.pixel(1279, 799), kBlack);

  // A line stays visible on the cover.
  c.send(R"({"op":"stroke","pts":[[0.1,0.9],[0.2,0.9]],"color":"#00FF00","width":4})");
  EXPECT_EQ(x.waitFor(200, 720, kGreen), kGreen);

  c.send(R"({"op":"privacy","on":true,"pat":"stripes"})");
  const rgb stripe{40, 40, 40};
  ASSERT_EQ(x.waitFor(0, 0, stripe), stripe);
  int stripes = 0, blacks = 0;
  for (int i = 0; i < 80; i++) {
    const rgb p = x.pixel(i, 100);
    stripes += p == stripe;
    blacks += p == kBlack;
  }
  EXPECT_GT(stripes, 20);
  EXPECT_GT(blacks, 40);
  EXPECT_EQ(stripes + blacks, 80);

  c.send(R"({"op":"privacy","on":true,"pat":"lock","tip":"Busy"})");
  // s = 80, the centre (640, 400).
  const rgb body{180, 180, 180};
  EXPECT_EQ(x.waitFor(600, 450, body), body);
  EXPECT_EQ(x.pixel(640, 408), kBlack);           // the keyhole
  EXPECT_EQ(x.pixel(640, 352), body);             // the shackle's top
  EXPECT_EQ(x.pixel(0, 0), kBlack);               // no stripes now
  int text = 0;
  for (int y = 484; y < 510; y++)
    for (int xx = 600; xx < 680; xx++) text += x.pixel(xx, y) == (rgb{140, 140, 140});
  EXPECT_GT(text, 20);

  c.send(R"({"op":"privacy","on":false})");
  EXPECT_EQ(x.waitFor(600, 450, kWhite), kWhite);
  // The cover goes before the line is drawn again on the bare overlay.
  EXPECT_EQ(x.waitFor(200, 720, kGreen), kGreen);
  const auto st = c.end();
  EXPECT_TRUE(st.ok()) << st.code << " " << st.signal;
  EXPECT_EQ(x.waitFor(200, 720, kWhite), kWhite);
}

TEST(OverlayX11, BadStarts) {
  {
    child c({}, false);
    EXPECT_EQ(c.line(), "");
    EXPECT_EQ(c.err(), "overlay: no screen\n");
    EXPECT_EQ(c.end().code, 3);
  }
  for (auto args : std::vector<std::vector<std::string>>{{"-displayid", "x"}, {"-displayid"}, {"-nope"}, {"-displayid=-1"}}) {
    child c(args, false);
    EXPECT_NE(c.err().find("Usage of _overlay"), std::string::npos) << args[0];
    EXPECT_EQ(c.end().code, 2) << args[0];
  }
}

}  // namespace
}  // namespace zvt::desktop
