/*
 * Opens, feeds and closes one session with the desktop portal, for desktops whose compositor
 * offers no session of its own. PortalOpenSession walks the portal's steps in order: create the
 * session, select devices when it takes input, select a monitor, start, then fetch the PipeWire
 * descriptor. Each step but the last answers later through a signal, which request() turns into a
 * blocking call. The state shared by the caller, the input functions and the bus thread sits in
 * one object behind one mutex, which is not held during bus calls. A restore token kept in the
 * state folder can spare the user the share dialog on later starts.
 */
#include "server/desktop/wayland/portal.hpp"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace zvt::desktop::wayland {

namespace {

constexpr char kPortal[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kPRD[] = "org.freedesktop.portal.RemoteDesktop";
constexpr char kPSC[] = "org.freedesktop.portal.ScreenCast";
constexpr char kRequest[] = "org.freedesktop.portal.Request";
constexpr char kSession[] = "org.freedesktop.portal.Session";
// Milliseconds for the calls made here directly through GDBus: property reads and the PipeWire
// descriptor.
constexpr int kCallMs = 5000;
// How long a step without a dialog may take to send its Response; Start waits for dialogWait
// instead.
constexpr auto kStepWait = std::chrono::seconds(10);
// Bits, not a sequence: both together are sent as 3, and the devices granted by Start are tested
// with the same bits.
constexpr uint32_t kDeviceKeyboard = 1, kDevicePointer = 2;
constexpr uint32_t kSourceMonitor = 1;
// The portal's cursor modes are bits too, so they differ from the 0 and 1 of kCursorHidden and
// kCursorEmbedded in bus.hpp.
constexpr uint32_t kPortalCursorHidden = 1, kPortalCursorEmbedded = 2;
constexpr uint32_t kPersistUntilRevoked = 2;
constexpr size_t kTokenFileMax = 4096;

struct unref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using variant = std::unique_ptr<GVariant, unref>;

// mu guards every other field. Functions copy what they need under it and let go before they call
// the bus, since a call can last seconds and the session's callback may come back for the lock.
struct portalState {
  std::mutex mu;
  std::string session;  // the session's handle while one is open
  bool input = false;
  uint32_t node = 0;
  int fd = -1;
  guint closedSub = 0;
  std::function<void()> onClosed;
  std::string stateDir;
  // Two minutes for the user to answer the share dialog.
  std::chrono::milliseconds dialogWait{120000};
  bool useRemote = true;
  std::vector<NativeScreen> lastMon;
  uint64_t tokens = 0;
  PortalVersions versions;
};

// Never destroyed, so a signal handler still running while the process exits finds it intact.
portalState& ps() {
  static auto* s = new portalState();
  return *s;
}

// Unique within the process by its counter and between processes by the pid: the first token of
// pid 4242 is "zvt4242_1". It locks mu, so a caller must not hold it.
std::string nextToken() {
  auto& s = ps();
  std::lock_guard lk(s.mu);
  return "zvt" + std::to_string(::getpid()) + "_" + std::to_string(++s.tokens);
}

// The Request object a call made with this handle_token answers on.
std::string requestPath(GDBusConnection* c, const std::string& token) {
  // The portal derives the path from the caller's unique name without its colon and with dots as
  // underscores: ":1.87" and "zvt4242_1" give ".../request/1_87/zvt4242_1". A path built
  // differently would never see the Response.
  const char* unique = g_dbus_connection_get_unique_name(c);
  std::string sender = unique != nullptr && unique[0] == ':' ? unique + 1 : "";
  for (char& ch : sender)
    if (ch == '.') ch = '_';
  return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

// Shared by the thread that waits and the signal's subscription, each with its own shared_ptr, so
// a Response that comes after the wait timed out still writes to live memory. The last owner
// releases the results.
struct waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  uint32_t code = 2;
  GVariant* results = nullptr;
  ~waiter() {
    if (results != nullptr) g_variant_unref(results);
  }
};

void onResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer p) {
  auto& w = **static_cast<std::shared_ptr<waiter>*>(p);
  std::lock_guard lk(w.mu);
  // Only the first Response counts; a second would overwrite the results and leak their reference.
  if (w.done) return;
  guint32 code = 2;
  GVariant* results = nullptr;
  // "@a{sv}" hands over a reference of its own, which the waiter's destructor gives back.
  g_variant_get(params, "(u@a{sv})", &code, &results);
  w.code = code;
  w.results = results;
  w.done = true;
  w.cv.notify_all();
}

// results is null on every failure, and callers test that rather than why.
struct answered {
  variant results;
  std::string why;  // "" when answered with success
};

// A portal method that answers through a Request: its Response is subscribed to before the
// call, so an answer that comes at once is not missed. args builds the call's parameters
// around the options, which already hold the handle_token.
answered request(GDBusConnection* c, const char* iface, const char* method,
                 const std::function<GVariant*(GVariantBuilder* opts)>& args, std::chrono::milliseconds wait) {
  const std::string token = nextToken();
  const std::string path = requestPath(c, token);
  auto w = std::make_shared<waiter>();
  guint sub = 0;
  // GDBus delivers a signal to the main context that was the thread's default when it subscribed.
  // Subscribing on the bus thread lets the Response arrive while this thread sleeps below. The
  // heap-held shared_ptr belongs to the subscription, whose destroy function deletes it.
  RunOnBus([&] {
    sub = g_dbus_connection_signal_subscribe(
        c, kPortal, kRequest, "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onResponse,
        new std::shared_ptr<waiter>(w), [](gpointer p) { delete static_cast<std::shared_ptr<waiter>*>(p); });
  });
  // args must pass this builder to g_variant_new, which ends it and frees what it holds.
  GVariantBuilder opts;
  g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  std::string why;
  GVariant* r = BusCall(c, kPortal, kPortalPath, iface, method, args(&opts), "(o)", &why);
  answered out;
  // The call itself failed, so no Response will follow and waiting would only use up the time
  // limit.
  if (r == nullptr) {
    g_dbus_connection_signal_unsubscribe(c, sub);
    out.why = why;
    return out;
  }
  g_variant_unref(r);
  std::unique_lock lk(w->mu);
  // The predicate is tested before sleeping, so a Response that came during the call is taken at
  // once.
  const bool got = w->cv.wait_for(lk, wait, [&] { return w->done; });
  lk.unlock();
  g_dbus_connection_signal_unsubscribe(c, sub);
  if (!got) {
    // Closing the request makes the portal take down a dialog nobody waits for any more.
    GVariant* closed = BusCall(c, kPortal, path, kRequest, "Close", nullptr, nullptr);
    if (closed != nullptr) g_variant_unref(closed);
    out.why = std::string(iface) + "." + method + ": no answer in time";
    return out;
  }
  // Response codes: 0 is success, 1 the user's cancel, anything else another end. Once done is set
  // the handler writes nothing more, so the fields are read here without the lock.
  if (w->code == 1) {
    out.why = std::string(iface) + "." + method + ": the user declined";
    return out;
  }
  if (w->code != 0) {
    out.why = std::string(iface) + "." + method + ": the portal ended the request";
    return out;
  }
  // A second reference, because the waiter drops its own when it goes.
  out.results = variant(g_variant_ref(w->results));
  return out;
}

// A property of the portal's interface; 0 with why set when it has none or did not answer.
uint32_t uintProp(GDBusConnection* c, const char* iface, const char* name, std::string* why = nullptr) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(c, kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                                            g_variant_new("(ss)", iface, name), G_VARIANT_TYPE("(v)"),
                                            G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, &err);
  if (r == nullptr) {
    // A portal without the interface answers so; anything else is a portal that did not answer.
    const bool lacks = g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS) ||
                       g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
                       g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY);
    if (why != nullptr)
      *why = lacks ? std::string("the desktop portal has no ") + iface +
                         " (its desktop backend is missing or did not start, as without a compositor)"
                   : std::string("the desktop portal did not answer (") + (err ? err->message : "no reply") + ")";
    g_clear_error(&err);
    return 0;
  }
  GVariant* inner = nullptr;
  g_variant_get(r, "(v)", &inner);
  // A property of another type gives 0 as well, with why left as it was.
  uint32_t v = g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(inner) : 0;
  g_variant_unref(inner);
  g_variant_unref(r);
  return v;
}

// The path is compared with the open session, so a late signal of an earlier one is ignored. The
// callback is copied and run after unlocking, so it may call functions here that take mu.
void onSessionClosed(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant*,
                     gpointer) {
  auto& s = ps();
  std::unique_lock lk(s.mu);
  if (s.session != path) return;
  auto fn = s.onClosed;
  lk.unlock();
  if (fn) fn();
}

// A token is what the portal made: printable, no spaces, of a sane length.
bool tokenSound(const std::string& t) {
  // Space and newline separate the parts of the token file, so a token holding either could not be
  // read back. With 512 characters the longest line is 14 + 1 + 512 + 1 = 528 bytes, well under
  // kTokenFileMax.
  if (t.empty() || t.size() > 512) return false;
  for (unsigned char ch : t)
    if (ch <= ' ' || ch >= 0x7f) return false;
  return true;
}

// Apart from mu, so that asking for the state does not wait while an input event is being
// answered.
std::mutex& inputOrder() {
  static auto* m = new std::mutex();
  return *m;
}

void callInputInOrder(const char* method, GVariant* args) {
  auto& s = ps();
  GDBusConnection* c = BusConnection();
  {
    // Checked again although the callers looked first: the session may have closed since they
    // copied its handle.
    std::lock_guard lk(s.mu);
    if (s.session.empty() || !s.input || c == nullptr) {
      // args is still floating as no call took it; sinking the reference and dropping it frees it.
      g_variant_unref(g_variant_ref_sink(args));
      return;
    }
  }
  // The portal handles its calls on threads of its own, so a button could pass the move
  // before it: each event waits for the one before it to be answered.
  std::lock_guard order(inputOrder());
  GVariant* r = BusCall(c, kPortal, kPortalPath, kPRD, method, args, nullptr);
  if (r != nullptr) g_variant_unref(r);
}

// The options of an input call: none.
GVariant* noOptions() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

}  // namespace

PortalVersions PortalOffered() {
  auto& s = ps();
  {
    std::lock_guard lk(s.mu);
    // Only a found portal is remembered. A version of 0 is asked for again on each call, so a
    // portal that starts later is noticed.
    if (s.versions.screenCast > 0) return s.versions;
  }
  GDBusConnection* c = BusConnection();
  if (c == nullptr) return {0, 0, "no session bus"};
  // Asking starts the portal where the bus can.
  PortalVersions v;
  v.screenCast = uintProp(c, kPSC, "version", &v.why);
  // No reason is collected here: lacking RemoteDesktop is no failure, the session then just shows
  // the screen.
  if (v.screenCast > 0) v.remoteDesktop = uintProp(c, kPRD, "version");
  std::lock_guard lk(s.mu);
  s.versions = v;
  return v;
}

// With an empty folder no token is read or written, so the user is asked on each start.
void SetPortalStateDir(const std::string& dir) {
  auto& s = ps();
  std::lock_guard lk(s.mu);
  s.stateDir = dir;
}

// Read when a session opens, so an open one keeps its kind. With false a screen-cast session is
// made even where RemoteDesktop exists.
void SetPortalRemoteDesktop(bool use) {
  auto& s = ps();
  std::lock_guard lk(s.mu);
  s.useRemote = use;
}

void SetPortalDialogWait(std::chrono::milliseconds wait) {
  auto& s = ps();
  std::lock_guard lk(s.mu);
  s.dialogWait = wait;
}

std::string ReadPortalToken(const std::string& dir, const std::string& kind) {
  if (dir.empty()) return "";
  const std::string path = dir + "/" + kPortalTokenFile;
  // O_NONBLOCK keeps a FIFO of this name from blocking the open, and O_NOFOLLOW refuses a symbolic
  // link. The fstat below then accepts nothing but a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(kTokenFileMax)) {
    // One byte more than allowed, so a file that grew after fstat shows: 4097 bytes read means too
    // long, and text stays empty.
    char buf[kTokenFileMax + 1];
    size_t got = 0;
    for (;;) {
      const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (got == sizeof buf) break;
    }
    if (got <= kTokenFileMax) text.assign(buf, got);
  }
  ::close(fd);
  // One line: the session's kind and its token.
  const std::string head = kind + " ";
  // Another kind's token does not match the head, and a line cut short lacks its newline; both
  // count as no token.
  if (text.rfind(head, 0) != 0 || text.empty() || text.back() != '\n') return "";
  // For "screen-cast abc\n" that is 16 - 12 - 1 = 3 characters, "abc". The head ends in a space
  // and the text in a newline, so the text is at least one longer and the subtraction cannot wrap.
  std::string token = text.substr(head.size(), text.size() - head.size() - 1);
  return tokenSound(token) ? token : "";
}

// Writes a temporary file beside the real one and renames it over, so a reader finds the old line
// or the new one, never a part. On failure the old token stays.
bool WritePortalToken(const std::string& dir, const std::string& kind, const std::string& token) {
  if (dir.empty() || !tokenSound(token)) return false;
  const std::string path = dir + "/" + kPortalTokenFile;
  const std::string tmp = path + ".tmp" + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string text = kind + " " + token + "\n";
  // The umask can take bits from the mode given to open; this sets it exactly.
  bool ok = ::fchmod(fd, 0600) == 0;
  // write may take fewer bytes than offered, so it goes on from where it stopped.
  for (size_t off = 0; ok && off < text.size();) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) ok = false;
    else off += static_cast<size_t>(n);
  }
  // Flushed before the rename, so that after a crash the name does not lead to contents that never
  // reached the disk.
  ok = ok && ::fsync(fd) == 0;
  // close stands first in the condition so that it runs even when an earlier step failed.
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

namespace {

// One try at a session; withToken offers the kept token. refused says the portal turned the
// token down at the step it was offered.
Opened openSession(const SessionStart& start, bool withToken, bool* refused) {
  // One session at a time: the previous one and its descriptor go before a new one is asked for.
  PortalCloseSession();
  GDBusConnection* c = BusConnection();
  if (c == nullptr) return {0, "no session bus"};
  const PortalVersions v = PortalOffered();
  if (v.screenCast == 0) return {0, v.why};
  // With a RemoteDesktop the session takes input too; without one it only shows the screen.
  auto& s = ps();
  std::string dir;
  std::chrono::milliseconds dialogWait;
  bool remote;
  {
    std::lock_guard lk(s.mu);
    dir = s.stateDir;
    dialogWait = s.dialogWait;
    remote = v.remoteDesktop > 0 && s.useRemote;
  }
  // Stored with the token, because a token from one kind of session is not offered to the other.
  const char* kind = remote ? "remote-desktop" : "screen-cast";
  const std::string restore = withToken ? ReadPortalToken(dir, kind) : "";
  const std::string sessionToken = nextToken();
  auto a = request(c, remote ? kPRD : kPSC, "CreateSession",
                   [&](GVariantBuilder* o) {
                     g_variant_builder_add(o, "{sv}", "session_handle_token", g_variant_new_string(sessionToken.c_str()));
                     return g_variant_new("(a{sv})", o);
                   },
                   kStepWait);
  if (!a.results) return {0, a.why};
  const gchar* handle = nullptr;
  if (!g_variant_lookup(a.results.get(), "session_handle", "&s", &handle) || handle == nullptr ||
      !g_variant_is_object_path(handle))
    return {0, "the desktop portal named no session"};
  // Copied, since handle points into the results, which the next step's answer replaces.
  const std::string session = handle;
  guint sub = 0;
  RunOnBus([&] {
    sub = g_dbus_connection_signal_subscribe(c, kPortal, kSession, "Closed", session.c_str(), nullptr,
                                             G_DBUS_SIGNAL_FLAGS_NONE, onSessionClosed, nullptr, nullptr);
  });
  {
    // From here the session is in the shared state, so each later failure has to return through
    // fail, which closes it at the portal and clears the state.
    std::lock_guard lk(s.mu);
    s.session = session;
    s.closedSub = sub;
    s.input = false;
  }
  auto fail = [&](std::string why) {
    PortalCloseSession();
    return Opened{0, std::move(why)};
  };
  if (remote) {
    a = request(c, kPRD, "SelectDevices",
                [&](GVariantBuilder* o) {
                  g_variant_builder_add(o, "{sv}", "types", g_variant_new_uint32(kDeviceKeyboard | kDevicePointer));
                  // Version 1 has no persistence: its user is asked on every start.
                  if (v.remoteDesktop >= 2) {
                    g_variant_builder_add(o, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
                    if (!restore.empty())
                      g_variant_builder_add(o, "{sv}", "restore_token", g_variant_new_string(restore.c_str()));
                  }
                  return g_variant_new("(oa{sv})", session.c_str(), o);
                },
                kStepWait);
    // Any failure of this step counts as a refusal if a token went with it, a timeout included;
    // PortalOpenSession then tries once without.
    if (!a.results) {
      *refused = !restore.empty() && v.remoteDesktop >= 2;
      return fail(a.why);
    }
  }
  // A mode the portal does not list is left out of the request, and its default applies. With
  // modes 3, an embedded cursor (2) is sent; with modes 1 it is not. An unanswered property reads
  // as 0 and sends none.
  const uint32_t cursorModes = uintProp(c, kPSC, "AvailableCursorModes");
  const uint32_t wantCursor = start.cursor ? kPortalCursorEmbedded : kPortalCursorHidden;
  a = request(c, kPSC, "SelectSources",
              [&](GVariantBuilder* o) {
                g_variant_builder_add(o, "{sv}", "types", g_variant_new_uint32(kSourceMonitor));
                // One monitor only, which is why just the first stream is read below.
                g_variant_builder_add(o, "{sv}", "multiple", g_variant_new_boolean(FALSE));
                if ((cursorModes & wantCursor) != 0)
                  g_variant_builder_add(o, "{sv}", "cursor_mode", g_variant_new_uint32(wantCursor));
                // A RemoteDesktop session keeps its token through SelectDevices; a screen-cast
                // one here, from version 4.
                if (!remote && v.screenCast >= 4) {
                  g_variant_builder_add(o, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
                  if (!restore.empty())
                    g_variant_builder_add(o, "{sv}", "restore_token", g_variant_new_string(restore.c_str()));
                }
                return g_variant_new("(oa{sv})", session.c_str(), o);
              },
              kStepWait);
  if (!a.results) {
    *refused = !restore.empty() && !remote;
    return fail(a.why);
  }
  // The user answers the portal's share dialog here, unless the token spared it.
  a = request(c, remote ? kPRD : kPSC, "Start",
              [&](GVariantBuilder* o) { return g_variant_new("(osa{sv})", session.c_str(), "", o); }, dialogWait);
  // Not marked as refused, so a user who declines the dialog is not shown it a second time.
  if (!a.results) return fail(a.why);
  // A restore token serves once, so the new one replaces the kept one. The write's result is not
  // needed: without a stored token the next start simply asks the user.
  const gchar* token = nullptr;
  if (g_variant_lookup(a.results.get(), "restore_token", "&s", &token) && token != nullptr)
    WritePortalToken(dir, kind, token);
  // Stays 0 when the answer has no devices entry, and then no input is primed below.
  guint32 devices = 0;
  g_variant_lookup(a.results.get(), "devices", "u", &devices);
  GVariant* streams = g_variant_lookup_value(a.results.get(), "streams", G_VARIANT_TYPE("a(ua{sv})"));
  if (streams == nullptr || g_variant_n_children(streams) == 0) {
    if (streams != nullptr) g_variant_unref(streams);
    return fail("the desktop portal's session has no stream");
  }
  guint32 node = 0;
  GVariant* props = nullptr;
  // props gets its own reference, so the stream list can be released before it is read.
  g_variant_get_child(streams, 0, "(u@a{sv})", &node, &props);
  g_variant_unref(streams);
  // Position and size are optional; a missing one leaves its zeros, and a monitor without a size
  // is not stored in lastMon.
  NativeScreen mon{0, 0, 0, 0, true};
  g_variant_lookup(props, "position", "(ii)", &mon.x, &mon.y);
  g_variant_lookup(props, "size", "(ii)", &mon.w, &mon.h);
  g_variant_unref(props);
  GVariantBuilder none;
  g_variant_builder_init(&none, G_VARIANT_TYPE("a{sv}"));
  GUnixFDList* fds = nullptr;
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
      c, kPortal, kPortalPath, kPSC, "OpenPipeWireRemote", g_variant_new("(oa{sv})", session.c_str(), &none),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, &fds, nullptr, &err);
  // Copied before the error is cleared, for the message below.
  std::string why = err != nullptr ? err->message : "no descriptor";
  g_clear_error(&err);
  int fd = -1;
  if (r != nullptr && fds != nullptr) {
    gint32 idx = 0;
    // The reply carries an index into the descriptor list, not a descriptor.
    g_variant_get(r, "(h)", &idx);
    // The list hands out a duplicate, which stays open after the list is released and must be
    // closed by its holder.
    fd = g_unix_fd_list_get(fds, idx, nullptr);
  }
  if (r != nullptr) g_variant_unref(r);
  if (fds != nullptr) g_object_unref(fds);
  if (fd < 0) return fail("org.freedesktop.portal.ScreenCast.OpenPipeWireRemote: " + why);
  {
    // The state owns the descriptor from now on and PortalCloseSession closes it. The caller gets
    // the same number on loan and must not close it.
    std::lock_guard lk(s.mu);
    s.fd = fd;
    s.node = node;
    s.input = remote && (devices & kDevicePointer) != 0;
    if (mon.w > 0 && mon.h > 0) s.lastMon = {mon};
  }
  // As with the compositor's own session, its pointer and keyboard are made on their first
  // event, and what comes before the seat has them is dropped: a move by nothing and a key
  // without a symbol make them now.
  if (remote && (devices & (kDeviceKeyboard | kDevicePointer)) != 0) {
    auto prime = [&](const char* method, GVariant* args) {
      GVariant* r = BusCall(c, kPortal, kPortalPath, kPRD, method, args, nullptr);
      if (r != nullptr) g_variant_unref(r);
    };
    if ((devices & kDevicePointer) != 0)
      prime("NotifyPointerMotion", g_variant_new("(o@a{sv}dd)", session.c_str(), noOptions(), 0.0, 0.0));
    if ((devices & kDeviceKeyboard) != 0) {
      // Pressed and released, so that no key stays down.
      prime("NotifyKeyboardKeycode", g_variant_new("(o@a{sv}iu)", session.c_str(), noOptions(), 0, 1u));
      prime("NotifyKeyboardKeycode", g_variant_new("(o@a{sv}iu)", session.c_str(), noOptions(), 0, 0u));
    }
    // Gives the compositor time to make the devices before the first real event; the caller is
    // held up for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return {node, "", fd};
}

}  // namespace

// Makes two tries at most. The second offers no token, so it cannot report a refusal again and its
// result is final.
Opened PortalOpenSession(const SessionStart& start) {
  bool refused = false;
  Opened o = openSession(start, true, &refused);
  if (!refused) return o;
  // A kept token the portal will not take (from another portal, or spoiled) must not stop
  // every later start: it is dropped and the user asked again.
  std::string dir;
  {
    auto& s = ps();
    std::lock_guard lk(s.mu);
    dir = s.stateDir;
  }
  ::unlink((dir + "/" + kPortalTokenFile).c_str());
  return openSession(start, false, &refused);
}

// Takes everything out of the state under the lock and releases it afterwards. A second call, even
// from another thread, finds nothing left, so the descriptor is closed once. As the handle is
// already cleared, a Closed signal from this session no longer reaches the callback.
void PortalCloseSession() {
  auto& s = ps();
  std::string session;
  guint sub = 0;
  int fd = -1;
  {
    std::lock_guard lk(s.mu);
    session = std::move(s.session);
    // A moved-from string has no defined contents, and an empty handle is what marks "no session".
    s.session.clear();
    sub = s.closedSub;
    s.closedSub = 0;
    fd = s.fd;
    s.fd = -1;
    s.input = false;
    s.node = 0;
  }
  GDBusConnection* c = BusConnection();
  if (c != nullptr && sub != 0) g_dbus_connection_signal_unsubscribe(c, sub);
  if (c != nullptr && !session.empty()) {
    GVariant* r = BusCall(c, kPortal, session, kSession, "Close", nullptr, nullptr);
    if (r != nullptr) g_variant_unref(r);
  }
  if (fd >= 0) ::close(fd);
}

// True as soon as the portal has named the session, so also while the user is still looking at the
// dialog.
bool PortalActive() {
  auto& s = ps();
  std::lock_guard lk(s.mu);
  return !s.session.empty();
}

// False until Start has been answered and the descriptor fetched, since input is only set then.
bool PortalInput() {
  auto& s = ps();
  std::lock_guard lk(s.mu);
  return !s.session.empty() && s.input;
}

// Asks for the name's present owner: the remembered versions would still say yes after the portal
// has gone.
bool PortalPresent() {
  GDBusConnection* c = BusConnection();
  return c != nullptr && BusHasOwner(c, kPortal);
}

// Kept from one session to the next until replaced; an empty function turns it off.
void PortalOnClosed(std::function<void()> fn) {
  auto& s = ps();
  std::lock_guard lk(s.mu);
  s.onClosed = std::move(fn);
}

// Empty until a session has reported its monitor's size. The value outlives that session, as
// closing does not clear it.
std::vector<NativeScreen> PortalMonitors() {
  auto& s = ps();
  std::lock_guard lk(s.mu);
  return s.lastMon;
}

void PortalPointerAbsolute(double x, double y) {
  std::string session;
  uint32_t node;
  {
    // Handle and node are copied under one lock, so they belong to the same session; the
    // coordinates are relative to that node's stream.
    auto& s = ps();
    std::lock_guard lk(s.mu);
    session = s.session;
    node = s.node;
  }
  if (session.empty()) return;
  callInputInOrder("NotifyPointerMotionAbsolute",
                   g_variant_new("(o@a{sv}udd)", session.c_str(), noOptions(), node, x, y));
}

namespace {
// Returns a copy, usable after the lock is gone even if the session closes meanwhile.
std::string sessionHandle() {
  auto& s = ps();
  std::lock_guard lk(s.mu);
  return s.session;
}
}  // namespace

void PortalPointerButton(int evdevButton, bool down) {
  const std::string session = sessionHandle();
  if (session.empty()) return;
  callInputInOrder("NotifyPointerButton", g_variant_new("(o@a{sv}iu)", session.c_str(), noOptions(), evdevButton,
                                                        static_cast<guint32>(down ? 1 : 0)));
}

// Axis 0 is vertical and 1 horizontal, so one wheel click down arrives as axis 0, steps 1, and one
// click up as steps -1.
void PortalPointerAxisDiscrete(int axis, int steps) {
  const std::string session = sessionHandle();
  if (session.empty()) return;
  callInputInOrder("NotifyPointerAxisDiscrete",
                   g_variant_new("(o@a{sv}ui)", session.c_str(), noOptions(), static_cast<guint32>(axis), steps));
}

// Takes evdev codes, which are X keycodes less 8: the caller in capture.cpp turns X keycode 38
// into 30.
void PortalKeyboardKeycode(int evdevKey, bool down) {
  const std::string session = sessionHandle();
  if (session.empty()) return;
  callInputInOrder("NotifyKeyboardKeycode", g_variant_new("(o@a{sv}iu)", session.c_str(), noOptions(), evdevKey,
                                                          static_cast<guint32>(down ? 1 : 0)));
}

// The portal's signature wants a signed integer; the cast keeps the value, as keysyms lie far
// below the sign bit.
void PortalKeyboardKeysym(uint32_t keysym, bool down) {
  const std::string session = sessionHandle();
  if (session.empty()) return;
  callInputInOrder("NotifyKeyboardKeysym",
                   g_variant_new("(o@a{sv}iu)", session.c_str(), noOptions(), static_cast<gint32>(keysym),
                                 static_cast<guint32>(down ? 1 : 0)));
}

}  // namespace zvt::desktop::wayland
