// A connection to the X display that DISPLAY names, with the root window of its screen;
// closed with the object.
#pragma once

#include <poll.h>
#include <xcb/xcb.h>

#include <cstdlib>

namespace zvt::desktop::x11 {

// Connects to the display DISPLAY names and finds the root window of its screen; false when
// it does not open or has no such screen. `c` is set either way, for the caller to disconnect.
inline bool connectRoot(xcb_connection_t*& c, xcb_window_t& root) {
  int n = 0;
  c = xcb_connect(nullptr, &n);
  if (xcb_connection_has_error(c) != 0) return false;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < n && it.rem > 0; i++) xcb_screen_next(&it);
  if (it.rem <= 0) return false;
  root = it.data->root;
  return true;
}

// Whether the server has the extension. Asked first, since a request of an extension the
// server lacks closes the connection.
inline bool hasExtension(xcb_connection_t* c, xcb_extension_t* ext) {
  const xcb_query_extension_reply_t* r = xcb_get_extension_data(c, ext);
  return r != nullptr && r->present != 0;
}

// Whether the connection still reaches its server. One whose server ended looks sound until
// it is read, so what waits on it is read first: only for connections that ask for replies
// and take no events.
inline bool stillConnected(xcb_connection_t* c) {
  if (c == nullptr || xcb_connection_has_error(c) != 0) return false;
  pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
  if (::poll(&p, 1, 0) > 0)
    while (auto* ev = xcb_poll_for_event(c)) std::free(ev);
  return xcb_connection_has_error(c) == 0;
}

struct XConn {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  XConn() = default;
  XConn(const XConn&) = delete;
  XConn& operator=(const XConn&) = delete;
  ~XConn() {
    if (c != nullptr) xcb_disconnect(c);
  }
  // False when the display does not open or has no such screen.
  bool open() { return connectRoot(c, root); }
  bool ok() const { return c != nullptr && xcb_connection_has_error(c) == 0; }
};

}  // namespace zvt::desktop::x11
