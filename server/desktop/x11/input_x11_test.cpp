// The X11 injector and clipboard against a real Xvfb: events as a small X client receives
// them, the pointer as xdotool reads it, the keymap as xmodmap prints it and the clipboard
// as xclip sees it.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "base/process.hpp"
#include "server/desktop/injector.hpp"
#include "server/desktop/native_input.hpp"
#include "server/desktop/platform.hpp"
#include "testing/xrecorder/xprocs.hpp"

namespace zvt::desktop {
namespace {

using namespace std::chrono_literals;

using testing::LineChild;
using testing::Xvfb;

// Runs a tool on the current DISPLAY to its end.
base::ProcessOutput tool(std::vector<std::string> argv, std::string_view input = {}) {
  base::ProcessSpec invocation;
  invocation.argv = std::move(argv);
  invocation.in = input.empty() ? base::Stdio::Null : base::Stdio::Pipe;
  auto [ctx, cancel] = base::Context::Background().with_timeout(20s);
  auto out = base::run_process(ctx, invocation, input);
  cancel();
  return out ? *out : base::ProcessOutput{};
}

struct loaded {
  const NativeEntry* cap = nullptr;
  const NativeInput* in = nullptr;
};

// One Xvfb and the module for the whole test process.
loaded& shared() {
  static Xvfb x;
  static loaded l = [] {
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    loaded out;
    auto e = LoadNativeIn(ZVT_DESKTOP_MODULE_DIR);
    if (e) out = {*e, LoadedNativeInput()};
    return out;
  }();
  return l;
}

// The test client over the whole screen, with the keyboard focus.
class recorder {
 public:
  recorder() : p_(invocation()) { ready_ = p_.line(10s) == "ready"; }
  bool ready() const { return ready_; }
  // Lines up to and including the first for which done is true; empty when it never comes.
  template <class F>
  std::vector<std::string> untilThat(F done) {
    std::vector<std::string> out;
    while (auto l = p_.line()) {
      out.push_back(*l);
      if (done(*l)) return out;
    }
    return {};
  }
  std::vector<std::string> until(const std::string& line) {
    return untilThat([&](const std::string& l) { return l == line; });
  }
  // The lines that are not motion.
  static std::vector<std::string> still(const std::vector<std::string>& v) {
    std::vector<std::string> out;
    for (const auto& l : v)
      if (!l.starts_with("motion")) out.push_back(l);
    return out;
  }

 private:
  static base::ProcessSpec invocation() {
    base::ProcessSpec s;
    s.argv = {ZVT_XRECORDER};
    s.in = base::Stdio::Null;
    return s;
  }
  LineChild p_;
  bool ready_ = false;
};

class X11Input : public ::testing::Test {
 protected:
  void SetUp() override {
    l_ = shared();
    ASSERT_NE(l_.cap, nullptr) << "the desktop module did not load";
    ASSERT_NE(l_.in, nullptr) << "the desktop module has no input entry";
    inj_ = NewNativeInjector(l_.cap, l_.in);
  }
  std::pair<int, int> mouse() {
    auto out = tool({"xdotool", "getmouselocation"}).out;
    int x = -1, y = -1;
    std::sscanf(out.c_str(), "x:%d y:%d", &x, &y);
    return {x, y};
  }
  loaded l_;
  std::shared_ptr<Injector> inj_;
};

TEST_F(X11Input, TrustedAndPrimaryTarget) {
  EXPECT_TRUE(dynamic_cast<InputChecker&>(*inj_).InputTrusted());
  inj_->MouseMove(0.5, 0.5);
  EXPECT_EQ(mouse(), std::pair(1280, 800));
  // A relative move stops at the monitor's last column.
  dynamic_cast<RelMover&>(*inj_).MouseMoveRel(5000, 0);
  EXPECT_EQ(mouse(), std::pair(2559, 800));
  dynamic_cast<RelMover&>(*inj_).MouseMoveRel(-5000, -5000);
  EXPECT_EQ(mouse(), std::pair(0, 0));
  // A target rectangle of its own.
  dynamic_cast<DisplayTargeter&>(*inj_).SetTargetRect({100, 200, 1000, 600});
  inj_->MouseMove(0.5, 0.5);
  EXPECT_EQ(mouse(), std::pair(600, 500));
}

TEST_F(X11Input, ButtonsAndDrag) {
  recorder rec;
  ASSERT_TRUE(rec.ready());
  inj_->MouseMove(0.5, 0.5);
  inj_->MouseButton(0, true);
  inj_->MouseMove(0.6, 0.5);
  inj_->MouseButton(0, false);
  auto lines = rec.until("button 1 up");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(recorder::still(lines), (std::vector<std::string>{"button 1 down", "button 1 up"}));
  bool dragged = false;
  for (const auto& l : lines) dragged = dragged || l == "motion 1536 800 256";  // Button1Mask
  EXPECT_TRUE(dragged);

  struct {
    int64_t in;
    std::string x;
  } cases[] = {{1, "3"}, {2, "2"}, {7, "1"}};
  for (const auto& c : cases) {
    inj_->MouseButton(c.in, true);
    inj_->MouseButton(c.in, false);
    EXPECT_EQ(recorder::still(rec.until("button " + c.x + " up")),
              (std::vector<std::string>{"button " + c.x + " down", "button " + c.x + " up"}))
        << c.in;
  }
}

TEST_F(X11Input, ScrollAsWheelClicks) {
  recorder rec;
  ASSERT_TRUE(rec.ready());
  inj_->MouseMove(0.5, 0.5);
  inj_->Scroll(0, 100);
  inj_->Scroll(0, 20);  // with the 20 left over, one more
  inj_->Scroll(-40, 0);
  auto lines = recorder::still(rec.until("button 7 up"));
  EXPECT_EQ(lines, (std::vector<std::string>{"button 4 down", "button 4 up", "button 4 down", "button 4 up",
                                             "button 4 down", "button 4 up", "button 7 down", "button 7 up"}));
}

TEST_F(X11Input, KeysByTableCode) {
  recorder rec;
  ASSERT_TRUE(rec.ready());
  inj_->Key("KeyA", true);
  inj_->Key("KeyA", false);
  inj_->Key("MetaLeft", true);
  inj_->Key("KeyC", true);
  inj_->Key("KeyC", false);
  inj_->Key("MetaLeft", false);
  inj_->Key("F13", true);  // outside the table: nothing
  inj_->Key("F13", false);
  inj_->Key("Space", true);
  inj_->Key("Space", false);
  std::vector<std::string> keys;
  for (const auto& l : rec.until("key 65 up"))
    if (l.starts_with("key")) keys.push_back(l);
  EXPECT_EQ(keys, (std::vector<std::string>{"key 38 down", "key 38 up", "key 133 down", "key 54 down", "key 54 up",
                                            "key 133 up", "key 65 down", "key 65 up"}));
}

TEST_F(X11Input, CloseLetsGoOfWhatIsStillDown) {
  recorder rec;
  ASSERT_TRUE(rec.ready());
  inj_->MouseMove(0.5, 0.5);
  inj_->Key("ControlLeft", true);
  inj_->MouseButton(0, true);
  inj_->Key("KeyA", true);
  inj_->Key("KeyA", false);
  inj_->Close();
  inj_->Close();  // nothing more is down
  inj_->Key("KeyB", true);
  inj_->Key("KeyB", false);
  std::vector<std::string> events;
  for (const auto& l : rec.until("key 56 up"))
    if (!l.starts_with("motion") && !l.starts_with("text")) events.push_back(l);
  EXPECT_EQ(events, (std::vector<std::string>{"key 37 down", "button 1 down", "key 38 down", "key 38 up", "button 1 up",
                                              "key 37 up", "key 56 down", "key 56 up"}));
}

std::string typed(recorder& rec, const std::string& end) {
  std::string out;
  for (const auto& l : rec.untilThat([&](const std::string& l) { return l == "text " + end; }))
    if (l.starts_with("text ")) out += l.substr(5);
  return out;
}

TEST_F(X11Input, TextTypedAndKeymapRestored) {
  const std::string before = tool({"xmodmap", "-pke"}).out;
  ASSERT_FALSE(before.empty());
  recorder rec;
  ASSERT_TRUE(rec.ready());
  // Letters on the map, borrowed keycodes for the rest; a marker ends each text.
  inj_->Text("héllo ✓ 😀Z");
  inj_->Text("#");
  EXPECT_EQ(typed(rec, "#"), "héllo ✓ 😀Z#");

  inj_->Text(std::string(600, 'a'));
  inj_->Text("#");
  EXPECT_EQ(typed(rec, "#"), std::string(512, 'a') + "#");

  // The pair at the cut is left out whole.
  inj_->Text(std::string(511, 'b') + "😀");
  inj_->Text("#");
  EXPECT_EQ(typed(rec, "#"), std::string(511, 'b') + "#");

  EXPECT_EQ(tool({"xmodmap", "-pke"}).out, before);
}

TEST_F(X11Input, ClipboardBothWays) {
  auto clip = NewNativeClipboard(l_.in);
  const int64_t first = clip->ChangeID();
  ASSERT_TRUE(clip->WriteText("abc"));
  EXPECT_EQ(tool({"xclip", "-o", "-selection", "clipboard"}).out, "abc");
  auto b = tool({"xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"}).out;
  for (const char* t : {"UTF8_STRING", "STRING", "TEXT"}) EXPECT_NE(b.find(t), std::string::npos) << b;

  ASSERT_TRUE(testing::XclipSet("", "xyz"));
  // Owner changes arrive as events on the watcher's connection.
  int64_t id = first;
  for (int i = 0; i < 100 && id == first; i++) {
    std::this_thread::sleep_for(20ms);
    id = clip->ChangeID();
  }
  EXPECT_NE(id, first);
  EXPECT_EQ(clip->ReadText(), "xyz");

  // STRING is Latin-1 both ways.
  ASSERT_TRUE(clip->WriteText("h\u00e9llo \u2713"));
  EXPECT_EQ(tool({"xclip", "-o", "-selection", "clipboard", "-t", "STRING"}).out, "h\xe9llo ?");
  EXPECT_EQ(tool({"xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING"}).out, "h\u00e9llo \u2713");
  id = clip->ChangeID();
  ASSERT_TRUE(testing::XclipSet("", "caf\xe9", "STRING"));
  for (int i = 0; i < 100 && clip->ChangeID() == id; i++) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(clip->ReadText(), "caf\u00e9");

  // Larger than one request: INCR both ways.
  std::string big(3 << 20, 'q');
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(clip->WriteText(big));
  EXPECT_TRUE(tool({"xclip", "-o", "-selection", "clipboard"}).out == big);
  id = clip->ChangeID();
  ASSERT_TRUE(testing::XclipSet("", big + "!"));
  for (int i = 0; i < 100 && clip->ChangeID() == id; i++) std::this_thread::sleep_for(20ms);
  auto back = clip->ReadText();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), big.size() + 1);
  EXPECT_TRUE(*back == big + "!");
}

// A GTK entry and button under a private session bus, reached through AT-SPI2.
TEST_F(X11Input, TextFocusFromTheAccessibilityBus) {
  base::ProcessSpec busSpec;
  busSpec.argv = {"dbus-daemon", "--session", "--nofork", "--print-address=1"};
  busSpec.in = base::Stdio::Null;
  LineChild bus(busSpec);
  auto addr = bus.line(20s);
  ASSERT_TRUE(addr && !addr->empty());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", addr->c_str(), 1);
  ::unsetenv("AT_SPI_BUS_ADDRESS");
  ::unsetenv("NO_AT_BRIDGE");
  auto* f = dynamic_cast<TextFocusChecker*>(inj_.get());
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->TextInputFocused());  // nothing focused yet; starts the listener

  base::ProcessSpec winSpec;
  winSpec.argv = {"/usr/bin/python3", ZVT_FOCUS_WINDOW};
  winSpec.in = base::Stdio::Pipe;
  LineChild win(winSpec);
  ASSERT_EQ(win.line(20s), "ready");
  auto focusedWithin = [&](bool want) {
    for (int i = 0; i < 100; i++) {
      if (f->TextInputFocused() == want) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  auto focus = [&](const char* name) {
    return win.say(std::string(name) + "\n") && win.line() == std::string("focused ") + name;
  };
  // The listener hears only focus changes after its registration reached the application,
  // which may take a while on a busy machine: focus moves back and forth until one is heard.
  bool heard = false;
  for (int i = 0; i < 20 && !heard; i++) {
    ASSERT_TRUE(focus("button"));
    ASSERT_TRUE(focus("entry"));
    for (int j = 0; j < 10 && !heard; j++) {
      heard = f->TextInputFocused();
      if (!heard) std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(heard);
  for (const auto& [name, want] :
       {std::pair{"button", false}, {"entry", true}, {"button", false}, {"entry", true}}) {
    ASSERT_TRUE(focus(name));
    EXPECT_TRUE(focusedWithin(want)) << name;
  }
}

TEST(X11InputNoXTest, NotTrusted) {
  auto& l = shared();
  ASSERT_NE(l.in, nullptr);
  Xvfb plain({"-extension", "XTEST"});
  ASSERT_FALSE(plain.display().empty());
  const std::string was = std::getenv("DISPLAY");
  ::setenv("DISPLAY", plain.display().c_str(), 1);
  EXPECT_FALSE(l.in->trusted());
  ::setenv("DISPLAY", was.c_str(), 1);
  EXPECT_TRUE(l.in->trusted());
}

// A new X server on the display the injector last used, as after logging in again, is asked
// afresh: this one has no XTEST, where the one before it had.
TEST(X11InputNoXTest, ANewServerOnTheSameDisplayIsAskedAgain) {
  auto& l = shared();
  ASSERT_NE(l.in, nullptr);
  const std::string was = std::getenv("DISPLAY");
  auto first = std::make_unique<Xvfb>();
  const std::string display = first->display();
  ASSERT_FALSE(display.empty());
  ::setenv("DISPLAY", display.c_str(), 1);
  EXPECT_TRUE(l.in->trusted());
  first.reset();
  Xvfb second({display, "-extension", "XTEST"});
  if (second.display() != display) {
    ::setenv("DISPLAY", was.c_str(), 1);
    GTEST_SKIP() << "another server took " << display << " meanwhile";
  }
  EXPECT_FALSE(l.in->trusted());
  ::setenv("DISPLAY", was.c_str(), 1);
  EXPECT_TRUE(l.in->trusted());
}

}  // namespace
}  // namespace zvt::desktop
