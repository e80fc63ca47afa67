/*
 * Runs a screen-cast and remote-input session over the session bus, through Mutter's own
 * interfaces or, where those are absent, through the portal functions. All callers share one
 * process-wide state behind a mutex; signals arrive on a dedicated bus thread, while calls that
 * need an answer block the thread that makes them. OpenSession() creates the remote-desktop
 * session, ties a screen cast to it, subscribes, starts it and waits for the PipeWire node. Input
 * is then posted without waiting for replies, and the clipboard uses the session's selection calls
 * or the WlClip functions. CloseSession() takes all of this down and also runs before each new
 * session.
 */
#include "server/desktop/wayland/bus.hpp"

#include "server/desktop/wayland/portal.hpp"
#include "server/desktop/wayland/wlclip.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <future>
#include <thread>

namespace zvt::desktop::wayland {

namespace {

constexpr char kRD[] = "org.gnome.Mutter.RemoteDesktop";
constexpr char kRDPath[] = "/org/gnome/Mutter/RemoteDesktop";
constexpr char kRDSession[] = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr char kSC[] = "org.gnome.Mutter.ScreenCast";
constexpr char kSCPath[] = "/org/gnome/Mutter/ScreenCast";
constexpr char kSCSession[] = "org.gnome.Mutter.ScreenCast.Session";
constexpr char kSCStream[] = "org.gnome.Mutter.ScreenCast.Stream";
// The longest a blocking call may hold its thread, in milliseconds.
constexpr int kCallMs = 5000;
constexpr char kTextMime[] = "text/plain;charset=utf-8";
// A clipboard text larger than this is not read.
constexpr size_t kClipMax = 16u << 20;

// unique_ptr never calls its deleter on null, so a variant holding a failed call's null needs no
// special case.
struct unref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using variant = std::unique_ptr<GVariant, unref>;

// The bus thread: a main context of its own, where every signal handler runs.
struct busState {
  // Session code copies what it needs under this lock and releases it before waiting for a reply,
  // so onSignal() can take it meanwhile. conn() does hold it while connecting.
  std::mutex mu;
  GDBusConnection* conn = nullptr;
  // Made once and kept when the connection is replaced, so the same thread serves the next
  // connection too.
  GMainContext* ctx = nullptr;
  std::thread loop;

  // The session, while one is open.
  std::string rd, sc, stream;
  std::vector<guint> subs;
  uint32_t node = 0;
  // Kept apart from node because the signal may arrive before OpenSession() begins to wait; the
  // flag remembers it.
  bool nodeSeen = false;
  std::condition_variable nodeCv;
  // Outlives a session: neither opening nor closing one clears it.
  std::function<void()> onClosed;

  bool clipEnabled = false;
  // Not reset between sessions, so a caller comparing counts never sees it go back.
  int64_t clipChanges = 0;
  bool clipOurs = false;
  std::string clipText;  // what we own, served on the compositor's transfers
};

// Never destroyed, because the detached bus thread may still use it while the process exits.
busState& st() {
  static auto* s = new busState();
  return *s;
}

// The session bus connection with its thread started; null without a bus.
GDBusConnection* conn() {
  auto& s = st();
  std::lock_guard lk(s.mu);
  // A connection the bus has dropped is replaced here, on the next call that needs one.
  if (s.conn != nullptr && !g_dbus_connection_is_closed(s.conn)) return s.conn;
  if (s.conn != nullptr) g_object_unref(s.conn);
  GError* err = nullptr;
  // A private connection: closing it never touches a connection the process's other libraries share.
  gchar* addr = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (addr == nullptr) {
    g_clear_error(&err);
    s.conn = nullptr;
    return nullptr;
  }
  s.conn = g_dbus_connection_new_for_address_sync(
      addr, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(addr);
  g_clear_error(&err);
  // With exit-on-close set, GIO ends the process when the bus goes away. Off, the loss only shows
  // as a closed connection.
  if (s.conn != nullptr) g_dbus_connection_set_exit_on_close(s.conn, FALSE);
  if (s.ctx == nullptr) {
    s.ctx = g_main_context_new();
    // The thread owns the context before anything is invoked on it: an invoke on a context
    // no thread owns runs in the caller, whose subscriptions would never be dispatched.
    std::promise<void> owned;
    s.loop = std::thread([ctx = s.ctx, &owned] {
      // Pushing the context also acquires it for this thread, and makes it the one to which
      // subscriptions made here deliver their signals.
      g_main_context_push_thread_default(ctx);
      GMainLoop* l = g_main_loop_new(ctx, FALSE);
      owned.set_value();
      g_main_loop_run(l);
    });
    // The wait also keeps owned alive, as the thread holds it by reference.
    owned.get_future().wait();
    s.loop.detach();
  }
  return s.conn;
}

// Blocks until the reply, an error or the time limit, and returns null on failure. Floating args
// are consumed either way. A null type accepts any reply, and why is written only on failure, as
// interface, dot, method, colon and the error's message.
variant call(GDBusConnection* c, const char* dest, const std::string& path, const char* iface, const char* method,
             GVariant* args, const char* type, std::string* why = nullptr) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(c, dest, path.c_str(), iface, method, args,
                                            type ? G_VARIANT_TYPE(type) : nullptr, G_DBUS_CALL_FLAGS_NONE, kCallMs,
                                            nullptr, &err);
  if (r == nullptr) {
    if (why != nullptr) *why = std::string(iface) + "." + method + ": " + (err ? err->message : "failed");
    g_clear_error(&err);
  }
  return variant(r);
}

// Runs fn on the bus thread and waits, so a subscription's handlers are dispatched there.
void onBusThread(std::function<void()> fn) {
  // conn() must have succeeded once, or there is no context to invoke on. The caller must not hold
  // the state's mutex if fn takes it. Called from the bus thread itself, fn runs at once and the
  // wait below finds done already set.
  auto& s = st();
  struct job {
    std::function<void()> fn;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  } j;
  j.fn = std::move(fn);
  g_main_context_invoke(
      s.ctx,
      [](gpointer p) -> gboolean {
        auto* j = static_cast<job*>(p);
        j->fn();
        // The job lives on the waiting caller's stack. Notifying under its lock keeps the caller
        // from waking and destroying it while notify_all() still uses it.
        std::lock_guard lk(j->mu);
        j->done = true;
        j->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      &j);
  std::unique_lock lk(j.mu);
  j.cv.wait(lk, [&] { return j.done; });
}

std::optional<variant> prop(GDBusConnection* c, const char* dest, const std::string& path, const char* iface,
                            const char* name) {
  // Get wraps the value in a variant. The inner value is returned with a reference of its own, so
  // it outlives the reply.
  auto r = call(c, dest, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name), "(v)");
  if (!r) return std::nullopt;
  GVariant* inner = nullptr;
  g_variant_get(r.get(), "(v)", &inner);
  return variant(inner);
}

// A failed call counts as no owner. A service that could be started but is not running has none
// either.
bool hasOwner(GDBusConnection* c, const char* name) {
  auto r = call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                g_variant_new("(s)", name), "(b)");
  gboolean b = FALSE;
  if (r) g_variant_get(r.get(), "(b)", &b);
  return b != FALSE;
}

// The compositor wants our clipboard text: written to the descriptor it gives.
void serveTransfer(GDBusConnection* c, const std::string& rd, uint32_t serial) {
  // Copied, so that ClipWrite() can replace the text while a slow reader is still draining this
  // one.
  std::string text;
  {
    auto& s = st();
    std::lock_guard lk(s.mu);
    text = s.clipText;
  }
  GUnixFDList* out = nullptr;
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(c, kRD, rd.c_str(), kRDSession, "SelectionWrite",
                                                              g_variant_new("(u)", serial), G_VARIANT_TYPE("(h)"),
                                                              G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, &out, nullptr,
                                                              &err);
  g_clear_error(&err);
  bool ok = false;
  if (r != nullptr && out != nullptr) {
    gint32 idx = 0;
    g_variant_get(r, "(h)", &idx);
    // The list hands out a duplicate, which is ours to close whatever happens to the list.
    const int fd = g_unix_fd_list_get(out, idx, nullptr);
    if (fd >= 0) {
      ok = true;
      for (size_t off = 0; off < text.size();) {
        // A pipe may take only part of the text, so the loop goes on from where the last write
        // ended.
        const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n <= 0) {
          ok = false;
          break;
        }
        off += static_cast<size_t>(n);
      }
      ::close(fd);
    }
  }
  if (r != nullptr) g_variant_unref(r);
  if (out != nullptr) g_object_unref(out);
  // Sent even when no descriptor came, with FALSE, so that the compositor can end the transfer.
  call(c, kRD, rd, kRDSession, "SelectionWriteDone", g_variant_new("(ub)", serial, ok ? TRUE : FALSE), nullptr);
}

// Serves both subscriptions, on the bus thread. Each branch compares the object path with the
// current session's, so a late signal from an earlier session is ignored.
void onSignal(GDBusConnection* c, const gchar*, const gchar* path, const gchar*, const gchar* name, GVariant* params,
              gpointer) {
  auto& s = st();
  std::unique_lock lk(s.mu);
  if (std::strcmp(name, "PipeWireStreamAdded") == 0 && s.stream == path) {
    guint32 node = 0;
    g_variant_get(params, "(u)", &node);
    s.node = node;
    s.nodeSeen = true;
    s.nodeCv.notify_all();
  } else if (std::strcmp(name, "Closed") == 0 && s.rd == path) {
    auto fn = s.onClosed;
    // The callback runs unlocked because it may call back into functions that take this mutex,
    // such as CloseSession().
    lk.unlock();
    if (fn) fn();
  } else if (std::strcmp(name, "SelectionOwnerChanged") == 0 && s.rd == path) {
    GVariant* opts = nullptr;
    g_variant_get(params, "(@a{sv})", &opts);
    gboolean ours = FALSE;
    g_variant_lookup(opts, "session-is-owner", "b", &ours);
    g_variant_unref(opts);
    // Our own SetSelection counts as a change too; this flag tells it from another program's.
    s.clipOurs = ours != FALSE;
    s.clipChanges++;
  } else if (std::strcmp(name, "SelectionTransfer") == 0 && s.rd == path) {
    const gchar* mime = nullptr;
    guint32 serial = 0;
    g_variant_get(params, "(&su)", &mime, &serial);
    const std::string rd = s.rd;
    // serveTransfer() takes the mutex itself and then blocks on the bus and on the reader. The
    // requested type is not passed on, as every offered type gets the same text.
    lk.unlock();
    serveTransfer(c, rd, serial);
  }
}

// A descriptor read to its end, bounded in size and time.
std::optional<std::string> readAll(int fd) {
  std::string out;
  // One deadline for the whole text, not for each read: after 1500 ms of slow data, the next poll
  // waits at most 500 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  char buf[65536];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an error gives up the whole text; a part is never returned as if it were all.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    // Tested before appending: a text of exactly 16777216 bytes passes, and one byte more is
    // refused.
    if (out.size() + static_cast<size_t>(n) > kClipMax) return std::nullopt;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Takes over args, which come floating from g_variant_new. Failures are not reported, so a lost
// event goes unnoticed by the caller.
void postInput(const char* method, GVariant* args) {
  auto& s = st();
  std::string rd;
  GDBusConnection* c;
  {
    std::lock_guard lk(s.mu);
    rd = s.rd;
    c = s.conn;
  }
  if (rd.empty() || c == nullptr) {
    // Nothing will consume the floating value here, so it is sunk and released.
    g_variant_unref(g_variant_ref_sink(args));
    return;
  }
  // Calls on one connection keep their order; no reply is waited for.
  g_dbus_connection_call(c, kRD, rd.c_str(), kRDSession, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, kCallMs,
                         nullptr, nullptr, nullptr);
}

}  // namespace

// The reference stays with the shared state; the caller borrows it and must not release it.
GDBusConnection* BusConnection() { return conn(); }
GVariant* BusCall(GDBusConnection* c, const char* dest, const std::string& path, const char* iface, const char* method,
                  GVariant* args, const char* type, std::string* why) {
  // Ownership passes to the caller, who must unref a non-null result.
  return call(c, dest, path, iface, method, args, type, why).release();
}
void RunOnBus(std::function<void()> fn) { onBusThread(std::move(fn)); }
bool BusHasOwner(GDBusConnection* c, const char* name) { return hasOwner(c, name); }

struct monitorInfo {
  NativeScreen s;
  std::string connector;
};

// Joins two lists from one reply: connectors with their modes give the pixel size, logical
// monitors give position, scale and rotation. A connector without a current mode is left out. The
// state is asked for anew on each call, and the result is empty when it cannot be had.
static std::vector<monitorInfo> monitorInfos() {
  std::vector<monitorInfo> out;
  GDBusConnection* c = conn();
  if (c == nullptr) return out;
  auto r = call(c, "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig", "org.gnome.Mutter.DisplayConfig",
                "GetCurrentState", nullptr, "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})");
  if (!r) return out;
  guint32 serial = 0;
  GVariantIter *mons = nullptr, *logical = nullptr;
  GVariant* props = nullptr;
  g_variant_get(r.get(), "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})@a{sv})", &serial, &mons, &logical, &props);
  // Stays 1 when the property is missing, so sizes are then divided by the scale.
  guint32 layout = 1;
  g_variant_lookup(props, "layout-mode", "u", &layout);
  g_variant_unref(props);
  // The current mode of each connector.
  struct mode {
    std::string connector;
    int w = 0, h = 0;
  };
  std::vector<mode> modes;
  {
    const gchar *connector, *vendor, *product, *serialNo;
    GVariantIter* ms = nullptr;
    GVariant* mprops = nullptr;
    // The loop call frees the previous round's values itself, so the body must neither free them
    // nor break out early.
    while (g_variant_iter_loop(mons, "((&s&s&s&s)a(siiddada{sv})@a{sv})", &connector, &vendor, &product, &serialNo,
                               &ms, &mprops)) {
      const gchar* id;
      gint32 w, h;
      gdouble rate, pref;
      GVariantIter* scales = nullptr;
      GVariant* modeProps = nullptr;
      while (g_variant_iter_loop(ms, "(&siidd@ad@a{sv})", &id, &w, &h, &rate, &pref, &scales, &modeProps)) {
        gboolean current = FALSE;
        g_variant_lookup(modeProps, "is-current", "b", &current);
        if (current) modes.push_back({connector, w, h});
      }
      (void)scales;
    }
  }
  g_variant_iter_free(mons);
  {
    gint32 x, y;
    gdouble scale;
    guint32 transform;
    gboolean primary;
    GVariant* spec = nullptr;
    GVariant* lprops = nullptr;
    while (g_variant_iter_loop(logical, "(iidub@a(ssss)@a{sv})", &x, &y, &scale, &transform, &primary, &spec, &lprops)) {
      if (g_variant_n_children(spec) == 0) continue;
      const gchar* connector = nullptr;
      // Mirrored connectors share one logical monitor; the first stands for them all.
      g_variant_get_child(spec, 0, "(&s&s&s&s)", &connector, nullptr, nullptr, nullptr);
      for (const auto& m : modes)
        if (m.connector == connector) {
          monitorInfo info;
          info.connector = connector;
          // In layout 1, a 3840x2160 mode at scale 2 becomes 1920x1080; in other layouts it keeps
          // its pixels. Fractions are cut off: 2560 at scale 1.5 gives 1706.
          const double div = layout == 1 && scale > 0 ? scale : 1;
          // A monitor turned a quarter (90°, 270° and their flipped forms) lies on its side.
          const bool turned = transform % 2 == 1;
          // With transform 1, a 1920x1080 mode becomes 1080x1920 before scaling.
          const int w = turned ? m.h : m.w, h = turned ? m.w : m.h;
          info.s = {x, y, static_cast<int>(w / div), static_cast<int>(h / div), primary != FALSE};
          out.push_back(info);
        }
    }
  }
  g_variant_iter_free(logical);
  return out;
}

std::vector<NativeScreen> Monitors() {
  std::vector<NativeScreen> out;
  for (const auto& m : monitorInfos()) out.push_back(m.s);
  // A desktop without the compositor's display configuration shows what its portal stream did.
  if (out.empty() && ViaPortal()) return PortalMonitors();
  return out;
}

// In the same order as Monitors() when that comes from the display configuration. The portal's
// monitors have no names here, so the list is then empty.
std::vector<std::string> Connectors() {
  std::vector<std::string> out;
  for (const auto& m : monitorInfos()) out.push_back(m.connector);
  return out;
}

// Both names are needed, since a session is made of one object from each.
static bool compositorOffered(GDBusConnection* c) { return c != nullptr && hasOwner(c, kRD) && hasOwner(c, kSC); }

bool Offered() {
  GDBusConnection* c = conn();
  return compositorOffered(c) || (c != nullptr && PortalOffered().screenCast > 0);
}

// Empty means a session can be offered. The tests follow the order of Offered(), so the two agree.
std::string NotOfferedWhy() {
  GDBusConnection* c = conn();
  if (c == nullptr) return "the session bus does not open";
  if (compositorOffered(c)) return "";
  const PortalVersions v = PortalOffered();
  if (v.screenCast > 0) return "";
  return "the compositor's org.gnome.Mutter.RemoteDesktop is not on the session bus, and " + v.why;
}

// Worked out from the bus on each call, with the compositor's interfaces preferred. The input
// functions ask PortalActive() instead, which costs them no bus call here.
bool ViaPortal() {
  GDBusConnection* c = conn();
  return c != nullptr && !compositorOffered(c) && PortalOffered().screenCast > 0;
}

Opened OpenSession(const SessionStart& start) {
  // The state has room for one session, so the previous one goes first, whichever path the new one
  // takes.
  CloseSession();
  GDBusConnection* c = conn();
  if (c == nullptr) return {0, "no session bus"};
  if (ViaPortal()) return PortalOpenSession(start);
  std::string why;
  auto r = call(c, kRD, kRDPath, kRD, "CreateSession", nullptr, "(o)", &why);
  if (!r) return {0, why};
  const gchar* p = nullptr;
  g_variant_get(r.get(), "(&o)", &p);
  const std::string rd = p;
  auto& s = st();
  {
    std::lock_guard lk(s.mu);
    // Stored before the next step can fail, so that CloseSession() knows which session to stop.
    s.rd = rd;
    s.node = 0;
    s.nodeSeen = false;
    s.clipEnabled = false;
    s.clipOurs = false;
  }
  // Must be called without the mutex held, because CloseSession() takes it.
  auto fail = [&](std::string reason) {
    CloseSession();
    return Opened{0, std::move(reason)};
  };
  auto sid = prop(c, kRD, rd, kRDSession, "SessionId");
  if (!sid) return fail("no SessionId on the remote-desktop session");
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  // This id ties the cast to the remote-desktop session, so the single Start below covers both.
  g_variant_builder_add(&b, "{sv}", "remote-desktop-session-id", g_variant_new_string(g_variant_get_string(sid->get(), nullptr)));
  r = call(c, kSC, kSCPath, kSC, "CreateSession", g_variant_new("(a{sv})", &b), "(o)", &why);
  if (!r) return fail(why);
  g_variant_get(r.get(), "(&o)", &p);
  const std::string sc = p;
  // A cursor mode the compositor does not list is not asked for.
  guint32 modes = 0;
  // If the property cannot be read, modes stays 0 and the compositor's default cursor mode
  // applies.
  if (auto m = prop(c, kSC, kSCPath, kSC, "AvailableCursorModes")) modes = g_variant_get_uint32(m->get());
  const uint32_t want = start.cursor ? kCursorEmbedded : kCursorHidden;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  // The property is a bit set: a value of 3 admits modes 0 and 1 but not 2.
  if ((modes & (1u << want)) != 0) g_variant_builder_add(&b, "{sv}", "cursor-mode", g_variant_new_uint32(want));
  std::string connector = start.connector;
  // With no connector asked for, the first monitor is recorded; with no monitor at all, a virtual
  // one.
  if (connector.empty()) {
    auto mons = monitorInfos();
    if (!mons.empty()) connector = mons.front().connector;
  }
  if (!connector.empty())
    r = call(c, kSC, sc, kSCSession, "RecordMonitor", g_variant_new("(sa{sv})", connector.c_str(), &b), "(o)", &why);
  else
    r = call(c, kSC, sc, kSCSession, "RecordVirtual", g_variant_new("(a{sv})", &b), "(o)", &why);
  if (!r) return fail(why);
  g_variant_get(r.get(), "(&o)", &p);
  const std::string stream = p;
  {
    // Set before subscribing, because onSignal() drops a node signal whose path is not s.stream.
    std::lock_guard lk(s.mu);
    s.sc = sc;
    s.stream = stream;
  }
  // Subscribed before Start, or the node could be announced with nobody listening. The mutex is
  // free here, as the lambda takes it on the bus thread.
  onBusThread([&] {
    std::lock_guard lk(s.mu);
    s.subs.push_back(g_dbus_connection_signal_subscribe(c, kSC, kSCStream, "PipeWireStreamAdded", stream.c_str(),
                                                        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onSignal, nullptr, nullptr));
    // No member name is given, so this one subscription brings Closed and both selection signals.
    s.subs.push_back(g_dbus_connection_signal_subscribe(c, kRD, kRDSession, nullptr, rd.c_str(), nullptr,
                                                        G_DBUS_SIGNAL_FLAGS_NONE, onSignal, nullptr, nullptr));
  });
  r = call(c, kRD, rd, kRDSession, "Start", nullptr, nullptr, &why);
  if (!r) return fail(why);
  // The compositor makes the session's pointer and keyboard on their first event and drops
  // what comes before the seat has them: a move by nothing and a key without a symbol make
  // them now, while the first picture is awaited.
  const auto primed = std::chrono::steady_clock::now();
  call(c, kRD, rd, kRDSession, "NotifyPointerMotionRelative", g_variant_new("(dd)", 0.0, 0.0), nullptr);
  call(c, kRD, rd, kRDSession, "NotifyKeyboardKeycode", g_variant_new("(ub)", 0u, TRUE), nullptr);
  call(c, kRD, rd, kRDSession, "NotifyKeyboardKeycode", g_variant_new("(ub)", 0u, FALSE), nullptr);
  uint32_t node = 0;
  {
    std::unique_lock lk(s.mu);
    // Returns at once if the node was announced during the calls above.
    if (!s.nodeCv.wait_for(lk, std::chrono::seconds(5), [&] { return s.nodeSeen; })) {
      // Released by hand, since fail() needs the mutex.
      lk.unlock();
      return fail("the screen-cast stream named no PipeWire node");
    }
    node = s.node;
  }
  // Counts from the priming, not from now: if the node took 200 ms, this waits about 100 more, and
  // after 300 it does not wait.
  std::this_thread::sleep_until(primed + std::chrono::milliseconds(300));
  // The clipboard is the session's where it offers one.
  GVariantBuilder none;
  g_variant_builder_init(&none, G_VARIANT_TYPE("a{sv}"));
  // A refusal does not fail the session; clipByTools() then turns to the tools.
  const bool clip = static_cast<bool>(call(c, kRD, rd, kRDSession, "EnableClipboard", g_variant_new("(a{sv})", &none), nullptr));
  {
    std::lock_guard lk(s.mu);
    s.clipEnabled = clip;
  }
  return {node, ""};
}

void CloseSession() {
  auto& s = st();
  std::string rd;
  std::vector<guint> subs;
  GDBusConnection* c;
  {
    std::lock_guard lk(s.mu);
    // Emptied before Stop is sent, so a Closed signal caused by our own Stop matches no session
    // and does not run onClosed. A second call finds nothing left to stop.
    rd = std::move(s.rd);
    s.rd.clear();
    s.sc.clear();
    s.stream.clear();
    subs = std::move(s.subs);
    s.subs.clear();
    s.clipEnabled = false;
    s.clipOurs = false;
    c = s.conn;
  }
  WlClipStop();
  PortalCloseSession();
  if (c == nullptr) return;
  // Done on copies, outside the lock, as is the blocking Stop after it.
  for (guint id : subs) g_dbus_connection_signal_unsubscribe(c, id);
  if (!rd.empty()) call(c, kRD, rd, kRDSession, "Stop", nullptr, nullptr);
}

bool CompositorPresent() {
  if (PortalActive()) return PortalPresent();
  GDBusConnection* c;
  {
    auto& s = st();
    std::lock_guard lk(s.mu);
    // Reads the stored connection and does not go through conn(), which would open a new one and
    // hide that the old one was lost.
    c = s.conn;
  }
  return c != nullptr && !g_dbus_connection_is_closed(c) && hasOwner(c, kRD);
}

void OnSessionClosed(std::function<void()> fn) {
  auto& s = st();
  // Gets its copy first, because fn is moved from below.
  PortalOnClosed(fn);
  std::lock_guard lk(s.mu);
  s.onClosed = std::move(fn);
}

void PointerAbsolute(double x, double y) {
  if (PortalActive()) return PortalPointerAbsolute(x, y);
  std::string stream;
  {
    auto& s = st();
    std::lock_guard lk(s.mu);
    stream = s.stream;
  }
  // An absolute position is relative to a stream, so without one there is nothing to send.
  if (stream.empty()) return;
  postInput("NotifyPointerMotionAbsolute", g_variant_new("(sdd)", stream.c_str(), x, y));
}

void PointerButton(int evdevButton, bool down) {
  if (PortalActive()) return PortalPointerButton(evdevButton, down);
  postInput("NotifyPointerButton", g_variant_new("(ib)", evdevButton, down ? TRUE : FALSE));
}

void PointerAxisDiscrete(int axis, int steps) {
  if (PortalActive()) return PortalPointerAxisDiscrete(axis, steps);
  postInput("NotifyPointerAxisDiscrete", g_variant_new("(ui)", static_cast<guint32>(axis), steps));
}

void KeyboardKeycode(int evdevKey, bool down) {
  if (PortalActive()) return PortalKeyboardKeycode(evdevKey, down);
  postInput("NotifyKeyboardKeycode", g_variant_new("(ub)", static_cast<guint32>(evdevKey), down ? TRUE : FALSE));
}

void KeyboardKeysym(uint32_t keysym, bool down) {
  if (PortalActive()) return PortalKeyboardKeysym(keysym, down);
  postInput("NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, down ? TRUE : FALSE));
}

// A session whose interface has no selection calls uses the wl-clipboard tools instead.
static bool clipByTools() {
  // The portal's sessions here have no selection calls.
  if (PortalActive()) return WlClipAvailable();
  auto& s = st();
  {
    std::lock_guard lk(s.mu);
    // With no session open the tools are not used either, so reads and writes then fail.
    if (s.rd.empty() || s.clipEnabled) return false;
  }
  return WlClipAvailable();
}

int64_t ClipChanges() {
  if (clipByTools()) return WlClipChanges();
  auto& s = st();
  std::lock_guard lk(s.mu);
  return s.clipChanges;
}

std::optional<std::string> ClipRead() {
  if (clipByTools()) return WlClipRead();
  auto& s = st();
  std::string rd;
  GDBusConnection* c;
  {
    std::lock_guard lk(s.mu);
    if (s.rd.empty() || !s.clipEnabled) return std::nullopt;
    // Our own text is answered from memory, without a transfer over the bus.
    if (s.clipOurs) return s.clipText;
    rd = s.rd;
    c = s.conn;
  }
  GUnixFDList* out = nullptr;
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(c, kRD, rd.c_str(), kRDSession, "SelectionRead",
                                                              g_variant_new("(s)", kTextMime), G_VARIANT_TYPE("(h)"),
                                                              G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, &out, nullptr,
                                                              &err);
  g_clear_error(&err);
  std::optional<std::string> text;
  if (r != nullptr && out != nullptr) {
    gint32 idx = 0;
    g_variant_get(r, "(h)", &idx);
    const int fd = g_unix_fd_list_get(out, idx, nullptr);
    if (fd >= 0) {
      // Stays empty if the owner is too slow or sends too much; an empty clipboard text is a
      // value, not a failure.
      text = readAll(fd);
      ::close(fd);
    }
  }
  if (r != nullptr) g_variant_unref(r);
  if (out != nullptr) g_object_unref(out);
  return text;
}

bool ClipWrite(const std::string& text) {
  if (clipByTools()) return WlClipWrite(text);
  auto& s = st();
  std::string rd;
  GDBusConnection* c;
  {
    std::lock_guard lk(s.mu);
    if (s.rd.empty() || !s.clipEnabled) return false;
    rd = s.rd;
    c = s.conn;
    // Stored before the offer is made, since a transfer may be asked for as soon as the compositor
    // has it.
    s.clipText = text;
  }
  GVariantBuilder mimes;
  g_variant_builder_init(&mimes, G_VARIANT_TYPE("as"));
  for (const char* m : {kTextMime, "text/plain", "UTF8_STRING", "STRING", "TEXT"}) g_variant_builder_add(&mimes, "s", m);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "mime-types", g_variant_builder_end(&mimes));
  // True means the offer was accepted. The text itself moves later, when a SelectionTransfer
  // signal asks for it.
  return static_cast<bool>(call(c, kRD, rd, kRDSession, "SetSelection", g_variant_new("(a{sv})", &b), nullptr));
}

}  // namespace zvt::desktop::wayland
