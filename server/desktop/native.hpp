// The seam between the program and its desktop module (libzvt_desktop.so), the one part that
// links the X client libraries and the video encoders. Plain functions and plain data only,
// so the module needs nothing of the program and the program maps none of those libraries
// on a headless or Wayland session. The rules both sides share are inline here.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/desktop/native_audio.hpp"

namespace zvt::desktop {

// Raised whenever NativeEntry or a type it passes changes shape.
inline constexpr int kNativeAbi = 2;
inline constexpr char kNativeFile[] = "libzvt_desktop.so";
// The same entries for a Wayland session, through the compositor's own interfaces.
inline constexpr char kNativeWaylandFile[] = "libzvt_desktop_wayland.so";
inline constexpr char kNativeEntry[] = "zvt_desktop_module";

// Start results (the Code of a StartError).
inline constexpr int kStartOK = 0;
inline constexpr int kStartEncoder = 1;    // the encoder did not open
inline constexpr int kStartNoContent = 4;  // the display did not open
inline constexpr int kStartNoDisplay = 5;  // no monitor is listed
inline constexpr int kStartGrab = 7;       // the first picture could not be read

// A further entry of each module, beside the table (so the table's ABI stays): the note of its
// last start, what that start does without or why it failed, copied into buf (cut to cap − 1
// bytes and ended with a NUL); its whole length, 0 for none.
inline constexpr char kNativeStartNote[] = "zvt_desktop_start_note";
using NativeNoteFn = size_t (*)(char* buf, size_t cap);

inline size_t CopyNote(const std::string& note, char* buf, size_t cap) {
  if (cap > 0) {
    const size_t n = note.size() < cap - 1 ? note.size() : cap - 1;
    std::memcpy(buf, note.data(), n);
    buf[n] = '\0';
  }
  return note.size();
}

// The pointer image buffer: w × h × 4 bytes at most this.
inline constexpr int kCursorBufBytes = 262'144;

struct NativeStart {
  int fps = 60;
  int64_t bitrate = 8'000'000;
  int maxWidth = 0, maxHeight = 0;
  int display = 0;
  bool showCursor = true;
  bool hevc = false;
};

struct NativeScreen {
  int x = 0, y = 0, w = 0, h = 0;
  bool primary = false;
};

// Called on the capture thread: one Annex-B access unit, or the end of a capture that
// stopped by itself (the X connection broke, the monitor went).
using NativeFrameFn = void (*)(void* ctx, const uint8_t* data, size_t len, int64_t durationNs, bool key);
using NativeEndFn = void (*)(void* ctx);

struct NativeEntry {
  int abi;
  size_t size;  // sizeof(NativeEntry) as the module was built
  // Callbacks for the captures that follow; set before Start.
  void (*setCallbacks)(NativeFrameFn frame, NativeEndFn ended, void* ctx);
  int (*startCapture)(const NativeStart* s);
  void (*stopCapture)();
  void (*forceKeyframe)();
  void (*setBitrate)(int64_t bps);
  int (*listScreens)(NativeScreen* out, int max);
  bool (*codecSupported)(int codec);  // 1 = H.265; anything else H.264
  uint32_t (*displayIDAt)(int index);
  bool (*screenRect)(int index, NativeScreen* out);
  bool (*screenPermission)();
  void (*captureSize)(int* w, int* h);
  bool (*matchResolution)(int index, double aspect, int* w, int* h);
  void (*restoreResolution)();
  bool (*cursorPos)(double* x, double* y);
  // Fills buf (kCursorBufBytes) with premultiplied BGRA rows, top row first.
  bool (*cursorImage)(uint8_t* buf, int* w, int* h, int* hotX, int* hotY);
  const NativeAudio* (*audio)();
};

// The encoded size of a w × h monitor under the client's limits: scaled to fit with both
// sides cut to even numbers; an unscaled odd side is cut to even too, since 4:2:0 encoders
// take only even sizes.
inline std::pair<int, int> CaptureSize(int w, int h, int maxW, int maxH) {
  if (maxW > 0 && maxH > 0 && (w > maxW || h > maxH) && w > 0 && h > 0) {
    const double sx = static_cast<double>(maxW) / w, sy = static_cast<double>(maxH) / h;
    const double scale = sx < sy ? sx : sy;
    w = static_cast<int>(w * scale);
    h = static_cast<int>(h * scale);
  }
  return {w & ~1, h & ~1};
}

struct ModeSize {
  int w = 0, h = 0;
};

// The mode nearest the aspect: one closer by more than 0.02 wins, and among those within
// 0.02 of each other the one with more pixels. Modes under 800×600 are never chosen.
inline std::optional<size_t> BestMode(const std::vector<ModeSize>& modes, double aspect) {
  if (aspect <= 0) return std::nullopt;
  std::optional<size_t> best;
  double bestE = 1e9;
  for (size_t i = 0; i < modes.size(); i++) {
    const auto& m = modes[i];
    if (m.w < 800 || m.h < 600) continue;
    const double e = std::abs(static_cast<double>(m.w) / m.h - aspect);
    const bool closer = e < bestE - 0.02;
    const bool larger = std::abs(e - bestE) <= 0.02 && best &&
                        static_cast<int64_t>(m.w) * m.h > static_cast<int64_t>(modes[*best].w) * modes[*best].h;
    if (closer || larger) {
      best = i;
      bestE = e;
    }
  }
  return best;
}

// Whether a pointer image of w × h pixels fits the buffer.
inline bool CursorFits(int w, int h) {
  return w > 0 && h > 0 && static_cast<int64_t>(w) * h * 4 <= kCursorBufBytes;
}

}  // namespace zvt::desktop

extern "C" const zvt::desktop::NativeEntry* zvt_desktop_module();
