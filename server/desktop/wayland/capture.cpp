// The desktop module on Wayland: the compositor's own remote-desktop session records one
// monitor into a PipeWire stream, GStreamer's pipewiresrc reads it as BGRx, and the same
// scaler and encoders as on X11 turn it into access units on a thread of its own. The
// compositor sends a picture only when the screen changed, so the newest one stays in the
// encoder's planes for key frames.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "server/desktop/native.hpp"
#include "server/desktop/native_input.hpp"
#include "server/desktop/wayland/bus.hpp"
#include "server/desktop/wayland/portal.hpp"
#include "server/desktop/x11/encoder.hpp"

namespace zvt::desktop::wayland {

namespace {

using clock = std::chrono::steady_clock;
using x11::Encoder;
using x11::OpenEncoder;
using x11::Planes;

struct module {
  std::mutex mu;  // start, stop and the callbacks
  NativeFrameFn frameFn = nullptr;
  NativeEndFn endFn = nullptr;
  void* ctx = nullptr;

  std::thread th;
  std::atomic<bool> stop{false};
  std::atomic<bool> forceKey{false};
  std::atomic<int64_t> bitrate{0};
  std::atomic<int> capW{0}, capH{0};
  std::atomic<bool> closed{false};  // the compositor closed the session
  NativeScreen mon;  // the recorded monitor, under mu
  // The last point the pointer was sent to, in root coordinates.
  std::atomic<bool> havePointer{false};
  std::atomic<double> pointerX{0}, pointerY{0};
};
module& mod() {
  static auto* m = new module();
  return *m;
}

struct sampleUnref {
  void operator()(GstSample* s) const { gst_sample_unref(s); }
};
using sample = std::unique_ptr<GstSample, sampleUnref>;

struct running {
  GstElement* pipe = nullptr;
  GstAppSink* sink = nullptr;
  std::unique_ptr<Encoder> enc;
  SwsContext* sws = nullptr;
  bool hevc = false;
  int fps = 60;
  int64_t bitrate = 0;
  int maxW = 0, maxH = 0;
  int srcW = 0, srcH = 0;  // the stream's picture
  int w = 0, h = 0;        // the encoded picture
  ~running() {
    if (sws != nullptr) sws_freeContext(sws);
    if (sink != nullptr) gst_object_unref(sink);
    if (pipe != nullptr) {
      gst_element_set_state(pipe, GST_STATE_NULL);
      gst_object_unref(pipe);
    }
  }
  // The pipeline reported an error or its end.
  bool failed() {
    GstBus* bus = gst_element_get_bus(pipe);
    GstMessage* msg = gst_bus_pop_filtered(bus, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
    gst_object_unref(bus);
    if (msg == nullptr) return false;
    gst_message_unref(msg);
    return true;
  }
  // The encoder and the scaler for a picture of sw × sh.
  bool build(int sw, int sh) {
    std::tie(w, h) = CaptureSize(sw, sh, maxW, maxH);
    if (w < 2 || h < 2) return false;
    enc = OpenEncoder(hevc, w, h, fps, bitrate);
    if (enc == nullptr) return false;
    if (sws != nullptr) sws_freeContext(sws);
    sws = sws_getContext(sw, sh, AV_PIX_FMT_BGR0, w, h, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    srcW = sw;
    srcH = sh;
    return sws != nullptr;
  }
  // A picture of the stream into the encoder's planes; a new size reopens the encoder.
  enum class took { ok, resized, failed };
  took take(GstSample* s) {
    GstCaps* caps = gst_sample_get_caps(s);
    GstVideoInfo info;
    if (caps == nullptr || !gst_video_info_from_caps(&info, caps)) return took::failed;
    GstBuffer* buf = gst_sample_get_buffer(s);
    if (buf == nullptr) return took::failed;
    const int sw = GST_VIDEO_INFO_WIDTH(&info), sh = GST_VIDEO_INFO_HEIGHT(&info);
    took out = took::ok;
    if (sw != srcW || sh != srcH) {
      if (!build(sw, sh)) return took::failed;
      out = took::resized;
    }
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &info, buf, GST_MAP_READ)) return took::failed;
    const uint8_t* src[1] = {static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0))};
    const int stride[1] = {GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0)};
    Planes p = enc->planes();
    sws_scale(sws, src, stride, 0, srcH, p.data, p.stride);
    gst_video_frame_unmap(&frame);
    return out;
  }
};

// What a capture was started with, kept to open its stream again.
struct wanted {
  size_t display = 0;
  int fps = 60;
  int64_t bitrate = 0;
  bool hevc = false;
  int maxW = 0, maxH = 0;
  bool cursor = true;
};

std::unique_ptr<running> openStream(const wanted& w, int* code, NativeScreen* mon, std::string* why);
bool sameMonitors(const std::vector<NativeScreen>& a, const std::vector<NativeScreen>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (a[i].x != b[i].x || a[i].y != b[i].y || a[i].w != b[i].w || a[i].h != b[i].h) return false;
  return true;
}

void captureLoop(module& m, std::unique_ptr<running> r, wanted w) {
  const auto period = std::chrono::nanoseconds(1'000'000'000 / r->fps);
  const int64_t durNs = period.count();
  const auto keyEvery = std::chrono::seconds(2);
  auto lastKey = clock::now() - keyEvery;
  auto lastLook = clock::now();
  bool dirty = true;  // the first picture was taken by the start
  bool ended = false;
  auto monitors = Monitors();
  int64_t currentBitrate = r->bitrate;
  std::string au;
  while (!m.stop.load()) {
    // The compositor closed the session or went away, or the stream broke. A stream whose
    // node is gone only waits, so the compositor's name is looked at once a second.
    if (clock::now() - lastLook >= std::chrono::seconds(1)) {
      lastLook = clock::now();
      if (!CompositorPresent()) m.closed = true;
    }
    if (m.closed.load() || gst_app_sink_is_eos(r->sink) || r->failed()) {
      // The compositor ends a monitor's stream when the display configuration changes (a new
      // size, a turn): that capture goes on with a new stream. Closed with the monitors as
      // they were, the user or the compositor ended the sharing, and it ends here too.
      auto now = Monitors();
      if (m.stop.load() || !CompositorPresent() || sameMonitors(now, monitors)) {
        ended = true;
        break;
      }
      r.reset();
      CloseSession();
      w.bitrate = currentBitrate;
      int code = 0;
      NativeScreen mon{};
      std::string why;
      r = openStream(w, &code, &mon, &why);
      if (r == nullptr) {
        ended = true;
        break;
      }
      monitors = Monitors();
      {
        std::lock_guard lk(m.mu);
        m.mon = mon;
      }
      m.capW = r->w;
      m.capH = r->h;
      m.forceKey = true;
      dirty = true;
      continue;
    }
    // Waits for a picture at most a tick: a change is encoded as soon as it comes.
    sample s(gst_app_sink_try_pull_sample(r->sink, static_cast<GstClockTime>(durNs)));
    if (s) {
      const auto t = r->take(s.get());
      if (t == running::took::failed) {
        ended = true;
        break;
      }
      if (t == running::took::resized) {
        m.capW = r->w;
        m.capH = r->h;
        m.forceKey = true;
      }
      dirty = true;
    }
    const int64_t br = m.bitrate.exchange(0);
    if (br > 0) {
      r->bitrate = br;
      currentBitrate = br;
      r->enc->setBitrate(br);
    }
    const bool asked = m.forceKey.exchange(false);
    const bool due = clock::now() - lastKey >= keyEvery;
    if (dirty || asked || due) {
      dirty = false;
      const auto at = clock::now();
      bool key = false;
      if (!r->enc->encode(asked || due, au, key)) {
        ended = true;
        break;
      }
      if (key) lastKey = clock::now();
      if (!au.empty()) {
        NativeFrameFn fn;
        void* ctx;
        {
          std::lock_guard lk(m.mu);
          fn = m.frameFn;
          ctx = m.ctx;
        }
        if (fn != nullptr) fn(ctx, reinterpret_cast<const uint8_t*>(au.data()), au.size(), durNs, key);
      }
      // No more pictures a second than asked for.
      std::this_thread::sleep_until(at + period);
    }
  }
  m.capW = 0;
  m.capH = 0;
  r.reset();
  CloseSession();
  if (ended && !m.stop.load()) {
    NativeEndFn fn;
    void* ctx;
    {
      std::lock_guard lk(m.mu);
      fn = m.endFn;
      ctx = m.ctx;
    }
    if (fn != nullptr) fn(ctx);
  }
}

void stopCapture() {
  auto& m = mod();
  std::thread th;
  {
    std::lock_guard lk(m.mu);
    th = std::move(m.th);
  }
  m.stop = true;
  if (!th.joinable()) {
    CloseSession();
    return;
  }
  // A capture that ended by itself may be stopped from its own end callback.
  if (th.get_id() == std::this_thread::get_id())
    th.detach();
  else
    th.join();
}

void gstInit() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// The elements the pipeline loads by name, with the Debian package each comes in.
struct element {
  const char* name;
  const char* package;
};
constexpr element kElements[] = {
    {"pipewiresrc", "gstreamer1.0-pipewire"},
    {"videoconvert", "gstreamer1.0-plugins-base"},
    {"appsink", "gstreamer1.0-plugins-base"},
};

// The first element GStreamer cannot make, named with its package; "" when all are there.
std::string missingElement() {
  for (const auto& e : kElements) {
    GstElementFactory* f = gst_element_factory_find(e.name);
    if (f == nullptr)
      return std::string("GStreamer has no element ") + e.name + " (install the Debian package " + e.package + ")";
    gst_object_unref(f);
  }
  return "";
}

// The pipeline's first error, if it reported one.
std::string pipelineError(GstElement* pipe) {
  GstBus* bus = gst_element_get_bus(pipe);
  GstMessage* msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
  gst_object_unref(bus);
  if (msg == nullptr) return "";
  GError* err = nullptr;
  gst_message_parse_error(msg, &err, nullptr);
  std::string out = err != nullptr ? err->message : "";
  g_clear_error(&err);
  gst_message_unref(msg);
  return out;
}

// A session recording the wanted monitor, its stream playing and its first picture taken;
// nothing with the start code of why not and the reason in `why`. The monitor it records
// goes to `mon`.
std::unique_ptr<running> openStream(const wanted& w, int* code, NativeScreen* mon, std::string* why) {
  auto& m = mod();
  // Before any session, so the portal asks its user nothing for a stream that cannot be read.
  if (auto missing = missingElement(); !missing.empty()) {
    *code = kStartGrab;
    *why = missing;
    return nullptr;
  }
  auto mons = Monitors();
  // The portal tells the monitor's size only with its stream: its first picture sizes the encoder.
  const bool portal = ViaPortal();
  if (mons.empty() && !portal) {
    *code = kStartNoDisplay;
    *why = "the compositor lists no monitor";
    return nullptr;
  }
  const size_t idx = w.display < mons.size() ? w.display : 0;
  auto r = std::make_unique<running>();
  r->fps = w.fps;
  r->bitrate = w.bitrate;
  r->hevc = w.hevc;
  r->maxW = w.maxW;
  r->maxH = w.maxH;
  if (!mons.empty() && !r->build(mons[idx].w, mons[idx].h)) {
    const bool small = r->w < 2 || r->h < 2;
    *code = small ? kStartNoDisplay : kStartEncoder;
    *why = small ? "the monitor is too small to encode" : std::string("the ") + (w.hevc ? "H.265" : "H.264") +
                                                              " encoder did not open";
    return nullptr;
  }
  *code = kStartGrab;
  SessionStart ss;
  ss.cursor = w.cursor;
  const auto connectors = Connectors();
  if (idx < connectors.size()) ss.connector = connectors[idx];
  m.closed = false;
  OnSessionClosed([] { mod().closed = true; });
  Opened o = OpenSession(ss);
  if (o.node == 0) {
    *why = o.error.empty() ? "the session gave no stream" : o.error;
    return nullptr;
  }
  // The portal's remote is read through its descriptor, which pipewiresrc duplicates.
  const std::string fd = o.fd >= 0 ? "fd=" + std::to_string(o.fd) + " " : "";
  const std::string desc = "pipewiresrc " + fd + "path=" + std::to_string(o.node) +
                           " always-copy=true ! videoconvert ! video/x-raw,format=BGRx ! appsink name=sink "
                           "max-buffers=1 drop=true sync=false";
  GError* err = nullptr;
  r->pipe = gst_parse_launch(desc.c_str(), &err);
  if (err != nullptr) *why = std::string("the pipeline was refused: ") + err->message;
  g_clear_error(&err);
  if (r->pipe == nullptr) {
    CloseSession();
    return nullptr;
  }
  r->sink = GST_APP_SINK(gst_bin_get_by_name(GST_BIN(r->pipe), "sink"));
  if (r->sink == nullptr || gst_element_set_state(r->pipe, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    const std::string said = r->sink == nullptr ? "" : pipelineError(r->pipe);
    *why = "the PipeWire stream did not start" + (said.empty() ? std::string() : ": " + said);
    r.reset();
    CloseSession();
    return nullptr;
  }
  // Started means a picture was read.
  sample first(gst_app_sink_try_pull_sample(r->sink, 5 * GST_SECOND));
  if (!first || r->take(first.get()) == running::took::failed) {
    const std::string said = pipelineError(r->pipe);
    *why = (first ? std::string("the stream's first picture could not be read")
                  : std::string("no picture came from the PipeWire stream within 5 s")) +
           (said.empty() ? "" : ": " + said);
    r.reset();
    CloseSession();
    return nullptr;
  }
  *code = kStartOK;
  if (portal) {
    auto seen = PortalMonitors();
    *mon = seen.empty() ? NativeScreen{0, 0, r->srcW, r->srcH, true} : seen.front();
  } else {
    *mon = mons[idx];
  }
  return r;
}

int startWith(const NativeStart* s, std::string* why) {
  auto& m = mod();
  stopCapture();
  if (!Offered()) {
    *why = NotOfferedWhy();
    return kStartNoContent;
  }
  gstInit();
  wanted w;
  w.display = s->display < 0 ? 0 : static_cast<size_t>(s->display);
  w.fps = s->fps < 1 ? 60 : s->fps;
  w.bitrate = s->bitrate < 1 ? 8'000'000 : s->bitrate;
  w.hevc = s->hevc;
  w.maxW = s->maxWidth;
  w.maxH = s->maxHeight;
  w.cursor = s->showCursor;
  int code = kStartGrab;
  NativeScreen mon{};
  auto r = openStream(w, &code, &mon, why);
  if (r == nullptr) return code;
  m.stop = false;
  m.forceKey = false;
  m.bitrate = 0;
  m.capW = r->w;
  m.capH = r->h;
  std::lock_guard lk(m.mu);
  m.mon = mon;
  m.th = std::thread(captureLoop, std::ref(m), std::move(r), w);
  return kStartOK;
}

std::mutex& noteMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::string& lastNote() {
  static auto* n = new std::string();
  return *n;
}

int startCapture(const NativeStart* s) {
  std::string why;
  const int rc = startWith(s, &why);
  std::lock_guard lk(noteMu());
  lastNote() = rc == kStartOK ? "" : why;
  return rc;
}

size_t startNote(char* buf, size_t cap) {
  std::lock_guard lk(noteMu());
  return CopyNote(lastNote(), buf, cap);
}

size_t offerNote(char* buf, size_t cap) { return CopyNote(NotOfferedWhy(), buf, cap); }

void setCallbacks(NativeFrameFn frame, NativeEndFn ended, void* ctx) {
  auto& m = mod();
  std::lock_guard lk(m.mu);
  m.frameFn = frame;
  m.endFn = ended;
  m.ctx = ctx;
}

void forceKeyframe() { mod().forceKey = true; }

void setBitrate(int64_t bps) {
  if (bps > 0) mod().bitrate = bps;
}

int listScreens(NativeScreen* out, int max) {
  int n = 0;
  for (const auto& s : Monitors()) {
    if (n >= max) break;
    out[n++] = s;
  }
  return n;
}

bool codecSupported(int codec) {
  if (codec != 1) return true;
  return OpenEncoder(true, 1280, 720, 30, 2'000'000) != nullptr;
}

uint32_t displayIDAt(int index) {
  NativeScreen s[16];
  const int n = listScreens(s, 16);
  if (n == 0 || index < 0 || index >= n) return 1;
  return static_cast<uint32_t>(index) + 1;
}

bool screenRect(int index, NativeScreen* out) {
  NativeScreen s[16];
  const int n = listScreens(s, 16);
  if (n == 0) return false;
  const int i = index < 0 || index >= n ? 0 : index;
  if (s[i].w <= 0 || s[i].h <= 0) return false;
  *out = s[i];
  return true;
}

// The compositor's own interfaces ask no one: their presence is the permission. The portal
// asks its user when a capture starts.
bool screenPermission() { return Offered(); }

void captureSize(int* w, int* h) {
  *w = mod().capW;
  *h = mod().capH;
}

// The display configuration is not changed from here.
bool matchResolution(int, double, int*, int*) { return false; }
void restoreResolution() {}

// The compositor tells no pointer position outside a cursor-metadata stream: the last point
// the client sent it to.
bool cursorPos(double* x, double* y) {
  auto& m = mod();
  if (!m.havePointer.load()) return false;
  *x = m.pointerX.load();
  *y = m.pointerY.load();
  return true;
}

bool cursorImage(uint8_t*, int*, int*, int*, int*) { return false; }

const NativeAudio* noAudio() { return nullptr; }

const NativeEntry kEntry{kNativeAbi,       sizeof(NativeEntry), setCallbacks,      startCapture,    stopCapture,
                         forceKeyframe,    setBitrate,          listScreens,       codecSupported,  displayIDAt,
                         screenRect,       screenPermission,    captureSize,       matchResolution, restoreResolution,
                         cursorPos,        cursorImage,         noAudio};

// Input -------------------------------------------------------------------------------

constexpr int kBtnLeft = 0x110, kBtnRight = 0x111, kBtnMiddle = 0x112;
constexpr int kAxisVertical = 0, kAxisHorizontal = 1;
constexpr int kXKeycodeShift = 8;

bool trusted() { return PortalActive() ? PortalInput() : Offered(); }

void motion(int x, int y) {
  auto& m = mod();
  NativeScreen mon;
  {
    std::lock_guard lk(m.mu);
    mon = m.mon;
  }
  m.pointerX = x;
  m.pointerY = y;
  m.havePointer = true;
  // The stream's own coordinates: the recorded monitor's top left is 0, 0.
  PointerAbsolute(x - mon.x, y - mon.y);
}

void button(int xbutton, bool down) {
  switch (xbutton) {
    case 1: PointerButton(kBtnLeft, down); break;
    case 2: PointerButton(kBtnMiddle, down); break;
    case 3: PointerButton(kBtnRight, down); break;
    // Wheel clicks come as a press and a release; the press is the step.
    case 4: if (down) PointerAxisDiscrete(kAxisVertical, -1); break;
    case 5: if (down) PointerAxisDiscrete(kAxisVertical, 1); break;
    case 6: if (down) PointerAxisDiscrete(kAxisHorizontal, -1); break;
    case 7: if (down) PointerAxisDiscrete(kAxisHorizontal, 1); break;
    default: break;
  }
}

void key(int keycode, bool down) {
  if (keycode > kXKeycodeShift) KeyboardKeycode(keycode - kXKeycodeShift, down);
}

// The compositor maps keysyms itself, so nothing is borrowed.
void type(const uint32_t* keysyms, size_t n) {
  for (size_t i = 0; i < n; i++) {
    KeyboardKeysym(keysyms[i], true);
    KeyboardKeysym(keysyms[i], false);
  }
}

int textFocused() { return -1; }

int64_t clipChangeID() { return ClipChanges(); }

char* clipRead(size_t* len) {
  auto t = ClipRead();
  if (!t) return nullptr;
  char* out = static_cast<char*>(std::malloc(t->size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, t->data(), t->size());
  out[t->size()] = '\0';
  *len = t->size();
  return out;
}

void clipFree(char* p) { std::free(p); }

int clipWrite(const char* data, size_t len) { return ClipWrite(std::string(data, len)) ? 0 : 1; }

const NativeInput kInput{kNativeInputAbi, sizeof(NativeInput), trusted,      motion,   button,   key,
                         type,            textFocused,         clipChangeID, clipRead, clipFree, clipWrite};

}  // namespace

}  // namespace zvt::desktop::wayland

extern "C" __attribute__((visibility("default"))) const zvt::desktop::NativeEntry* zvt_desktop_module() {
  return &zvt::desktop::wayland::kEntry;
}
extern "C" __attribute__((visibility("default"))) const zvt::desktop::NativeInput* zvt_desktop_input() {
  return &zvt::desktop::wayland::kInput;
}
extern "C" __attribute__((visibility("default"))) size_t zvt_desktop_start_note(char* buf, size_t cap) {
  return zvt::desktop::wayland::startNote(buf, cap);
}
// Why the screen is not offered (the compositor's interfaces gone, the portal silent); "" when it is.
extern "C" __attribute__((visibility("default"))) size_t zvt_desktop_offer_note(char* buf, size_t cap) {
  return zvt::desktop::wayland::offerNote(buf, cap);
}
// The program's state folder, where the portal's restore token is kept.
extern "C" __attribute__((visibility("default"))) void zvt_desktop_state_dir(const char* dir) {
  zvt::desktop::wayland::SetPortalStateDir(dir == nullptr ? "" : dir);
}
