/*
 * Translates between the JSON text on a client's input channel and the backend's structs, and
 * passes pointer, key and text messages on to an Injector. Incoming text goes through
 * DecodeClientMessage, which fills one record by a table of member readers; the Parse functions
 * then check the type and apply defaults and bounds. Outgoing messages are written member by
 * member, so the order of the calls is the order on the wire. Nothing changes between calls except
 * that the lookup tables are built on first use and then kept.
 */
#include "server/desktop/messages.hpp"

#include <linux/input-event-codes.h>
#include <png.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <csetjmp>
#include <unordered_map>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "server/desktop/components.hpp"

namespace zvt::desktop {

// Merges only what the client sent: an absent or out-of-range member leaves the old value in
// place. Sizes are also capped here, while rate and bitrate have no upper bound in this function.
void Apply(CaptureConfig& cfg, const ConfigValues& v) {
  if (v.fps && *v.fps > 0) cfg.FPS = *v.fps;
  if (v.br && *v.br > 0) cfg.Bitrate = *v.br;
  if (v.w && *v.w > 0) cfg.MaxWidth = std::min(*v.w, kMaxCaptureWidth);
  if (v.h && *v.h > 0) cfg.MaxHeight = std::min(*v.h, kMaxCaptureHeight);
  // Zero is valid here, unlike for the members above, because displays are counted from 0.
  if (v.d && *v.d >= 0) cfg.Display = *v.d;
  if (v.pc) cfg.PhoneCursor = *v.pc;
  if (v.cursor) cfg.HideCursor = !*v.cursor;
}

// Kind "capture" with code 7 and no detail gives "desktop: capture failed to start (capture,
// rc=7)". A detail is added after a colon.
std::string StartError::Text() const {
  return fmt::format("desktop: capture failed to start ({}, rc={}){}{}", Kind, Code, Detail.empty() ? "" : ": ", Detail);
}

// Turns Kind into an error id that ErrorKind can map back. A kind other than "busy" or
// "permission" becomes ErrCaptureFailed.
base::Error StartError::error() const {
  const base::ErrorId* id = &ErrCaptureFailed;
  if (Kind == "busy") id = &ErrCaptureBusy;
  else if (Kind == "permission") id = &ErrCapturePermission;
  return base::Error(*id, Text());
}

base::Error UnsupportedError() { return base::Error(ErrUnsupported, kUnsupportedText); }

// No error gives an empty string, and an unknown error counts as "capture".
std::string ErrorKind(const base::Error* err) {
  if (!err) return "";
  if (err->is(ErrCaptureBusy)) return "busy";
  if (err->is(ErrCapturePermission)) return "permission";
  if (err->is(ErrCaptureFailed)) return "capture";
  // The text is compared too, so an error that carries the unsupported message under another id is
  // still recognised.
  if (err->is(ErrUnsupported) || err->message() == kUnsupportedText) return "unsupported";
  return "capture";
}

// Each capability is written even when false, so the client need not guess. In contrast,
// "primary", "err" and "warn" appear only when they say something.
std::string EncodeHelloWith(std::string_view os, const std::vector<ScreenInfo>& screens, std::string_view err,
                            std::string_view warn, const std::vector<std::string>& codecs, const HelloCaps& c) {
  std::string out;
  base::JsonWriter w(out);
  w.begin_object();
  w.field("t", "hello");
  w.field("v", 2);
  w.field("os", os);
  w.key("screens");
  w.begin_array();
  for (const auto& s : screens) {
    w.begin_object();
    w.field("i", s.Index);
    w.field("w", s.Width);
    w.field("h", s.Height);
    if (s.Primary) w.field("primary", true);
    w.end_object();
  }
  w.end_array();
  w.key("caps");
  w.begin_object();
  w.key("codecs");
  w.begin_array();
  for (const auto& name : codecs) w.string(name);
  w.end_array();
  w.field("keyframe", c.Keyframe);
  w.field("bitrate", c.Bitrate);
  w.field("cursor", c.Cursor);
  w.field("multiscreen", c.MultiScreen);
  w.field("input", c.Input);
  w.field("audio", c.Audio);
  w.field("clipboard", c.Clipboard);
  w.field("lock", c.Lock);
  w.field("annotate", c.Annotate);
  w.field("relmove", c.RelMove);
  w.field("pcursor", c.PhoneCursor);
  w.field("autokb", c.AutoKeyboard);
  w.field("privacy", c.Privacy);
  w.field("resolution", c.Resolution);
  w.end_object();
  if (!err.empty()) w.field("err", err);
  if (!warn.empty()) w.field("warn", warn);
  w.end_object();
  return out;
}

// Empty or zero optional members are left out. Without a capture, a message can be as short as
// {"t":"stats","fps":0,"kbps":0,"loss":0,"codec":"h264"}.
std::string EncodeStats(const Stats& s) {
  std::string out;
  base::JsonWriter w(out);
  w.begin_object();
  w.field("t", "stats");
  w.field("fps", s.FPS);
  w.field("kbps", s.Kbps);
  w.field("loss", s.Loss);
  if (!s.Path.empty()) w.field("path", s.Path);
  if (!s.Codec.empty()) w.field("codec", s.Codec);
  if (s.Audio) w.field("audio", true);
  if (s.W != 0) w.field("w", s.W);
  if (s.H != 0) w.field("h", s.H);
  w.end_object();
  return out;
}

// A 64-bit FNV-1a hash over size, hotspot and pixels, so images can be compared without keeping
// their bytes. The order of the mix calls is part of the result, and the unsigned product wraps by
// design.
uint64_t Seq(const CursorShape& c) {
  uint64_t h = 14695981039346656037ull;
  auto mix = [&h](uint8_t b) {
    h ^= b;
    h *= 1099511628211ull;
  };
  mix(static_cast<uint8_t>(c.W));
  mix(static_cast<uint8_t>(c.H));
  mix(static_cast<uint8_t>(c.HotX));
  mix(static_cast<uint8_t>(c.HotY));
  for (char b : c.BGRA) mix(static_cast<uint8_t>(b));
  return h;
}

namespace {

// libpng delivers the file in pieces; each is appended to the string that png_set_write_fn
// registered.
void appendPNG(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}

// libpng reports a failure by a long jump back into this frame, which therefore holds no
// object with a destructor.
bool writeRGBA(png_structp png, png_infop info, std::string* out, const std::string* rgba, int w, int h) {
  // Zero on the direct call. After a libpng error control returns here with another value, and the
  // caller still owns the strings and the png structs, so its normal cleanup runs.
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_set_write_fn(png, out, appendPNG, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // The row offset is computed in size_t, as y is widened before the multiplication; a product of
  // ints could overflow on a large image.
  for (int y = 0; y < h; ++y)
    png_write_row(png, reinterpret_cast<png_const_bytep>(rgba->data() + static_cast<size_t>(y) * w * 4));
  png_write_end(png, nullptr);
  return true;
}

// Relies on the checks in EncodeCursorShape: both sides at least 1 and enough bytes for W * H
// pixels. Extra bytes at the end are cut off.
std::optional<std::string> encodePNG(const CursorShape& c) {
  size_t n = static_cast<size_t>(c.W) * static_cast<size_t>(c.H) * 4;
  std::string rgba = c.BGRA.substr(0, n);
  // Swapping the first and third byte of a pixel turns B,G,R,A into R,G,B,A; green and alpha stay
  // in place.
  for (size_t i = 0; i + 3 < n; i += 4) std::swap(rgba[i], rgba[i + 2]);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  std::string out;
  bool ok = info && writeRGBA(png, info, &out, &rgba, c.W, c.H);
  // Runs after success and failure alike, and also when the info struct could not be made.
  png_destroy_write_struct(&png, info ? &info : nullptr);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

// An image that is empty, too short or fails to encode is sent as w 0 and h 0 without a "png"
// member. The hotspot is sent either way.
std::string EncodeCursorShape(const CursorShape& c) {
  std::optional<std::string> png;
  if (c.W >= 1 && c.H >= 1 &&
      c.BGRA.size() >= static_cast<size_t>(c.W) * static_cast<size_t>(c.H) * 4)
    png = encodePNG(c);
  std::string out;
  base::JsonWriter w(out);
  w.begin_object();
  w.field("t", "cur");
  w.field("w", png ? c.W : 0);
  w.field("h", png ? c.H : 0);
  w.field("hx", c.HotX);
  w.field("hy", c.HotY);
  if (c.Scale != 0) w.field("s", c.Scale);
  if (png) w.field("png", base::base64_encode(*png));
  w.end_object();
  return out;
}

namespace {

// Members as the client record reads them: a JSON null leaves a member absent, a value of
// another kind fails the whole message.
bool readText(const boost::json::value& v, std::string& out) {
  // True without touching out: null means absent, not wrong.
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = std::string(v.as_string());
  return true;
}
// The parser keeps 1 and 1.0 as different kinds, so integers have to be accepted here as well.
bool readNumber(const boost::json::value& v, std::optional<double>& out) {
  if (v.is_null()) return true;
  if (v.is_double()) out = v.as_double();
  else if (v.is_int64()) out = static_cast<double>(v.as_int64());
  else if (v.is_uint64()) out = static_cast<double>(v.as_uint64());
  else return false;
  return true;
}
// A double fails even when it is whole, so "fps":30.0 rejects the message. An unsigned value is
// taken only up to INT64_MAX, so the cast cannot wrap.
bool readInt(const boost::json::value& v, std::optional<int64_t>& out) {
  if (v.is_null()) return true;
  if (v.is_int64()) out = v.as_int64();
  else if (v.is_uint64() && v.as_uint64() <= static_cast<uint64_t>(INT64_MAX)) out = static_cast<int64_t>(v.as_uint64());
  else return false;
  return true;
}
bool readBool(const boost::json::value& v, std::optional<bool>& out) {
  if (v.is_null()) return true;
  if (!v.is_bool()) return false;
  out = v.as_bool();
  return true;
}
// A null point becomes an empty one and a null coordinate becomes 0. Points with too few
// coordinates are kept here and skipped later by ParseDraw.
bool readPoints(const boost::json::value& v, std::vector<std::vector<double>>& out) {
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  // "pts" and "PTS" are two members of one object but land in the same field; the later one
  // replaces the points instead of adding to them.
  out.clear();
  for (const auto& e : v.as_array()) {
    std::vector<double> pt;
    if (!e.is_null()) {
      if (!e.is_array()) return false;
      for (const auto& n : e.as_array()) {
        std::optional<double> d;
        if (!readNumber(n, d)) return false;
        pt.push_back(d.value_or(0));
      }
    }
    out.push_back(std::move(pt));
  }
  return true;
}

using reader = bool (*)(const boost::json::value&, ClientMessage&);
// Makes a table entry from one word, used both as the JSON name and as the field of ClientMessage.
// It must be lower case, because names are lowered before the lookup.
#define TEXT(k) {#k, [](const boost::json::value& v, ClientMessage& m) { return readText(v, m.k); }}
#define NUM(k) {#k, [](const boost::json::value& v, ClientMessage& m) { return readNumber(v, m.k); }}
#define INT(k) {#k, [](const boost::json::value& v, ClientMessage& m) { return readInt(v, m.k); }}
#define BOOL(k) {#k, [](const boost::json::value& v, ClientMessage& m) { return readBool(v, m.k); }}
// Built on the first call and never freed, so it stays usable while the program shuts down.
const std::unordered_map<std::string, reader>& members() {
  static const auto* m = new std::unordered_map<std::string, reader>{
      TEXT(t),   TEXT(c),   TEXT(s),   TEXT(p),   TEXT(tip), TEXT(codec), TEXT(op),  TEXT(color), NUM(x),
      NUM(y),    NUM(dx),   NUM(dy),   NUM(ts),   NUM(a),    INT(b),      INT(fps),  INT(br),     INT(w),
      INT(h),    INT(d),    INT(width), BOOL(on), BOOL(cursor), BOOL(pc),
      {"pts", [](const boost::json::value& v, ClientMessage& m) { return readPoints(v, m.pts); }},
  };
  return *m;
}
#undef TEXT
#undef NUM
#undef INT
#undef BOOL

}  // namespace

// Gives nothing for broken JSON, for a value that is not an object, or for a known member of the
// wrong kind: {"t":"mm","x":"a"} is refused as a whole. Members that are absent stay unset, so
// each caller picks its own default.
std::optional<ClientMessage> DecodeClientMessage(std::string_view msg) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(msg, ec);
  if (ec || !v.is_object()) return std::nullopt;
  ClientMessage m;
  const auto& table = members();
  for (const auto& kv : v.as_object()) {
    // Member names match without regard to case, as the clients' decoders do.
    auto it = table.find(base::ascii_lower(kv.key()));
    // Unknown members are skipped, so a client may send more than this table knows.
    if (it == table.end()) continue;
    if (!it->second(kv.value(), m)) return std::nullopt;
  }
  return m;
}

// An unreadable message and one without "t" both give an empty string.
std::string MessageType(std::string_view msg) {
  auto m = DecodeClientMessage(msg);
  return m ? m->t : "";
}

namespace {
// Only member names ignore case; the value of "t" must match exactly.
std::optional<ClientMessage> decodeKind(std::string_view msg, std::string_view t) {
  auto m = DecodeClientMessage(msg);
  if (!m || m->t != t) return std::nullopt;
  return m;
}
}  // namespace

std::optional<ConfigValues> ParseCaptureConfig(std::string_view msg) {
  auto m = decodeKind(msg, "cfg");
  if (!m) return std::nullopt;
  // Filled by position, so this order must follow the fields of ConfigValues. Bounds are left to
  // Apply.
  return ConfigValues{m->fps, m->br, m->w, m->h, m->d, m->cursor, m->pc};
}

// A "clear" ignores the other members. A stroke gives nothing if no usable point is left, so
// callers can count on at least one.
std::optional<Draw> ParseDraw(std::string_view msg) {
  auto m = decodeKind(msg, "draw");
  if (!m) return std::nullopt;
  if (m->op == "clear") return Draw{"clear", {}};
  if (m->op != "stroke") return std::nullopt;
  Draw d{"stroke", {{}, m->color, m->width.value_or(0)}};
  for (const auto& p : m->pts) {
    // A point needs x and y; further coordinates are ignored.
    if (p.size() < 2) continue;
    d.stroke.Pts.emplace_back(std::clamp(p[0], 0.0, 1.0), std::clamp(p[1], 0.0, 1.0));
  }
  if (d.stroke.Pts.empty()) return std::nullopt;
  return d;
}

std::optional<Privacy> ParsePrivacy(std::string_view msg) {
  auto m = decodeKind(msg, "priv");
  if (!m) return std::nullopt;
  // A missing "on" means taking the cover off, and a missing or empty "p" means "black".
  return Privacy{m->on.value_or(false), {m->p.empty() ? "black" : m->p, m->tip}};
}

std::optional<double> ParseResolution(std::string_view msg) {
  auto m = decodeKind(msg, "res");
  if (!m) return std::nullopt;
  // A missing "a" becomes 0, which is the request to restore the resolution.
  return m->a.value_or(0);
}

std::optional<double> ParsePing(std::string_view msg) {
  auto m = decodeKind(msg, "ping");
  if (!m) return std::nullopt;
  return m->ts.value_or(0);
}

std::optional<std::string> ParseClip(std::string_view msg) {
  auto m = decodeKind(msg, "clip");
  if (!m) return std::nullopt;
  // A message without "s" gives an empty text, not nullopt, so the caller can tell it from a
  // message of another type.
  return m->s;
}

namespace {
// Opens and closes the JSON object around fill, which must write whole members only.
template <class F>
std::string object(F&& fill) {
  std::string out;
  base::JsonWriter w(out);
  w.begin_object();
  fill(w);
  w.end_object();
  return out;
}
}  // namespace

std::string EncodePong(double ts) {
  return object([&](base::JsonWriter& w) {
    w.field("t", "pong");
    w.field("ts", ts);
  });
}
std::string EncodeErr(std::string_view code, std::string_view msg) {
  return object([&](base::JsonWriter& w) {
    w.field("t", "err");
    w.field("code", code);
    w.field("msg", msg);
  });
}
std::string EncodeClip(std::string_view text) {
  return object([&](base::JsonWriter& w) {
    w.field("t", "clip");
    w.field("s", text);
  });
}
std::string EncodeKeyboard(bool on) {
  return object([&](base::JsonWriter& w) {
    w.field("t", "kb");
    w.field("on", on);
  });
}
// Takes fractions of the screen, or -1,-1 for a pointer that is not on it.
std::string EncodePointer(double x, double y) {
  return object([&](base::JsonWriter& w) {
    w.field("t", "mp");
    w.field("x", x);
    w.field("y", y);
  });
}

double relGain(double dx, double dy) {
  double h = std::hypot(dx, dy);
  double g = h <= 10 ? 2.5 : 2.5 + (h - 10) * 0.15;
  return std::min(g, 6.0);
}

void DispatchInput(Injector& inj, std::string_view msg) {
  auto m = DecodeClientMessage(msg);
  // The types handled below have two letters, so longer ones such as "ping" or "clip" end here.
  // Unreadable messages are dropped without an answer.
  if (!m || m->t.size() != 2) return;
  const std::string& t = m->t;
  double x = m->x.value_or(0), y = m->y.value_or(0);
  if (t == "mm") inj.MouseMove(x, y);
  else if (t == "md") inj.MouseButton(m->b.value_or(0), true);
  else if (t == "mu") inj.MouseButton(m->b.value_or(0), false);
  else if (t == "sc") inj.Scroll(base::whole_number(x), base::whole_number(y));
  else if (t == "kd") inj.Key(m->c, true);
  else if (t == "ku") inj.Key(m->c, false);
  else if (t == "tx") inj.Text(m->s);
  else if (t == "mr") {
    // Relative movement is an optional interface: with an injector that lacks it, "mr" has no
    // effect.
    if (auto* rel = dynamic_cast<RelMover*>(&inj)) {
      double dx = m->dx.value_or(0), dy = m->dy.value_or(0);
      // One gain from the combined length is used for both axes, which keeps the direction: dx 12
      // and dy 16 have length 20 and gain 4, and become 48 and 64.
      double g = relGain(dx, dy);
      rel->MouseMoveRel(dx * g, dy * g);
    }
  }
}

// Maps key names in the style of the browser's KeyboardEvent.code to Linux input event codes. The
// names describe positions on the keyboard, not the characters a layout puts there.
const std::vector<std::pair<std::string_view, int>>& KeyTable() {
  static const auto* t = new std::vector<std::pair<std::string_view, int>>{
      {"KeyA", KEY_A},
      {"KeyB", KEY_B},
      {"KeyC", KEY_C},
      {"KeyD", KEY_D},
      {"KeyE", KEY_E},
      {"KeyF", KEY_F},
      {"KeyG", KEY_G},
      {"KeyH", KEY_H},
      {"KeyI", KEY_I},
      {"KeyJ", KEY_J},
      {"KeyK", KEY_K},
      {"KeyL", KEY_L},
      {"KeyM", KEY_M},
      {"KeyN", KEY_N},
      {"KeyO", KEY_O},
      {"KeyP", KEY_P},
      {"KeyQ", KEY_Q},
      {"KeyR", KEY_R},
      {"KeyS", KEY_S},
      {"KeyT", KEY_T},
      {"KeyU", KEY_U},
      {"KeyV", KEY_V},
      {"KeyW", KEY_W},
      {"KeyX", KEY_X},
      {"KeyY", KEY_Y},
      {"KeyZ", KEY_Z},
      {"Digit0", KEY_0},
      {"Digit1", KEY_1},
      {"Digit2", KEY_2},
      {"Digit3", KEY_3},
      {"Digit4", KEY_4},
      {"Digit5", KEY_5},
      {"Digit6", KEY_6},
      {"Digit7", KEY_7},
      {"Digit8", KEY_8},
      {"Digit9", KEY_9},
      {"Equal", KEY_EQUAL},
      {"Minus", KEY_MINUS},
      {"BracketRight", KEY_RIGHTBRACE},
      {"BracketLeft", KEY_LEFTBRACE},
      {"Quote", KEY_APOSTROPHE},
      {"Semicolon", KEY_SEMICOLON},
      {"Backslash", KEY_BACKSLASH},
      {"Comma", KEY_COMMA},
      {"Slash", KEY_SLASH},
      {"Period", KEY_DOT},
      {"Backquote", KEY_GRAVE},
      {"Enter", KEY_ENTER},
      {"Tab", KEY_TAB},
      {"Space", KEY_SPACE},
      {"Backspace", KEY_BACKSPACE},
      {"Escape", KEY_ESC},
      {"Delete", KEY_DELETE},
      {"Home", KEY_HOME},
      {"End", KEY_END},
      {"PageUp", KEY_PAGEUP},
      {"PageDown", KEY_PAGEDOWN},
      {"ArrowLeft", KEY_LEFT},
      {"ArrowRight", KEY_RIGHT},
      {"ArrowDown", KEY_DOWN},
      {"ArrowUp", KEY_UP},
      {"MetaLeft", KEY_LEFTMETA},
      {"ShiftLeft", KEY_LEFTSHIFT},
      {"CapsLock", KEY_CAPSLOCK},
      {"AltLeft", KEY_LEFTALT},
      {"ControlLeft", KEY_LEFTCTRL},
      {"ShiftRight", KEY_RIGHTSHIFT},
      {"AltRight", KEY_RIGHTALT},
      {"ControlRight", KEY_RIGHTCTRL},
      {"MetaRight", KEY_RIGHTMETA},
      {"F1", KEY_F1},
      {"F2", KEY_F2},
      {"F3", KEY_F3},
      {"F4", KEY_F4},
      {"F5", KEY_F5},
      {"F6", KEY_F6},
      {"F7", KEY_F7},
      {"F8", KEY_F8},
      {"F9", KEY_F9},
      {"F10", KEY_F10},
      {"F11", KEY_F11},
      {"F12", KEY_F12},
  };
  return *t;
}

// Looks names up with exact case and gives nothing for an unknown one. The map is built once from
// KeyTable(), and its keys may be views because they point at string literals.
std::optional<int> KeyCode(std::string_view name) {
  static const auto* m = [] {
    auto* r = new std::unordered_map<std::string_view, int>();
    // emplace keeps the first entry if a name were listed twice.
    for (const auto& [k, v] : KeyTable()) r->emplace(k, v);
    return r;
  }();
  auto it = m->find(name);
  if (it == m->end()) return std::nullopt;
  return it->second;
}

}  // namespace zvt::desktop
