// Pointer, keys and typed text through XTest on a connection of their own. Text is typed by
// keysym: a keycode that gives it without modifiers, else a keycode without symbols borrowed
// for it and given back afterwards, so the user's keymap ends as it began.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/desktop/native_input.hpp"
#include "server/desktop/x11/input.hpp"
#include "server/desktop/x11/xconn.hpp"

namespace zvt::desktop::x11 {

namespace {

struct injectConn {
  std::mutex mu;
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  std::string display;
  bool xtest = false;
};

injectConn& inj() {
  static auto* s = new injectConn();
  return *s;
}

// The connection for DISPLAY, opened again after a break (a new server on the same display
// among them) or a change of DISPLAY.
bool ready(injectConn& s) {
  const char* d = std::getenv("DISPLAY");
  const std::string display = d == nullptr ? "" : d;
  if (stillConnected(s.c) && display == s.display) return s.xtest;
  if (s.c != nullptr) xcb_disconnect(s.c);
  s.display = display;
  s.xtest = false;
  if (!connectRoot(s.c, s.root)) return false;
  const auto* ext = xcb_get_extension_data(s.c, &xcb_test_id);
  s.xtest = ext != nullptr && ext->present;
  return s.xtest;
}

void fake(injectConn& s, uint8_t type, uint8_t detail, int16_t x = 0, int16_t y = 0) {
  xcb_test_fake_input(s.c, type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? s.root : XCB_NONE, x, y, 0);
}

// Waits until the server has handled everything sent so far.
void sync(injectConn& s) { free(xcb_get_input_focus_reply(s.c, xcb_get_input_focus(s.c), nullptr)); }

bool trusted() {
  auto& s = inj();
  std::lock_guard lk(s.mu);
  return ready(s);
}

void motion(int x, int y) {
  auto& s = inj();
  std::lock_guard lk(s.mu);
  if (!ready(s)) return;
  fake(s, XCB_MOTION_NOTIFY, 0, static_cast<int16_t>(x), static_cast<int16_t>(y));
  xcb_flush(s.c);
}

void button(int b, bool down) {
  auto& s = inj();
  std::lock_guard lk(s.mu);
  if (!ready(s)) return;
  fake(s, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, static_cast<uint8_t>(b));
  xcb_flush(s.c);
}

void key(int code, bool down) {
  auto& s = inj();
  std::lock_guard lk(s.mu);
  if (!ready(s) || code < 8 || code > 255) return;
  fake(s, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, static_cast<uint8_t>(code));
  xcb_flush(s.c);
}

struct keymap {
  std::map<uint32_t, uint8_t> plain;  // keysym → a keycode giving it without modifiers
  std::vector<uint8_t> spare;         // keycodes without any symbol
};

std::optional<keymap> readKeymap(injectConn& s) {
  const xcb_setup_t* setup = xcb_get_setup(s.c);
  const int lo = setup->min_keycode, hi = setup->max_keycode;
  auto* r = xcb_get_keyboard_mapping_reply(
      s.c, xcb_get_keyboard_mapping(s.c, static_cast<xcb_keycode_t>(lo), static_cast<uint8_t>(hi - lo + 1)), nullptr);
  if (r == nullptr) return std::nullopt;
  keymap m;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
  const int per = r->keysyms_per_keycode;
  const int len = xcb_get_keyboard_mapping_keysyms_length(r);
  for (int k = lo; k <= hi; k++) {
    const int at = (k - lo) * per;
    if (at + per > len) break;
    bool empty = true;
    for (int j = 0; j < per; j++) empty = empty && syms[at + j] == 0;
    if (empty) {
      m.spare.push_back(static_cast<uint8_t>(k));
      continue;
    }
    if (per > 0 && syms[at] != 0) m.plain.emplace(syms[at], static_cast<uint8_t>(k));
  }
  free(r);
  return m;
}

void setKey(injectConn& s, uint8_t code, uint32_t sym) {
  // Both columns: a lone letter would otherwise read as its lower case without Shift.
  const xcb_keysym_t two[2] = {sym, sym};
  xcb_change_keyboard_mapping(s.c, 1, code, 2, two);
}

// The borrowed keycodes of one batch, given back on every way out.
struct borrowed {
  injectConn& s;
  std::map<uint32_t, uint8_t> codes;
  ~borrowed() {
    if (codes.empty()) return;
    // Clients read the new map when they handle its notification, which may come after the
    // keys; they get a moment before the symbols go again.
    xcb_flush(s.c);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const auto& [sym, code] : codes) setKey(s, code, 0);
    sync(s);
  }
};

void type(const uint32_t* syms, size_t n) {
  auto& s = inj();
  std::lock_guard lk(s.mu);
  if (!ready(s)) return;
  auto km = readKeymap(s);
  if (!km) return;
  size_t i = 0;
  while (i < n) {
    borrowed b{s, {}};
    size_t j = i;
    for (; j < n; j++) {
      if (km->plain.contains(syms[j]) || b.codes.contains(syms[j])) continue;
      if (b.codes.size() == km->spare.size()) break;
      b.codes.emplace(syms[j], km->spare[b.codes.size()]);
    }
    if (j == i) {  // no keycode to spare: the character is left out
      i++;
      continue;
    }
    for (const auto& [sym, code] : b.codes) setKey(s, code, sym);
    if (!b.codes.empty()) sync(s);
    for (size_t k = i; k < j; k++) {
      auto p = km->plain.find(syms[k]);
      const uint8_t code = p != km->plain.end() ? p->second : b.codes.at(syms[k]);
      fake(s, XCB_KEY_PRESS, code);
      fake(s, XCB_KEY_RELEASE, code);
    }
    sync(s);
    i = j;
  }
}

const NativeInput kInput{kNativeInputAbi, sizeof(NativeInput), trusted,  motion,    button,   key,
                         type,            textFocused,         clipChangeID, clipRead, clipFree, clipWrite};

}  // namespace

}  // namespace zvt::desktop::x11

extern "C" __attribute__((visibility("default"))) const zvt::desktop::NativeInput* zvt_desktop_input() {
  return &zvt::desktop::x11::kInput;
}
