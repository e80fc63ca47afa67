// The CLIPBOARD selection. Changes are counted from XFixes' owner notifications on a watching
// connection; a read converts the selection on a connection of its own; a write makes an
// owner window, with its connection and thread, that serves the text until another client
// takes the selection.
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/desktop/x11/input.hpp"
#include "server/desktop/x11/xconn.hpp"

namespace zvt::desktop::x11 {

namespace {

using clock = std::chrono::steady_clock;

struct xconn : XConn {
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    if (r == nullptr) return XCB_NONE;
    const xcb_atom_t a = r->atom;
    free(r);
    return a;
  }
  // An unmapped window of ours that hears property changes.
  xcb_window_t window() {
    const xcb_window_t w = xcb_generate_id(c);
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    return w;
  }
  // The next event before the deadline, or null.
  xcb_generic_event_t* next(clock::time_point deadline) {
    for (;;) {
      if (auto* ev = xcb_poll_for_event(c)) return ev;
      if (xcb_connection_has_error(c) != 0) return nullptr;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) return nullptr;
      pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    }
  }
};

// Counting owner changes ---------------------------------------------------------------

struct watcher {
  std::mutex mu;
  std::atomic<int64_t> changes{0};
  std::atomic<bool> running{false};
  std::string display;
};

watcher& watch() {
  static auto* w = new watcher();
  return *w;
}

void watchLoop(std::unique_ptr<xconn> x, uint8_t notify) {
  auto& w = watch();
  for (xcb_generic_event_t* ev; (ev = xcb_wait_for_event(x->c)) != nullptr; free(ev))
    if ((ev->response_type & 0x7f) == notify) w.changes++;
  // The connection broke: the next question starts a watcher again.
  w.running = false;
}

void startWatcher(watcher& w) {
  auto x = std::make_unique<xconn>();
  if (!x->open()) return;
  if (!hasExtension(x->c, &xcb_xfixes_id)) return;
  const auto* ext = xcb_get_extension_data(x->c, &xcb_xfixes_id);
  auto* v = xcb_xfixes_query_version_reply(x->c, xcb_xfixes_query_version(x->c, 5, 0), nullptr);
  if (v == nullptr) return;
  free(v);
  const xcb_atom_t clip = x->atom("CLIPBOARD");
  const xcb_window_t win = x->window();
  xcb_xfixes_select_selection_input(x->c, win, clip,
                                    XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
  free(xcb_get_input_focus_reply(x->c, xcb_get_input_focus(x->c), nullptr));
  const auto notify = static_cast<uint8_t>(ext->first_event + XCB_XFIXES_SELECTION_NOTIFY);
  w.running = true;
  std::thread(watchLoop, std::move(x), notify).detach();
}

// STRING is Latin-1 (ICCCM); the program speaks UTF-8.
std::string latin1ToUtf8(const std::string& in) {
  std::string out;
  for (unsigned char c : in) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}
// Characters beyond Latin-1 become '?'.
std::string utf8ToLatin1(const std::string& in) {
  std::string out;
  for (size_t i = 0; i < in.size();) {
    const auto b = static_cast<unsigned char>(in[i]);
    size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + len > in.size()) len = in.size() - i;
    if (len == 1) {
      out += b < 0x80 ? static_cast<char>(b) : '?';
    } else if (len == 2 && b >= 0xC2 && b <= 0xC3) {
      out += static_cast<char>(((b & 0x1F) << 6) | (static_cast<unsigned char>(in[i + 1]) & 0x3F));
    } else {
      out += '?';
    }
    i += len;
  }
  return out;
}

// Reading ------------------------------------------------------------------------------

constexpr auto kReadWithin = std::chrono::seconds(1);

// The property's value, deleting it; type is its type.
std::optional<std::string> takeProperty(xconn& x, xcb_window_t w, xcb_atom_t prop, xcb_atom_t* type) {
  auto* r = xcb_get_property_reply(x.c, xcb_get_property(x.c, 1, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4),
                                   nullptr);
  if (r == nullptr) return std::nullopt;
  *type = r->type;
  std::string out(static_cast<const char*>(xcb_get_property_value(r)),
                  static_cast<size_t>(xcb_get_property_value_length(r)));  // bytes
  free(r);
  return out;
}

// One conversion of the selection to target; nothing when the owner refuses or is too slow.
std::optional<std::string> convert(xconn& x, xcb_window_t w, xcb_atom_t clip, xcb_atom_t target, xcb_atom_t prop,
                                   xcb_atom_t incr, clock::time_point deadline) {
  xcb_convert_selection(x.c, w, clip, target, prop, XCB_CURRENT_TIME);
  xcb_flush(x.c);
  for (;;) {
    xcb_generic_event_t* ev = x.next(deadline);
    if (ev == nullptr) return std::nullopt;
    const bool done = (ev->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
    xcb_atom_t got = XCB_NONE;
    if (done) got = reinterpret_cast<xcb_selection_notify_event_t*>(ev)->property;
    free(ev);
    if (!done) continue;
    if (got == XCB_NONE) return std::nullopt;
    xcb_atom_t type = XCB_NONE;
    auto v = takeProperty(x, w, prop, &type);
    if (v && type == XCB_ATOM_STRING) return latin1ToUtf8(*v);  // whatever was asked for
    if (!v || type != incr) return v;
    // INCR: each deletion asks for the next piece; an empty piece ends it.
    std::string all;
    for (;;) {
      xcb_generic_event_t* pe = x.next(deadline);
      if (pe == nullptr) return std::nullopt;
      bool fresh = false;
      if ((pe->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(pe);
        fresh = p->atom == prop && p->state == XCB_PROPERTY_NEW_VALUE;
      }
      free(pe);
      if (!fresh) continue;
      auto part = takeProperty(x, w, prop, &type);
      if (!part) return std::nullopt;
      if (part->empty()) return all;
      all += type == XCB_ATOM_STRING ? latin1ToUtf8(*part) : *part;
    }
  }
}

// Owning -------------------------------------------------------------------------------

struct owner {
  std::unique_ptr<xconn> x;
  xcb_window_t win = 0;
  std::string text;
  std::string latin1;  // text as STRING
  xcb_atom_t clip = 0, targets = 0, utf8 = 0, text_ = 0, incr = 0;
  size_t chunk = 0;
  struct transfer {
    xcb_atom_t type;
    size_t at;
  };
  std::map<std::pair<xcb_window_t, xcb_atom_t>, transfer> incrs;

  const std::string& of(xcb_atom_t type) const { return type == XCB_ATOM_STRING ? latin1 : text; }

  void reply(const xcb_selection_request_event_t& rq) {
    xcb_atom_t prop = rq.property != XCB_NONE ? rq.property : rq.target;
    if (rq.target == targets) {
      const xcb_atom_t list[] = {targets, utf8, XCB_ATOM_STRING, text_};
      xcb_change_property(x->c, XCB_PROP_MODE_REPLACE, rq.requestor, prop, XCB_ATOM_ATOM, 32, 4, list);
    } else if (rq.target == utf8 || rq.target == XCB_ATOM_STRING || rq.target == text_) {
      const xcb_atom_t type = rq.target == XCB_ATOM_STRING ? xcb_atom_t{XCB_ATOM_STRING} : utf8;
      const std::string& data = of(type);
      if (data.size() <= chunk) {
        xcb_change_property(x->c, XCB_PROP_MODE_REPLACE, rq.requestor, prop, type, 8,
                            static_cast<uint32_t>(data.size()), data.data());
      } else {
        // Too large for one request: the requestor deletes the property for each piece.
        const uint32_t size = static_cast<uint32_t>(data.size());
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(x->c, rq.requestor, XCB_CW_EVENT_MASK, &mask);
        xcb_change_property(x->c, XCB_PROP_MODE_REPLACE, rq.requestor, prop, incr, 32, 1, &size);
        incrs[{rq.requestor, prop}] = {type, 0};
      }
    } else {
      prop = XCB_NONE;
    }
    xcb_selection_notify_event_t ev{};
    ev.response_type = XCB_SELECTION_NOTIFY;
    ev.time = rq.time;
    ev.requestor = rq.requestor;
    ev.selection = rq.selection;
    ev.target = rq.target;
    ev.property = prop;
    xcb_send_event(x->c, 0, rq.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    xcb_flush(x->c);
  }
  void more(const xcb_property_notify_event_t& p) {
    if (p.state != XCB_PROPERTY_DELETE) return;
    auto it = incrs.find({p.window, p.atom});
    if (it == incrs.end()) return;
    auto& t = it->second;
    const std::string& data = of(t.type);
    const size_t n = std::min(chunk, data.size() - t.at);
    xcb_change_property(x->c, XCB_PROP_MODE_REPLACE, p.window, p.atom, t.type, 8, static_cast<uint32_t>(n),
                        data.data() + t.at);
    t.at += n;
    if (n == 0) incrs.erase(it);
    xcb_flush(x->c);
  }
};

void serve(std::unique_ptr<owner> o) {
  bool cleared = false;
  // Pieces already promised are still sent after another client takes the selection.
  while (!cleared || !o->incrs.empty()) {
    xcb_generic_event_t* ev = xcb_wait_for_event(o->x->c);
    if (ev == nullptr) return;
    switch (ev->response_type & 0x7f) {
      case XCB_SELECTION_REQUEST: {
        auto* rq = reinterpret_cast<xcb_selection_request_event_t*>(ev);
        if (!cleared && rq->selection == o->clip) {
          o->reply(*rq);
        } else {
          xcb_selection_request_event_t none = *rq;
          none.target = XCB_NONE;
          o->reply(none);
        }
        break;
      }
      case XCB_SELECTION_CLEAR: cleared = true; break;
      case XCB_PROPERTY_NOTIFY: o->more(*reinterpret_cast<xcb_property_notify_event_t*>(ev)); break;
      default: break;
    }
    free(ev);
  }
}

}  // namespace

int64_t clipChangeID() {
  auto& w = watch();
  std::lock_guard lk(w.mu);
  const char* d = std::getenv("DISPLAY");
  const std::string display = d == nullptr ? "" : d;
  if (!w.running || display != w.display) {
    w.display = display;
    if (!w.running) startWatcher(w);
  }
  return w.changes.load();
}

char* clipRead(size_t* len) {
  xconn x;
  if (!x.open()) return nullptr;
  const xcb_atom_t clip = x.atom("CLIPBOARD"), utf8 = x.atom("UTF8_STRING"), incr = x.atom("INCR"),
                   prop = x.atom("ZVT_CLIPBOARD");
  const xcb_window_t w = x.window();
  const auto deadline = clock::now() + kReadWithin;
  auto v = convert(x, w, clip, utf8, prop, incr, deadline);
  if (!v) v = convert(x, w, clip, XCB_ATOM_STRING, prop, incr, deadline);
  if (!v) return nullptr;
  char* out = static_cast<char*>(std::malloc(v->size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, v->data(), v->size());
  out[v->size()] = '\0';
  *len = v->size();
  return out;
}

void clipFree(char* p) { std::free(p); }

int clipWrite(const char* data, size_t len) {
  auto o = std::make_unique<owner>();
  o->x = std::make_unique<xconn>();
  if (!o->x->open()) return 1;
  o->text.assign(data, len);
  o->latin1 = utf8ToLatin1(o->text);
  o->clip = o->x->atom("CLIPBOARD");
  o->targets = o->x->atom("TARGETS");
  o->utf8 = o->x->atom("UTF8_STRING");
  o->text_ = o->x->atom("TEXT");
  o->incr = o->x->atom("INCR");
  // The core request limit, less the ChangeProperty header: what every client can take.
  o->chunk = static_cast<size_t>(xcb_get_setup(o->x->c)->maximum_request_length) * 4 - 64;
  o->win = o->x->window();
  xcb_set_selection_owner(o->x->c, o->win, o->clip, XCB_CURRENT_TIME);
  auto* r = xcb_get_selection_owner_reply(o->x->c, xcb_get_selection_owner(o->x->c, o->clip), nullptr);
  const bool ours = r != nullptr && r->owner == o->win;
  free(r);
  if (!ours) return 2;
  std::thread(serve, std::move(o)).detach();
  return 0;
}

}  // namespace zvt::desktop::x11
