// The X11 input rules that need no X server (points, wheel clicks, the text cut, keysyms,
// relative moves), the screen locker with stand-in tools on PATH, and the backend's handling
// of a clipboard text too large for the channel and of a lock that failed.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "server/desktop/backend_fixture.hpp"
#include "server/desktop/locker.hpp"
#include "server/desktop/native_input.hpp"

namespace zvt::desktop {
namespace {

using namespace std::chrono_literals;

TEST(InputRules, PointOfFractions) {
  const PointRect t{0, 0, 1440, 900};
  EXPECT_EQ(PointOf(t, 0.5, 0.5), std::pair(720.0, 450.0));
  EXPECT_EQ(PointOf({2560, 100, 1920, 1080}, 0, 1), std::pair(2560.0, 1180.0));
  EXPECT_EQ(PointOf(t, 1.5, -0.5), std::pair(2160.0, -450.0));  // not clamped
}

TEST(InputRules, ScrollAccumulatesPerAxis) {
  using C = std::vector<std::pair<int, int64_t>>;
  struct step {
    double dx, dy;
    C clicks;
  };
  // One accumulator through the steps, as one channel's messages.
  const std::vector<step> steps = {
      {0, 100, {{4, 2}}},        // 20 left over
      {0, 20, {{4, 1}}},         // 40: one more
      {0, 39.9, {}},             // cut toward zero to 39
      {0, 1, {{4, 1}}},
      {-40, 0, {{7, 1}}},
      {30, -30, {}},             // both rests carry
      {15, -15, {{5, 1}, {6, 1}}},  // vertical first
      {0, -39, {{5, 1}}},        // -5 - 39 = -44: one down, -4 left
      {0, 78, {{4, 1}}},         // -4 + 78 = 74: one up, 34 left
  };
  ScrollClicks s;
  for (size_t i = 0; i < steps.size(); i++) {
    C got;
    for (const auto& c : s.add(steps[i].dx, steps[i].dy)) got.emplace_back(c.button, c.n);
    EXPECT_EQ(got, steps[i].clicks) << "step " << i;
  }
}

TEST(InputRules, TextCutAt512UnitsNeverSplitsAPair) {
  const std::string emoji = "😀";
  struct {
    std::string in;
    size_t points;
    char32_t last;
  } cases[] = {
      {std::string(600, 'a'), 512, 'a'},
      {std::string(511, 'a') + emoji, 511, 'a'},  // the pair would need units 512 and 513
      {std::string(510, 'a') + emoji + "b", 511, 0x1F600},
      {"h\xc3\xa9llo \xe2\x9c\x93 " + emoji, 9, 0x1F600},
      {std::string("ab\0cd", 5), 2, 'b'},  // an embedded zero ends the text
      {"a\xff" "b", 3, 'b'},               // a stray byte is U+FFFD
  };
  for (const auto& c : cases) {
    auto cps = TextCodePoints(c.in);
    ASSERT_EQ(cps.size(), c.points) << c.in.size();
    EXPECT_EQ(cps.back(), c.last);
  }
  auto mixed = TextCodePoints("\xed\xa0\x80x");  // an encoded surrogate is not a character
  EXPECT_EQ(mixed, (std::vector<char32_t>{0xFFFD, 'x'}));
}

TEST(InputRules, KeysymChoice) {
  struct {
    char32_t cp;
    uint32_t sym;
  } cases[] = {{'a', 0x61},          {'~', 0x7E},       {0xE9, 0xE9},   {0xA0, 0xA0},
               {0x2713, 0x1002713},  {0x1F600, 0x101F600}, {0x20AC, 0x10020AC}, {0x7F, 0x100007F},
               {'\n', 0xFF0D},       {'\t', 0xFF09}};
  for (const auto& c : cases) EXPECT_EQ(KeysymFor(c.cp), c.sym) << std::hex << static_cast<uint32_t>(c.cp);
  EXPECT_EQ(XButton(0), 1);
  EXPECT_EQ(XButton(1), 3);
  EXPECT_EQ(XButton(2), 2);
  EXPECT_EQ(XButton(9), 1);
}

TEST(InputRules, RelativeMoveStaysOnItsMonitor) {
  const PointRect left{0, 0, 2560, 1600}, right{2560, 0, 1920, 1080};
  const std::vector<PointRect> mons{left, right};
  // Fractions of the target (the left monitor), clamped on the monitor holding the pointer.
  EXPECT_EQ(RelMoveFractions(left, mons, {1280, 800}, 5000, 0), std::pair(2559.0 / 2560, 0.5));
  EXPECT_EQ(RelMoveFractions(left, mons, {3000, 500}, -5000, 5000), std::pair(2560.0 / 2560, 1079.0 / 1600));
  // A pointer on no monitor is kept on the target.
  EXPECT_EQ(RelMoveFractions(left, {}, {100, 100}, -500, 10), std::pair(0.0, 110.0 / 1600));
}

// Stand-in tools first on PATH, each noting its arguments.
class fakeTools {
 public:
  fakeTools() {
    char tmpl[] = "/tmp/zvt-lock-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    old_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", dir_.c_str(), 1);
  }
  ~fakeTools() {
    ::setenv("PATH", old_.c_str(), 1);
    for (const char* f : {"loginctl", "xdg-screensaver", "calls"}) ::unlink((dir_ + "/" + f).c_str());
    ::rmdir(dir_.c_str());
  }
  // body runs after the arguments are noted.
  void add(const std::string& name, const std::string& body) {
    const std::string p = dir_ + "/" + name;
    ASSERT_TRUE(base::write_file_atomic(p, "#!/bin/sh\necho \"" + name + " $*\" >> " + dir_ + "/calls\n" + body + "\n", 0755));
  }
  std::string calls() { return base::read_file(dir_ + "/calls").value_or(""); }

 private:
  std::string dir_, old_;
};

TEST(ScreenLock, SessionManagerThenScreensaver) {
  const std::string failed = "desktop: 锁屏失败(loginctl / xdg-screensaver 都不可用)";
  struct {
    const char* name;
    const char* loginctl;  // null: not on PATH
    const char* saver;
    std::string calls;
    bool ok;
  } cases[] = {
      {"session manager", "exit 0", "exit 0", "loginctl lock-session\n", true},
      {"screensaver after a refusal", "exit 1", "exit 0", "loginctl lock-session\nxdg-screensaver lock\n", true},
      {"screensaver when loginctl is missing", nullptr, "exit 0", "xdg-screensaver lock\n", true},
      {"loginctl that hangs is given up", "exec /bin/sleep 30", "exit 0", "loginctl lock-session\nxdg-screensaver lock\n",
       true},
      {"both refuse", "exit 1", "exit 3", "loginctl lock-session\nxdg-screensaver lock\n", false},
      {"neither there", nullptr, nullptr, "", false},
  };
  for (const auto& c : cases) {
    fakeTools tools;
    if (c.loginctl) tools.add("loginctl", c.loginctl);
    if (c.saver) tools.add("xdg-screensaver", c.saver);
    auto st = NewSessionLocker(300ms)->Lock();
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.name;
    if (!st) {
      EXPECT_EQ(st.error().message(), failed) << c.name;
    }
    EXPECT_EQ(tools.calls(), c.calls) << c.name;
  }
}

TEST(ClipboardLoop, ATextTooLargeIsSkippedAndTheLoopGoesOn) {
  test::LogCapture log;
  test::Rig r;
  r.build();
  auto& ch = r.open("p1");
  ASSERT_FALSE(ch.wait(R"("t":"hello")").empty());
  ASSERT_TRUE(test::eventually([&] { return ch.count(R"("t":"stats")") >= 1; }));
  r.clip->Copy(std::string(1 << 20, 'x'));
  ASSERT_TRUE(test::eventually([&] { return log.text().find("too large") != std::string::npos; }));
  r.clip->Copy("q");
  EXPECT_EQ(ch.wait(R"("t":"clip")"), R"({"t":"clip","s":"q"})");
  EXPECT_EQ(ch.count(R"("t":"clip")"), 1u);
}

TEST(LockRequest, AFailedLockIsLoggedAndNotAnswered) {
  test::LogCapture log;
  test::Rig r;
  r.build();
  auto& ch = r.open("p1");
  ASSERT_FALSE(ch.wait(R"("t":"hello")").empty());
  r.send(ch, R"({"t":"lock"})");
  ASSERT_TRUE(r.flush(ch));
  EXPECT_NE(log.text().find("lock: refused"), std::string::npos);
  EXPECT_TRUE(ch.with(R"("t":"err")").empty());
}

}  // namespace
}  // namespace zvt::desktop
