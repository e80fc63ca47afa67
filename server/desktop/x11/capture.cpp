// The desktop module on X11: one monitor of the X screen read with MIT-SHM (GetImage without
// it), changes told by XDamage, the pointer from XFixes, scaled and converted by swscale and
// encoded by x264 or x265 on a thread of its own. Only XCB talks to the server: its errors
// are values, so a vanished X server ends a capture, never the process.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "server/desktop/native.hpp"
#include "server/desktop/x11/encoder.hpp"
#include "server/desktop/x11/xconn.hpp"

namespace zvt::desktop::x11 {

namespace {

using clock = std::chrono::steady_clock;

using conn = XConn;

// The display named by DISPLAY; nothing when it does not open.
std::unique_ptr<conn> openDisplay() {
  auto out = std::make_unique<conn>();
  if (!out->open()) return nullptr;
  return out;
}

struct monitor {
  NativeScreen s;
  xcb_randr_output_t output = 0;
  xcb_atom_t name = 0;  // stays while the monitor does, across mode changes
};

// Whether the server answers RandR 1.5's monitor requests.
bool hasMonitors(conn& x) {
  if (!hasExtension(x.c, &xcb_randr_id)) return false;
  auto* v = xcb_randr_query_version_reply(x.c, xcb_randr_query_version(x.c, 1, 5), nullptr);
  if (v == nullptr) return false;
  const bool has15 = v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5);
  free(v);
  return has15;
}

xcb_screen_t* screenOf(conn& x) {
  for (auto it = xcb_setup_roots_iterator(xcb_get_setup(x.c)); it.rem > 0; xcb_screen_next(&it))
    if (it.data->root == x.root) return it.data;
  return nullptr;
}

// RandR 1.5's monitors in its order. Without RandR 1.5, or when it lists none, the whole
// screen is the one monitor (named 0): the root window has pixels either way. One is always
// primary: a server where none is set (Xvfb) has its first as the primary.
std::vector<monitor> monitors(conn& x) {
  std::vector<monitor> out;
  if (hasMonitors(x)) {
    if (auto* r = xcb_randr_get_monitors_reply(x.c, xcb_randr_get_monitors(x.c, x.root, 1), nullptr)) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(r); it.rem > 0; xcb_randr_monitor_info_next(&it)) {
        monitor m;
        m.s = {it.data->x, it.data->y, it.data->width, it.data->height, it.data->primary != 0};
        if (it.data->nOutput > 0) m.output = xcb_randr_monitor_info_outputs(it.data)[0];
        m.name = it.data->name;
        out.push_back(m);
      }
      free(r);
    }
  }
  if (out.empty()) {
    if (auto* scr = screenOf(x)) {
      monitor m;
      m.s = {0, 0, scr->width_in_pixels, scr->height_in_pixels, true};
      out.push_back(m);
    }
    return out;
  }
  if (std::none_of(out.begin(), out.end(), [](const monitor& m) { return m.s.primary; })) out.front().s.primary = true;
  return out;
}

// The capture's source: the monitor's pixels as BGRX rows, through shared memory when the
// server offers it.
class grabber {
 public:
  grabber() = default;
  grabber(const grabber&) = delete;
  grabber& operator=(const grabber&) = delete;
  ~grabber() {
    if (seg_ != 0 && x_ != nullptr && x_->ok()) xcb_shm_detach(x_->c, seg_);
    if (mem_ != nullptr) shmdt(mem_);
  }
  void init(conn* x, const NativeScreen& m) {
    x_ = x;
    m_ = m;
    pix_.assign(static_cast<size_t>(m.w) * m.h * 4, 0);
    if (!hasExtension(x->c, &xcb_shm_id)) return;  // read with GetImage
    auto* v = xcb_shm_query_version_reply(x->c, xcb_shm_query_version(x->c), nullptr);
    if (v == nullptr) return;
    free(v);
    const int id = shmget(IPC_PRIVATE, pix_.size(), IPC_CREAT | 0600);
    if (id < 0) return;
    void* mem = shmat(id, nullptr, 0);
    if (mem == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return;
    }
    const xcb_shm_seg_t seg = xcb_generate_id(x->c);
    xcb_generic_error_t* err = xcb_request_check(x->c, xcb_shm_attach_checked(x->c, seg, static_cast<uint32_t>(id), 0));
    // Marked for removal now: it goes once both sides have let go.
    shmctl(id, IPC_RMID, nullptr);
    if (err != nullptr) {
      free(err);
      shmdt(mem);
      return;
    }
    mem_ = static_cast<uint8_t*>(mem);
    seg_ = seg;
  }
  // Reads the monitor into pixels(); false when the server refuses or is gone.
  bool grab() {
    if (seg_ != 0) {
      auto* r = xcb_shm_get_image_reply(
          x_->c,
          xcb_shm_get_image(x_->c, x_->root, static_cast<int16_t>(m_.x), static_cast<int16_t>(m_.y),
                            static_cast<uint16_t>(m_.w), static_cast<uint16_t>(m_.h), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                            seg_, 0),
          nullptr);
      if (r == nullptr) return false;
      const bool ok = (r->depth == 24 || r->depth == 32) && r->size >= pix_.size();
      free(r);
      if (ok) std::memcpy(pix_.data(), mem_, pix_.size());
      return ok;
    }
    auto* r = xcb_get_image_reply(
        x_->c,
        xcb_get_image(x_->c, XCB_IMAGE_FORMAT_Z_PIXMAP, x_->root, static_cast<int16_t>(m_.x),
                      static_cast<int16_t>(m_.y), static_cast<uint16_t>(m_.w), static_cast<uint16_t>(m_.h), ~0u),
        nullptr);
    if (r == nullptr) return false;
    const int len = xcb_get_image_data_length(r);
    const bool ok = (r->depth == 24 || r->depth == 32) && len >= 0 && static_cast<size_t>(len) >= pix_.size();
    if (ok) std::memcpy(pix_.data(), xcb_get_image_data(r), pix_.size());
    free(r);
    return ok;
  }
  uint8_t* pixels() { return pix_.data(); }
  // Whether the picture just read differs from the one read when this last said so (before
  // the pointer was drawn into it): how a server without DAMAGE tells a change.
  bool changed() {
    if (pix_ == kept_) return false;
    kept_ = pix_;
    return true;
  }

 private:
  conn* x_ = nullptr;
  NativeScreen m_;
  std::vector<uint8_t> pix_;
  std::vector<uint8_t> kept_;
  uint8_t* mem_ = nullptr;
  xcb_shm_seg_t seg_ = 0;
};

// Premultiplied ARGB over BGRX, at the pointer's place in the monitor.
void blendCursor(uint8_t* dst, int dw, int dh, const uint32_t* src, int sw, int sh, int at_x, int at_y) {
  for (int y = 0; y < sh; y++) {
    const int dy = at_y + y;
    if (dy < 0 || dy >= dh) continue;
    for (int x = 0; x < sw; x++) {
      const int dx = at_x + x;
      if (dx < 0 || dx >= dw) continue;
      const uint32_t p = src[y * sw + x];
      const uint32_t a = p >> 24;
      if (a == 0) continue;
      uint8_t* d = dst + (static_cast<size_t>(dy) * dw + dx) * 4;
      for (int c = 0; c < 3; c++) {
        const uint32_t s = (p >> (8 * c)) & 0xff;
        d[c] = static_cast<uint8_t>(s + d[c] * (255 - a) / 255);
      }
    }
  }
}

struct module {
  std::mutex mu;  // start, stop and the callbacks
  NativeFrameFn frameFn = nullptr;
  NativeEndFn endFn = nullptr;
  void* ctx = nullptr;

  std::thread th;
  std::atomic<bool> stop{false};
  std::atomic<bool> forceKey{false};
  std::atomic<int64_t> bitrate{0};  // a change waiting for the capture thread; 0 none
  std::atomic<int> capW{0}, capH{0};

  std::mutex noteMu;
  std::string startNote;  // what the last start lacked or why it failed; "" none

  std::mutex qmu;  // the query connection
  std::unique_ptr<conn> q;
  std::string qDisplay;  // the DISPLAY it was opened for

  struct saved {
    bool has = false;
    xcb_randr_crtc_t crtc = 0;
    xcb_randr_mode_t mode = 0;
    uint16_t rotation = 0;
    int16_t x = 0, y = 0;
    std::vector<xcb_randr_output_t> outputs;
    uint16_t screenW = 0, screenH = 0;
    uint32_t screenMMW = 0, screenMMH = 0;
  } savedMode;
};
module& mod() {
  static module* m = new module();
  return *m;
}

// The connection for look-ups (screens, pointer, modes), opened again after a break: a new
// server on the same display, as after logging in again, gets a new one.
conn* queryConn(module& m) {
  const char* d = std::getenv("DISPLAY");
  const std::string display = d == nullptr ? "" : d;
  if (m.q == nullptr || !stillConnected(m.q->c) || display != m.qDisplay) {
    m.q = openDisplay();
    m.qDisplay = display;
  }
  return m.q.get();
}

struct running {
  std::unique_ptr<conn> x;
  NativeScreen mon;
  std::unique_ptr<grabber> g = std::make_unique<grabber>();
  std::unique_ptr<Encoder> enc;
  SwsContext* sws = nullptr;
  xcb_damage_damage_t damage = 0;
  uint8_t damageEvent = 0;
  uint8_t randrEvent = 0;  // the first RandR event; 0 when not selected
  xcb_atom_t monName = 0;
  bool showCursor = true;
  bool hevc = false;
  int fps = 60;
  int64_t bitrate = 0;
  int maxW = 0, maxH = 0;
  int w = 0, h = 0;
  ~running() {
    if (sws != nullptr) sws_freeContext(sws);
  }
  // The encoder, the scaler and the grabber for the monitor's current geometry.
  bool build() {
    std::tie(w, h) = CaptureSize(mon.w, mon.h, maxW, maxH);
    if (w < 2 || h < 2) return false;
    enc = OpenEncoder(hevc, w, h, fps, bitrate);
    if (enc == nullptr) return false;
    if (sws != nullptr) sws_freeContext(sws);
    sws = sws_getContext(mon.w, mon.h, AV_PIX_FMT_BGR0, w, h, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr,
                         nullptr);
    return sws != nullptr;
  }
};

void convert(running& r) {
  const uint8_t* src[1] = {r.g->pixels()};
  const int srcStride[1] = {r.mon.w * 4};
  Planes p = r.enc->planes();
  sws_scale(r.sws, src, srcStride, 0, r.mon.h, p.data, p.stride);
}

void captureLoop(module& m, std::unique_ptr<running> r) {
  const auto period = std::chrono::nanoseconds(1'000'000'000 / r->fps);
  const int64_t durNs = period.count();
  const auto keyEvery = std::chrono::seconds(2);
  bool fresh = true;  // the first picture was read by the start
  bool layout = false;
  int tick = 0;
  uint32_t lastSerial = 0;
  int lastX = INT32_MIN, lastY = INT32_MIN;
  std::vector<uint32_t> cursor;
  int cw = 0, ch = 0, cx = 0, cy = 0;
  auto lastKey = clock::now() - keyEvery;
  auto next = clock::now();
  std::string au;
  bool ended = false;
  while (!m.stop.load()) {
    bool dirty = fresh, damaged = false;
    for (xcb_generic_event_t* ev; (ev = xcb_poll_for_event(r->x->c)) != nullptr; free(ev))
      if (r->damage != 0 && (ev->response_type & 0x7f) == r->damageEvent)
        damaged = true;
      else if (r->randrEvent != 0 && ((ev->response_type & 0x7f) == r->randrEvent + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                                      (ev->response_type & 0x7f) == r->randrEvent + XCB_RANDR_NOTIFY))
        layout = true;
    // A changed layout may have taken the monitor away; monitors set by hand send no event, so
    // the list is also read once a second.
    if (layout || ++tick % r->fps == 0) {
      layout = false;
      std::optional<NativeScreen> now;
      for (const auto& mon : monitors(*r->x))
        if (mon.name == r->monName) now = mon.s;
      if (!now) {
        ended = true;
        break;
      }
      // A new mode: the stream goes on at the new size, from a key frame.
      if (now->x != r->mon.x || now->y != r->mon.y || now->w != r->mon.w || now->h != r->mon.h) {
        r->mon = *now;
        r->g = std::make_unique<grabber>();
        r->g->init(r->x.get(), r->mon);
        if (r->damage == 0 && !r->g->grab()) {
          ended = true;
          break;
        }
        if (r->damage == 0) (void)r->g->changed();
        if (!r->build()) {
          ended = true;
          break;
        }
        m.capW = r->w;
        m.capH = r->h;
        dirty = true;
        m.forceKey = true;
      }
    }
    // The next change is reported only once the region is emptied again.
    if (damaged) {
      xcb_damage_subtract(r->x->c, r->damage, XCB_NONE, XCB_NONE);
      xcb_flush(r->x->c);
      dirty = true;
      damaged = false;
    }
    if (!r->x->ok()) {
      ended = true;
      break;
    }
    // Without DAMAGE every tick reads the monitor and compares it with the last picture.
    bool read = false;
    if (r->damage == 0 && !fresh) {
      if (!r->g->grab()) {
        ended = true;
        break;
      }
      read = true;
      if (r->g->changed()) dirty = true;
    }
    if (r->showCursor) {
      auto* ci = xcb_xfixes_get_cursor_image_reply(r->x->c, xcb_xfixes_get_cursor_image(r->x->c), nullptr);
      if (ci != nullptr) {
        if (ci->cursor_serial != lastSerial || ci->x != lastX || ci->y != lastY) dirty = true;
        lastSerial = ci->cursor_serial;
        lastX = ci->x;
        lastY = ci->y;
        cw = ci->width;
        ch = ci->height;
        cx = ci->x - ci->xhot - r->mon.x;
        cy = ci->y - ci->yhot - r->mon.y;
        const uint32_t* px = xcb_xfixes_get_cursor_image_cursor_image(ci);
        cursor.assign(px, px + static_cast<size_t>(cw) * ch);
        free(ci);
      }
    }
    const int64_t br = m.bitrate.exchange(0);
    if (br > 0) {
      r->bitrate = br;
      r->enc->setBitrate(br);
    }
    const bool asked = m.forceKey.exchange(false);
    const bool due = clock::now() - lastKey >= keyEvery;
    if (dirty || asked || due) {
      // An unchanged picture is still in the encoder's planes: a key frame re-encodes it.
      if (dirty) {
        if (!fresh && !read) {
          if (!r->g->grab()) {
            ended = true;
            break;
          }
        }
        fresh = false;
        if (r->showCursor && !cursor.empty()) blendCursor(r->g->pixels(), r->mon.w, r->mon.h, cursor.data(), cw, ch, cx, cy);
        convert(*r);
      }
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
    }
    next += period;
    const auto now = clock::now();
    if (next < now) next = now;  // behind: skip the missed ticks rather than burst
    std::this_thread::sleep_until(next);
  }
  m.capW = 0;
  m.capH = 0;
  r.reset();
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
  if (!th.joinable()) return;
  m.stop = true;
  // A capture that ended by itself may be stopped from its own end callback.
  if (th.get_id() == std::this_thread::get_id())
    th.detach();
  else
    th.join();
}

// The note of the start under way: what it does without, or why it failed.
void note(std::string& to, const std::string& what) { to += (to.empty() ? "" : "; ") + what; }

int startWith(const NativeStart* s, std::string& why) {
  auto& m = mod();
  stopCapture();
  auto r = std::make_unique<running>();
  r->fps = s->fps < 1 ? 60 : s->fps;
  const int64_t bitrate = s->bitrate < 1 ? 8'000'000 : s->bitrate;
  r->showCursor = s->showCursor;
  r->x = openDisplay();
  if (r->x == nullptr) {
    const char* d = std::getenv("DISPLAY");
    note(why, std::string("the X display ") + (d == nullptr ? "(DISPLAY is not set)" : d) + " does not open");
    return kStartNoContent;
  }
  // The extensions the capture does without: each is named once in the start's note.
  auto mons = monitors(*r->x);
  if (!hasMonitors(*r->x))
    note(why, "the X server has no RANDR 1.5 extension: its whole screen is one monitor");
  else if (mons.size() == 1 && mons[0].name == 0)
    note(why, "the X server's RANDR lists no monitor: its whole screen is one monitor");
  if (mons.empty()) {
    note(why, "the X server has no screen");
    return kStartNoDisplay;
  }
  const size_t idx = s->display < 0 || static_cast<size_t>(s->display) >= mons.size() ? 0 : static_cast<size_t>(s->display);
  r->mon = mons[idx].s;
  r->monName = mons[idx].name;
  r->hevc = s->hevc;
  r->bitrate = bitrate;
  r->maxW = s->maxWidth;
  r->maxH = s->maxHeight;
  if (!r->build()) {
    if (r->w < 2 || r->h < 2) {
      note(why, "the monitor is too small to encode");
      return kStartNoDisplay;
    }
    note(why, std::string("the ") + (s->hevc ? "H.265" : "H.264") + " encoder did not open");
    return kStartEncoder;
  }

  xcb_damage_query_version_reply_t* dv = nullptr;
  if (hasExtension(r->x->c, &xcb_damage_id))
    dv = xcb_damage_query_version_reply(r->x->c, xcb_damage_query_version(r->x->c, 1, 1), nullptr);
  if (dv != nullptr) {
    free(dv);
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(r->x->c, &xcb_damage_id);
    r->damageEvent = static_cast<uint8_t>(ext->first_event + XCB_DAMAGE_NOTIFY);
    r->damage = xcb_generate_id(r->x->c);
    xcb_damage_create(r->x->c, r->damage, r->x->root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
  } else {
    note(why, "the X server has no DAMAGE extension: every tick reads the monitor to find changes");
  }
  // Without XFixes there is no pointer to draw in.
  if (r->showCursor && !hasExtension(r->x->c, &xcb_xfixes_id)) r->showCursor = false;
  if (r->showCursor) {
    auto* fv = xcb_xfixes_query_version_reply(r->x->c, xcb_xfixes_query_version(r->x->c, 4, 0), nullptr);
    if (fv == nullptr) r->showCursor = false;
    free(fv);
  }
  if (s->showCursor && !r->showCursor) note(why, "the X server has no XFIXES extension: the pointer is not drawn in");
  if (!hasExtension(r->x->c, &xcb_shm_id)) note(why, "the X server has no MIT-SHM extension: pictures are read with GetImage");
  if (const auto* rr = xcb_get_extension_data(r->x->c, &xcb_randr_id); rr != nullptr && rr->present) {
    r->randrEvent = rr->first_event;
    xcb_randr_select_input(r->x->c, r->x->root,
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE);
  }
  r->g->init(r->x.get(), r->mon);
  // Started means a picture was read: a capture that cannot read its monitor fails here.
  if (!r->g->grab()) {
    note(why, "the X server gave no picture of the monitor");
    return kStartGrab;
  }
  if (r->damage == 0) (void)r->g->changed();

  m.stop = false;
  m.forceKey = false;
  m.bitrate = 0;
  m.capW = r->w;
  m.capH = r->h;
  std::lock_guard lk(m.mu);
  try {
    m.th = std::thread(captureLoop, std::ref(m), std::move(r));
  } catch (const std::system_error&) {
    note(why, "no thread could be started to read pictures on");
    return kStartGrab;  // this capture fails, the server goes on
  }
  return kStartOK;
}

int startCapture(const NativeStart* s) {
  std::string why;
  const int rc = startWith(s, why);
  auto& m = mod();
  std::lock_guard lk(m.noteMu);
  m.startNote = why;
  return rc;
}

size_t startNote(char* buf, size_t cap) {
  auto& m = mod();
  std::lock_guard lk(m.noteMu);
  return CopyNote(m.startNote, buf, cap);
}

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
  auto& m = mod();
  std::lock_guard lk(m.qmu);
  conn* x = queryConn(m);
  if (x == nullptr) return 0;
  int n = 0;
  for (const auto& mon : monitors(*x)) {
    if (n >= max) break;
    out[n++] = mon.s;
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

// The display opens and one pixel of it can be read.
bool screenPermission() {
  auto& m = mod();
  std::lock_guard lk(m.qmu);
  conn* x = queryConn(m);
  if (x == nullptr) return false;
  auto* r = xcb_get_image_reply(x->c, xcb_get_image(x->c, XCB_IMAGE_FORMAT_Z_PIXMAP, x->root, 0, 0, 1, 1, ~0u), nullptr);
  free(r);
  return r != nullptr;
}

void captureSize(int* w, int* h) {
  *w = mod().capW;
  *h = mod().capH;
}

bool matchResolution(int index, double aspect, int* w, int* h) {
  if (aspect <= 0) return false;
  auto& m = mod();
  std::lock_guard lk(m.qmu);
  conn* x = queryConn(m);
  if (x == nullptr) return false;
  auto mons = monitors(*x);
  if (mons.empty()) return false;
  const auto& mon = mons[index < 0 || static_cast<size_t>(index) >= mons.size() ? 0 : static_cast<size_t>(index)];
  if (mon.output == 0) return false;
  auto* res = xcb_randr_get_screen_resources_current_reply(
      x->c, xcb_randr_get_screen_resources_current(x->c, x->root), nullptr);
  if (res == nullptr) return false;
  const xcb_timestamp_t cfgTs = res->config_timestamp;
  const xcb_randr_mode_info_t* infos = xcb_randr_get_screen_resources_current_modes(res);
  const int ninfo = xcb_randr_get_screen_resources_current_modes_length(res);
  auto* out = xcb_randr_get_output_info_reply(x->c, xcb_randr_get_output_info(x->c, mon.output, cfgTs), nullptr);
  if (out == nullptr || out->crtc == 0) {
    free(out);
    free(res);
    return false;
  }
  std::vector<ModeSize> sizes;
  std::vector<xcb_randr_mode_t> ids;
  const xcb_randr_mode_t* om = xcb_randr_get_output_info_modes(out);
  for (int i = 0; i < xcb_randr_get_output_info_modes_length(out); i++)
    for (int j = 0; j < ninfo; j++)
      if (infos[j].id == om[i]) {
        sizes.push_back({infos[j].width, infos[j].height});
        ids.push_back(om[i]);
      }
  const xcb_randr_crtc_t crtc = out->crtc;
  free(out);
  free(res);
  auto best = BestMode(sizes, aspect);
  if (!best) return false;
  auto* ci = xcb_randr_get_crtc_info_reply(x->c, xcb_randr_get_crtc_info(x->c, crtc, cfgTs), nullptr);
  if (ci == nullptr) return false;
  if (!m.savedMode.has) {
    m.savedMode.has = true;
    m.savedMode.crtc = crtc;
    m.savedMode.mode = ci->mode;
    m.savedMode.rotation = ci->rotation;
    m.savedMode.x = ci->x;
    m.savedMode.y = ci->y;
    const xcb_randr_output_t* o = xcb_randr_get_crtc_info_outputs(ci);
    m.savedMode.outputs.assign(o, o + xcb_randr_get_crtc_info_outputs_length(ci));
    if (auto* g = xcb_get_geometry_reply(x->c, xcb_get_geometry(x->c, x->root), nullptr)) {
      m.savedMode.screenW = g->width;
      m.savedMode.screenH = g->height;
      free(g);
    }
    if (auto* scr = screenOf(*x)) {
      m.savedMode.screenMMW = scr->width_in_millimeters;
      m.savedMode.screenMMH = scr->height_in_millimeters;
    }
  }
  // The screen must hold the new mode before the CRTC takes it.
  if (auto* g = xcb_get_geometry_reply(x->c, xcb_get_geometry(x->c, x->root), nullptr)) {
    const int needW = std::max<int>(g->width, ci->x + sizes[*best].w);
    const int needH = std::max<int>(g->height, ci->y + sizes[*best].h);
    if (needW > g->width || needH > g->height)
      xcb_randr_set_screen_size(x->c, x->root, static_cast<uint16_t>(needW), static_cast<uint16_t>(needH),
                                static_cast<uint32_t>(needW * 254 / 960), static_cast<uint32_t>(needH * 254 / 960));
    free(g);
  }
  const xcb_randr_output_t only = mon.output;
  auto* sc = xcb_randr_set_crtc_config_reply(
      x->c,
      xcb_randr_set_crtc_config(x->c, crtc, XCB_CURRENT_TIME, cfgTs, ci->x, ci->y, ids[*best], ci->rotation, 1, &only),
      nullptr);
  free(ci);
  const bool ok = sc != nullptr && sc->status == XCB_RANDR_SET_CONFIG_SUCCESS;
  free(sc);
  if (!ok) return false;
  *w = sizes[*best].w;
  *h = sizes[*best].h;
  return true;
}

void restoreResolution() {
  auto& m = mod();
  std::lock_guard lk(m.qmu);
  if (!m.savedMode.has) return;
  auto s = m.savedMode;
  m.savedMode = {};
  conn* x = queryConn(m);
  if (x == nullptr) return;
  auto* res = xcb_randr_get_screen_resources_current_reply(
      x->c, xcb_randr_get_screen_resources_current(x->c, x->root), nullptr);
  if (res == nullptr) return;
  const xcb_timestamp_t cfgTs = res->config_timestamp;
  free(res);
  free(xcb_randr_set_crtc_config_reply(
      x->c,
      xcb_randr_set_crtc_config(x->c, s.crtc, XCB_CURRENT_TIME, cfgTs, s.x, s.y, s.mode, s.rotation,
                                static_cast<uint32_t>(s.outputs.size()), s.outputs.data()),
      nullptr));
  // The screen grown for the mode shrinks back once the CRTC no longer needs it.
  if (s.screenW > 0 && s.screenH > 0) {
    xcb_randr_set_screen_size(x->c, x->root, s.screenW, s.screenH, s.screenMMW, s.screenMMH);
    free(xcb_get_input_focus_reply(x->c, xcb_get_input_focus(x->c), nullptr));
  }
}

bool cursorPos(double* px, double* py) {
  auto& m = mod();
  std::lock_guard lk(m.qmu);
  conn* x = queryConn(m);
  if (x == nullptr) return false;
  auto* r = xcb_query_pointer_reply(x->c, xcb_query_pointer(x->c, x->root), nullptr);
  if (r == nullptr) return false;
  *px = r->root_x;
  *py = r->root_y;
  free(r);
  return true;
}

bool cursorImage(uint8_t* buf, int* w, int* h, int* hotX, int* hotY) {
  auto& m = mod();
  std::lock_guard lk(m.qmu);
  conn* x = queryConn(m);
  if (x == nullptr || !hasExtension(x->c, &xcb_xfixes_id)) return false;
  auto* v = xcb_xfixes_query_version_reply(x->c, xcb_xfixes_query_version(x->c, 4, 0), nullptr);
  if (v == nullptr) return false;
  free(v);
  auto* ci = xcb_xfixes_get_cursor_image_reply(x->c, xcb_xfixes_get_cursor_image(x->c), nullptr);
  if (ci == nullptr) return false;
  const bool fits = CursorFits(ci->width, ci->height);
  if (fits) {
    // 32-bit premultiplied ARGB in host order is B, G, R, A in memory; rows come top-down.
    const uint32_t* px = xcb_xfixes_get_cursor_image_cursor_image(ci);
    const size_t n = static_cast<size_t>(ci->width) * ci->height;
    for (size_t i = 0; i < n; i++) {
      const uint32_t p = px[i];
      buf[i * 4 + 0] = static_cast<uint8_t>(p);
      buf[i * 4 + 1] = static_cast<uint8_t>(p >> 8);
      buf[i * 4 + 2] = static_cast<uint8_t>(p >> 16);
      buf[i * 4 + 3] = static_cast<uint8_t>(p >> 24);
    }
    *w = ci->width;
    *h = ci->height;
    *hotX = ci->xhot;
    *hotY = ci->yhot;
  }
  free(ci);
  return fits;
}

}  // namespace

const NativeAudio* Audio();  // audio.cpp

namespace {

const NativeEntry kEntry{kNativeAbi,       sizeof(NativeEntry), setCallbacks,      startCapture,    stopCapture,
                         forceKeyframe,    setBitrate,          listScreens,       codecSupported,  displayIDAt,
                         screenRect,       screenPermission,    captureSize,       matchResolution, restoreResolution,
                         cursorPos,        cursorImage,         Audio};

}  // namespace

}  // namespace zvt::desktop::x11

extern "C" __attribute__((visibility("default"))) const zvt::desktop::NativeEntry* zvt_desktop_module() {
  return &zvt::desktop::x11::kEntry;
}
extern "C" __attribute__((visibility("default"))) size_t zvt_desktop_start_note(char* buf, size_t cap) {
  return zvt::desktop::x11::startNote(buf, cap);
}
