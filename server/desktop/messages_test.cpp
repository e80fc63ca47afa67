/*
 * Pins the desktop channel's message handling with literal JSON in and literal JSON, structs or
 * injector events out. Most tests are tables of rows run through one loop, with the message as
 * failure text, so a new case is usually one more row. Client text goes through the parsers or
 * DispatchInput, and settings then pass through Apply onto a copy of a base config. Outgoing
 * frames are compared as whole strings, so member order, omitted members and number format are
 * part of what is fixed. The tests share no state and can run in any order.
 */
#include "server/desktop/messages.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <set>

#include "base/base64.hpp"
#include "testing/desktopfakes/fakes.hpp"

namespace zvt::desktop {
namespace {

TEST(Apply, ClientSettingsChangeOnlyWhatIsPresentAndInRange) {
  struct tc {
    const char* msg;
    CaptureConfig want;
  };
  // Display starts at 2, not its default 0, so the row with "d":0 proves that zero is a valid
  // value that gets applied, and the row with "d":-1 proves that a negative one leaves 2 in place.
  CaptureConfig base;
  base.Display = 2;
  auto with = [&](auto f) {
    CaptureConfig c = base;
    f(c);
    return c;
  };
  // Rows that expect `base` are the ignored inputs: zero or negative numbers, and a "codec"
  // member, which ConfigValues has no place for. Too large a size is capped instead, 8000×5000
  // becoming 4096×2304. HideCursor is the inverse of "cursor", so false on the wire sets it to
  // true.
  const tc cases[] = {
      {R"({"t":"cfg","w":8000,"h":5000})", with([](auto& c) { c.MaxWidth = 4096, c.MaxHeight = 2304; })},
      {R"({"t":"cfg","w":800,"h":600,"fps":24,"br":900000})",
       with([](auto& c) { c.MaxWidth = 800, c.MaxHeight = 600, c.FPS = 24, c.Bitrate = 900000; })},
      {R"({"t":"cfg","fps":0,"br":-1,"w":0,"h":-3,"d":-1})", base},
      {R"({"t":"cfg","fps":-5})", base},
      {R"({"t":"cfg","d":0})", with([](auto& c) { c.Display = 0; })},
      {R"({"t":"cfg"})", base},
      {R"({"t":"cfg","cursor":false})", with([](auto& c) { c.HideCursor = true; })},
      {R"({"t":"cfg","pc":true})", with([](auto& c) { c.PhoneCursor = true; })},
      {R"({"t":"cfg","cursor":true,"pc":false,"codec":"h265"})", base},
  };
  for (const auto& c : cases) {
    auto v = ParseCaptureConfig(c.msg);
    ASSERT_TRUE(v) << c.msg;
    // A fresh copy for each row, so one message's changes can't carry into the next.
    CaptureConfig got = base;
    Apply(got, *v);
    EXPECT_EQ(got, c.want) << c.msg;
  }
  // The table can't show this: there HideCursor is already false, so a "pc" that wrongly reset it
  // would go unseen. Starting from true exposes it.
  CaptureConfig hidden = base;
  hidden.HideCursor = true;
  Apply(hidden, *ParseCaptureConfig(R"({"t":"cfg","pc":true})"));
  EXPECT_TRUE(hidden.HideCursor) << "pc alone keeps HideCursor";
}

TEST(Decode, AWrongMemberDropsTheWholeMessage) {
  struct tc {
    const char* msg;
    bool ok;
  };
  // One bad member costs the whole message, even when that kind of message makes no use of it, as
  // with "width" on a clear. A fraction is refused for an integer member, and 1 is refused for a
  // Boolean. A null counts as absent, and unknown members are skipped whatever they hold.
  const tc cases[] = {
      {R"({"t":"md","b":1})", true},
      {R"({"t":"md","b":1.5})", false},
      {R"({"t":"draw","op":"clear","width":2.5})", false},
      {R"({"t":"cfg","fps":"30"})", false},
      {R"({"t":"cfg","pc":1})", false},
      {R"({"t":7})", false},
      {R"({"t":"mm","x":"0.5"})", false},
      {R"({"t":"draw","pts":[[0.1,"a"]]})", false},
      {R"({"t":"mm","x":null,"extra":{"a":[1]}})", true},
      {R"([1,2])", false},
      {R"("mm")", false},
      {R"({"t":"mm")", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeClientMessage(c.msg).has_value(), c.ok) << c.msg;

  auto m = DecodeClientMessage(R"({"T":"cfg","FPS":0,"Cursor":false})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->t, "cfg") << "member names match without regard to case";
  EXPECT_EQ(m->fps, 0) << "0 is present, not absent";
  EXPECT_EQ(m->cursor, false);
  EXPECT_FALSE(m->br);
  EXPECT_FALSE(m->pc);
}

TEST(Parsers, EachTakesOnlyItsOwnKind) {
  // "fps" is well formed here, so the refusal can come only from the kind.
  EXPECT_FALSE(ParseCaptureConfig(R"({"t":"res","fps":3})"));
  EXPECT_FALSE(ParsePing(R"({"t":"pong","ts":1})"));
  EXPECT_EQ(ParsePing(R"({"t":"ping","ts":12.5})"), 12.5);
  EXPECT_EQ(ParseResolution(R"({"t":"res"})"), 0.0);
  EXPECT_EQ(ParseResolution(R"({"t":"res","a":1.6})"), 1.6);
  EXPECT_EQ(ParseClip(R"({"t":"clip"})"), "") << "an empty text is still a clip";
  EXPECT_FALSE(ParseClip(R"({"t":"clip","s":3})"));

  // An absent pattern and an empty one both fall back to "black", so the backend receives a usable
  // name either way.
  for (const char* msg : {R"({"t":"priv","on":true})", R"({"t":"priv","on":true,"p":""})"}) {
    auto p = ParsePrivacy(msg);
    ASSERT_TRUE(p) << msg;
    EXPECT_TRUE(p->on);
    EXPECT_EQ(p->opt.Pattern, "black") << msg;
  }
  auto p = ParsePrivacy(R"({"t":"priv","p":"lock","tip":"back soon"})");
  ASSERT_TRUE(p);
  // "on" is absent from this message, which reads as false and not as a failed parse.
  EXPECT_FALSE(p->on);
  EXPECT_EQ(p->opt, (PrivacyOptions{"lock", "back soon"}));
}

TEST(Parsers, DrawClampsPointsAndSkipsShortOnes) {
  // Coordinates are fractions of the screen, so 1.7 is pulled to 1 and -0.2 to 0; the point itself
  // is kept.
  auto d = ParseDraw(R"({"t":"draw","op":"stroke","pts":[[1.7,-0.2]],"color":"#ff0000","width":3})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->op, "stroke");
  EXPECT_EQ(d->stroke.Pts, (std::vector<std::pair<double, double>>{{1, 0}}));
  EXPECT_EQ(d->stroke.Color, "#ff0000");
  EXPECT_EQ(d->stroke.Width, 3);

  // Entries with fewer than two numbers are dropped one by one, and a null entry counts as an
  // empty one, so a single usable point still makes a stroke.
  d = ParseDraw(R"({"t":"draw","op":"stroke","pts":[[0.5],[],[0.25,0.75,9],null]})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->stroke.Pts, (std::vector<std::pair<double, double>>{{0.25, 0.75}})) << "extra numbers are ignored";

  EXPECT_FALSE(ParseDraw(R"({"t":"draw","op":"stroke","pts":[[0.5],[0.1]]})")) << "no point left";
  EXPECT_FALSE(ParseDraw(R"({"t":"draw","op":"erase"})"));
  // A clear needs no points, so the short one that would sink a stroke does no harm here.
  auto clear = ParseDraw(R"({"t":"draw","op":"clear","pts":[[0.5]]})");
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->op, "clear");
}

TEST(Hello, ListsAreNeverNullAndFlagsKeepTheirOrder) {
  // With nothing to report the hello still carries "screens", "codecs" and each flag, while the
  // empty "warn" is left out altogether.
  EXPECT_EQ(EncodeHelloWith("linux", {}, "unsupported", "", {}, {}),
            R"({"t":"hello","v":2,"os":"linux","screens":[],"caps":{"codecs":[],"keyframe":false,"bitrate":false,)"
            R"("cursor":false,"multiscreen":false,"input":false,"audio":false,"clipboard":false,"lock":false,)"
            R"("annotate":false,"relmove":false,"pcursor":false,"autokb":false,"privacy":false,"resolution":false},)"
            R"("err":"unsupported"})");
  // Positional initialisation in declaration order, one value per member of HelloCaps. A list
  // shorter than the struct leaves the trailing flags false, so it has to grow with the struct.
  HelloCaps all{true, true, true, true, true, true, true, true, true, true, true, true, true, true};
  // A false "primary" is omitted, as the second screen shows, unlike the false capability flags,
  // which are written out.
  EXPECT_EQ(EncodeHelloWith("linux", {{0, 1920, 1080, true}, {1, 800, 600, false}}, "", "dim", {"h264", "h265"}, all),
            R"({"t":"hello","v":2,"os":"linux","screens":[{"i":0,"w":1920,"h":1080,"primary":true},{"i":1,"w":800,"h":600}],)"
            R"("caps":{"codecs":["h264","h265"],"keyframe":true,"bitrate":true,"cursor":true,"multiscreen":true,)"
            R"("input":true,"audio":true,"clipboard":true,"lock":true,"annotate":true,"relmove":true,"pcursor":true,)"
            R"("autokb":true,"privacy":true,"resolution":true},"warn":"dim"})");
}

TEST(Frames, StatsAndRepliesOmitWhatIsEmpty) {
  // Zero is a real reading for fps, kbps and loss, so they stay; the empty path, false audio and
  // zero size disappear.
  EXPECT_EQ(EncodeStats({0, 0, 0, "", "h264", false, 0, 0}), R"({"t":"stats","fps":0,"kbps":0,"loss":0,"codec":"h264"})");
  EXPECT_EQ(EncodeStats({30, 2400, 0.125, "relay", "h265", true, 1280, 800}),
            R"({"t":"stats","fps":30,"kbps":2400,"loss":0.125,"path":"relay","codec":"h265","audio":true,"w":1280,"h":800})");
  EXPECT_EQ(EncodePong(12.5), R"({"t":"pong","ts":12.5})");
  EXPECT_EQ(EncodeErr("unsupported", "no matching display mode"),
            R"({"t":"err","code":"unsupported","msg":"no matching display mode"})");
  // Negative coordinates pass through unclamped, unlike the points of a stroke.
  EXPECT_EQ(EncodePointer(-1, -1), R"({"t":"mp","x":-1,"y":-1})");
}

// Reads a PNG back into RGBA rows.
std::optional<std::string> decodePNG(const std::string& png, int& w, int& h) {
  // libpng's simplified API wants the struct zeroed and its version set before the first call.
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return std::nullopt;
  // Set between the two read calls: the header is known by now, and this choice makes libpng
  // convert to 4 bytes per pixel. PNG_IMAGE_SIZE below depends on it, so the order matters.
  img.format = PNG_FORMAT_RGBA;
  std::string out(PNG_IMAGE_SIZE(img), '\0');
  // A row stride of 0 means tightly packed rows, which lets the result be compared with a plain
  // byte string. libpng releases its own read state in this call, on failure too.
  if (!png_image_finish_read(&img, nullptr, out.data(), 0, nullptr)) return std::nullopt;
  w = static_cast<int>(img.width), h = static_cast<int>(img.height);
  return out;
}

TEST(Cursor, ShapeIsSentAsAnRGBAPNG) {
  CursorShape c{2, 1, 1, 0, 2, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)};
  std::string j = EncodeCursorShape(c);
  const std::string head = R"({"t":"cur","w":2,"h":1,"hx":1,"hy":0,"s":2,"png":")";
  ASSERT_EQ(j.substr(0, head.size()), head);
  // Cuts off the head and the closing quote and brace, two characters, leaving just the Base64
  // text.
  std::string b64 = j.substr(head.size(), j.size() - head.size() - 2);
  EXPECT_EQ(j.substr(j.size() - 2), "\"}");
  EXPECT_EQ(b64.size() % 4, 0u) << "padded";
  auto png = base::base64_decode(b64);
  ASSERT_TRUE(png);
  int w = 0, h = 0;
  auto rgba = decodePNG(*png, w, h);
  ASSERT_TRUE(rgba);
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 1);
  // Pixel one goes in as B=1, G=2, R=3, A=4 and comes back as 3, 2, 1, 4: green and alpha keep
  // both place and value.
  EXPECT_EQ(*rgba, std::string("\x03\x02\x01\x04\x07\x06\x05\x08", 8)) << "blue and red swapped";
}

TEST(Cursor, ShapeWithoutPixelsWritesNoImage) {
  EXPECT_EQ(EncodeCursorShape({0, 0, 3, 4, 2, ""}), R"({"t":"cur","w":0,"h":0,"hx":3,"hy":4,"s":2})");
  // A 4×4 image needs 64 bytes and gets 63. The size is then sent as 0×0 rather than 4×4, but the
  // hot spot is kept.
  EXPECT_EQ(EncodeCursorShape({4, 4, 1, 1, 0, std::string(63, 'x')}), R"({"t":"cur","w":0,"h":0,"hx":1,"hy":1})")
      << "fewer bytes than W×H×4, and a zero scale is left out";
}

TEST(Cursor, SeqHashesSizeHotSpotAndPixelsButNotScale) {
  // Even an empty shape feeds four zero bytes, for the size and hot spot, into the hash. The fixed
  // values here catch a change in byte order or in what is hashed.
  EXPECT_EQ(Seq({0, 0, 0, 0, 1, ""}), 5558979605539197941ull);
  CursorShape c{2, 1, 0, 0, 1, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)};
  EXPECT_EQ(Seq(c), 14266371169154687924ull);
  CursorShape scaled = c;
  scaled.Scale = 2;
  EXPECT_EQ(Seq(scaled), Seq(c));
  CursorShape moved = c;
  moved.HotX = 1;
  EXPECT_NE(Seq(moved), Seq(c));
  CursorShape wide = c;
  // 258 is 0x102, whose low byte is 2, the same as the original width.
  wide.W = 258;  // only the low byte counts
  EXPECT_EQ(Seq(wide), Seq(c));
}

TEST(StartErrors, KindsAndText) {
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((StartError{"permission", 4}.Text()), "desktop: capture failed to start (permission, rc=4)");
  // What the capturer said failed follows the code, and the kind stays the code's.
  base::Error told = StartError{"capture", 7, "GStreamer has no element pipewiresrc"}.error();
  EXPECT_EQ(told.message(), "desktop: capture failed to start (capture, rc=7): GStreamer has no element pipewiresrc");
  EXPECT_EQ(ErrorKind(&told), "capture");
  base::Error busy = StartError{"busy", 0}.error();
  base::Error perm = StartError{"permission", 5}.error();
  base::Error cap = StartError{"capture", 7}.error();
  base::Error unsupported = UnsupportedError();
  // Carries no identity, only the same words as the unsupported error, and is still recognised by
  // them. The "boom" error below matches nothing and falls back to "capture".
  base::Error plain("desktop: not supported on this platform yet");
  base::Error other("boom");
  struct tc {
    const base::Error* err;
    const char* kind;
  };
  // Adding context must not hide the kind: the wrapped error still reports "permission".
  base::Error wrapped = perm.wrap("restart");
  const tc cases[] = {{nullptr, ""},          {&busy, "busy"},        {&perm, "permission"},
                      {&cap, "capture"},      {&unsupported, "unsupported"}, {&plain, "unsupported"},
                      {&other, "capture"},    {&wrapped, "permission"}};
  for (const auto& c : cases) EXPECT_EQ(ErrorKind(c.err), c.kind) << (c.err ? c.err->message() : "none");
  EXPECT_EQ(ErrorKind(base::Status()), "");
}

TEST(DispatchInput, PlainMessagesReachTheInjector) {
  struct tc {
    const char* msg;
    std::vector<std::string> events;
  };
  // Positions are passed on unclamped, a missing button means 0, and scroll amounts are cut toward
  // zero (3.7 to 3, -2.9 to -2). Relative moves are multiplied by relGain: (3, 4) has length 5 and
  // gain 2.5, giving (7.5, 10), while (60, 80) has length 100 and the top gain 6, giving (360,
  // 480). Unknown keys, unknown kinds and undecodable messages produce no event.
  const tc cases[] = {
      {R"({"t":"mm","x":0.25,"y":1.5})", {"move 0.25 1.5"}},
      {R"({"t":"md","b":1})", {"button 1 down"}},
      {R"({"t":"mu"})", {"button 0 up"}},
      {R"({"t":"md","b":1.5})", {}},
      {R"({"t":"sc","x":3.7,"y":-2.9})", {"scroll 3 -2"}},
      {R"({"t":"kd","c":"KeyA"})", {"key KeyA down"}},
      {R"({"t":"ku","c":"F13"})", {}},
      {R"({"t":"kd","c":"NumpadEnter"})", {}},
      {R"({"t":"tx","s":"héllo"})", {"text héllo"}},
      {R"({"t":"mr","dx":3,"dy":4})", {"rel 7.5 10"}},
      {R"({"t":"mr","dx":60,"dy":80})", {"rel 360 480"}},
      {R"({"t":"mmm","x":1})", {}},
      {R"({"t":"zz"})", {}},
      {R"({"x":1})", {}},
  };
  for (const auto& c : cases) {
    // A new injector per row, since its event list accumulates.
    test::FakeInjector inj;
    DispatchInput(inj, c.msg);
    EXPECT_EQ(inj.Events(), c.events) << c.msg;
  }

  // An injector without relative moves ignores "mr".
  struct plain : Injector {
    // Each input method counts, so a relative move turned into some other kind of event would show
    // up too.
    void MouseMove(double, double) override { ++calls; }
    void MouseButton(int64_t, bool) override { ++calls; }
    void Scroll(int64_t, int64_t) override { ++calls; }
    void Key(const std::string&, bool) override { ++calls; }
    void Text(const std::string&) override { ++calls; }
    void Close() override {}
    int calls = 0;
  } p;
  DispatchInput(p, R"({"t":"mr","dx":3,"dy":4})");
  EXPECT_EQ(p.calls, 0);
}

TEST(DispatchInput, RelativeGainGrowsWithLengthUpToSix) {
  struct tc {
    double dx, dy, gain;
  };
  // Between the two limits the rows fit 2.5 + 0.15 × (length − 10): length 20 gives 4 and length
  // 30 gives 5.5. Length 50 would give 8.5 and is held at 6.
  const tc cases[] = {{0, 0, 2.5}, {3, 4, 2.5}, {6, 8, 2.5}, {0, 20, 4}, {0, 30, 5.5}, {30, 40, 6}, {60, 80, 6}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(relGain(c.dx, c.dy), c.gain) << c.dx << "," << c.dy;
}

TEST(Keys, TableHoldsTheEightyTwoNamesWithLinuxCodes) {
  const auto& t = KeyTable();
  EXPECT_EQ(t.size(), 82u);
  std::set<std::string_view> names;
  std::set<int> codes;
  // Sets drop duplicates, so sizes equal to the table's prove that names and codes are each
  // unique, which an injector building a reverse map from code to name can rely on.
  for (const auto& [n, c] : t) names.insert(n), codes.insert(c);
  EXPECT_EQ(names.size(), 82u);
  EXPECT_EQ(codes.size(), 82u) << "no two names share a key";
  struct tc {
    const char* name;
    int code;
  };
  // The codes don't follow the names arithmetically: F1 is 59 and F10 is 68, but F12 is 88, and
  // Digit0 comes after the other digits at 11. Hence a table and not a formula.
  const tc rows[] = {{"KeyA", 30},       {"KeyB", 48},     {"Digit1", 2},     {"Digit0", 11},   {"Enter", 28},
                     {"Backspace", 14},  {"Delete", 111},  {"Backquote", 41}, {"MetaLeft", 125}, {"MetaRight", 126},
                     {"AltLeft", 56},    {"AltRight", 100}, {"ControlLeft", 29}, {"ShiftLeft", 42}, {"CapsLock", 58},
                     {"F1", 59},         {"F3", 61},       {"F10", 68},       {"F12", 88},      {"ArrowLeft", 105},
                     {"ArrowUp", 103}};
  for (const auto& r : rows) EXPECT_EQ(KeyCode(r.name), r.code) << r.name;
  // Key names are matched with regard to case, unlike the member names of a message, so "keya" is
  // unknown.
  for (const char* unknown : {"F13", "NumpadEnter", "keya", ""}) EXPECT_FALSE(KeyCode(unknown)) << unknown;
  EXPECT_EQ(*KeyCode("KeyA") + kXKeycodeOffset, 38) << "the X keycode of A";
}

}  // namespace
}  // namespace zvt::desktop
