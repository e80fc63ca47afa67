// The vocabulary of the remote-desktop "input" data channel: the capture settings and the
// rules that change them, the capture start error, the frames the server sends, the parsers
// of client messages and the key table. Pure data handling; the state lives in the backend.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace zvt::desktop {

class Injector;

// The settings of one capture, copied by value.
struct CaptureConfig {
  int64_t FPS = 60;
  int64_t Bitrate = 12'000'000;  // bits per second
  // Largest encoded size in pixels; the two limits apply only when both are > 0.
  int64_t MaxWidth = 1920;
  int64_t MaxHeight = 1200;
  int64_t Display = 0;  // index in the screen list
  bool HideCursor = false;
  std::string Codec = "h264";
  bool Audio = false;
  bool PhoneCursor = false;  // the client draws the pointer from "cur"/"mp" frames

  bool operator==(const CaptureConfig&) const = default;
};

inline const CaptureConfig kDefaultCaptureConfig{};
inline constexpr int64_t kMaxCaptureWidth = 4096;
inline constexpr int64_t kMaxCaptureHeight = 2304;

// A client's settings: each value absent or present.
struct ConfigValues {
  std::optional<int64_t> fps, br, w, h, d;
  std::optional<bool> cursor, pc;
};

// Out-of-range values are ignored, not clamped (except the two size caps).
void Apply(CaptureConfig& cfg, const ConfigValues& v);

// Identities of the three kinds of a capture that did not start.
inline constexpr base::ErrorId ErrCaptureBusy{"busy"};
inline constexpr base::ErrorId ErrCapturePermission{"permission"};
inline constexpr base::ErrorId ErrCaptureFailed{"capture"};
// The error of a build without native capture.
inline constexpr base::ErrorId ErrUnsupported{"unsupported"};
inline constexpr char kUnsupportedText[] = "desktop: not supported on this platform yet";

// A capture that did not start: its kind ("busy", "permission", "capture") and the native
// start result (0 when none).
struct StartError {
  StartError(std::string kind, int code, std::string detail = "")
      : Kind(std::move(kind)), Code(code), Detail(std::move(detail)) {}
  std::string Kind;
  int Code = 0;
  std::string Detail;  // what failed, as the capturer tells it; "" when it says nothing
  std::string Text() const;
  base::Error error() const;
};
base::Error UnsupportedError();

// "" for no error; else "busy", "permission", "capture" or "unsupported".
std::string ErrorKind(const base::Error* err);
inline std::string ErrorKind(const base::Status& st) { return st ? "" : ErrorKind(&st.error()); }

// One encoded video access unit (Annex-B).
struct Frame {
  std::string_view Data;
  std::chrono::nanoseconds Duration{0};
  bool Keyframe = false;
};

struct ScreenInfo {
  int Index = 0;
  int Width = 0, Height = 0;  // points
  bool Primary = false;
};

// The hello's capability flags, in their wire order (the codec list goes beside them).
struct HelloCaps {
  bool Keyframe = false, Bitrate = false, Cursor = false, MultiScreen = false, Input = false,
       Audio = false, Clipboard = false, Lock = false, Annotate = false, RelMove = false,
       PhoneCursor = false, AutoKeyboard = false, Privacy = false, Resolution = false;
};

// The JSON of a hello; empty lists are written as [], never null.
std::string EncodeHelloWith(std::string_view os, const std::vector<ScreenInfo>& screens, std::string_view err,
                            std::string_view warn, const std::vector<std::string>& codecs, const HelloCaps& caps);

struct Stats {
  int64_t FPS = 0, Kbps = 0;
  double Loss = 0;
  std::string Path, Codec;
  bool Audio = false;
  int64_t W = 0, H = 0;
};
std::string EncodeStats(const Stats& s);

// The pointer image: BGRA rows with premultiplied alpha, as the capturer produces them.
struct CursorShape {
  int W = 0, H = 0, HotX = 0, HotY = 0;
  double Scale = 1;  // pixels per point
  std::string BGRA;
};
// FNV-1a 64 over the low bytes of W, H, HotX, HotY, then every BGRA byte.
uint64_t Seq(const CursorShape& c);
// The "cur" frame: the image as a padded standard-Base64 PNG in RGBA order.
std::string EncodeCursorShape(const CursorShape& c);

struct Rect {
  int64_t X = 0, Y = 0, W = 0, H = 0;
  bool operator==(const Rect&) const = default;
};

struct Stroke {
  std::vector<std::pair<double, double>> Pts;  // fractions of the screen, top left origin
  std::string Color;
  int64_t Width = 0;
};
struct PrivacyOptions {
  std::string Pattern, Tip;
  bool operator==(const PrivacyOptions&) const = default;
};

// A client message; every member optional. An absent number is distinct from 0 and an
// absent Boolean from false.
struct ClientMessage {
  std::string t, c, s, p, tip, codec, op, color;
  std::optional<double> x, y, dx, dy, ts, a;
  std::optional<int64_t> b, fps, br, w, h, d, width;
  std::optional<bool> on, cursor, pc;
  std::vector<std::vector<double>> pts;
};
// Nothing for a text that is not a JSON object or has a member of the wrong type.
std::optional<ClientMessage> DecodeClientMessage(std::string_view msg);
// Only `t`: empty when the message does not decode.
std::string MessageType(std::string_view msg);

// Each parser: nothing unless the message decodes and `t` is its kind.
std::optional<ConfigValues> ParseCaptureConfig(std::string_view msg);
struct Draw {
  std::string op;  // "stroke" or "clear"
  Stroke stroke;
};
std::optional<Draw> ParseDraw(std::string_view msg);
struct Privacy {
  bool on = false;
  PrivacyOptions opt;
};
std::optional<Privacy> ParsePrivacy(std::string_view msg);
// The aspect `a` (0 when absent).
std::optional<double> ParseResolution(std::string_view msg);
// The ping's `ts` (0 when absent).
std::optional<double> ParsePing(std::string_view msg);
std::optional<std::string> ParseClip(std::string_view msg);

std::string EncodePong(double ts);
std::string EncodeErr(std::string_view code, std::string_view msg);
std::string EncodeClip(std::string_view text);
std::string EncodeKeyboard(bool on);
std::string EncodePointer(double x, double y);

// Hands plain pointer and keyboard messages to the injector.
void DispatchInput(Injector& inj, std::string_view msg);
// Gain of a relative move: 2.5 for short moves, growing with length, at most 6.
double relGain(double dx, double dy);

// The Linux input event code of a KeyboardEvent.code name (82 names); an X keycode is this
// code + kXKeycodeOffset.
std::optional<int> KeyCode(std::string_view name);
inline constexpr int kXKeycodeOffset = 8;
// Every known key name, in table order (for tests and injectors that prebuild maps).
const std::vector<std::pair<std::string_view, int>>& KeyTable();

}  // namespace zvt::desktop
