// orvane-sniwatcher: a stand-in status-notifier watcher and host for the GUI tests. It owns
// org.kde.StatusNotifierWatcher on the session bus, reports a host (unless --no-host), and
// speaks lines: it prints "ready", "registered <service>" and "newicon"; it takes "props"
// (answers "props title=… id=… status=… sizes=… max=… centre=… tooltip=<title>: <text>", the
// 18 px pixmap's largest alpha and the alpha of the white at its centre),
// "activate <x> <y>" (answers "ok" or "error …") and "quit".
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Parsed at startup into the introspection data the object is registered with. GDBus checks
// incoming calls against it, so a method or property missing here does not reach onMethod or
// onProperty.
constexpr const char* kXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

// The one state all callbacks share. It remembers a single item: a new registration replaces the
// one before. An empty service means no item has registered yet, and iconSignal 0 means there is
// no subscription to drop.
struct State {
  GDBusConnection* bus = nullptr;
  GMainLoop* loop = nullptr;
  bool host = true;
  std::string service;  // bus name of the last item
  std::string path = "/StatusNotifierItem";
  guint iconSignal = 0;
};
State st;

// Writes one protocol line. The flush is needed because stdout to a pipe is block-buffered, and a
// test waiting for the line would otherwise not get it.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Reads one property of the registered item, waiting up to 5 s. The reply wraps the value in a
// variant, which is unpacked here. The caller owns the result and must unref it; on null the
// caller must free err if it was set.
GVariant* itemProperty(const char* name, GError** err) {
  GVariant* r = g_dbus_connection_call_sync(st.bus, st.service.c_str(), st.path.c_str(),
                                            "org.freedesktop.DBus.Properties", "Get",
                                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
                                            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, err);
  if (!r) return nullptr;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  g_variant_unref(r);
  return v;
}

std::string stringProperty(const char* name) {
  GError* err = nullptr;
  GVariant* v = itemProperty(name, &err);
  if (!v) {
    if (err) g_error_free(err);
    return "?";
  }
  // A value of another D-Bus type gives the same "?" as a failed read, since g_variant_get_string
  // may only be used on string types.
  std::string s = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "?";
  g_variant_unref(v);
  return s;
}

// Answers "props" with one line whatever fails: an unreadable part keeps its default ("?", an
// empty sizes list, or -1). The D-Bus calls block the main loop, so signals arriving meanwhile are
// reported after this line.
void props() {
  std::string line = "props title=" + stringProperty("Title") + " id=" + stringProperty("Id") +
                     " status=" + stringProperty("Status");
  GError* err = nullptr;
  GVariant* pix = itemProperty("IconPixmap", &err);
  std::string sizes;
  int maxAlpha = -1, centre = -1;
  if (pix) {
    GVariantIter it;
    g_variant_iter_init(&it, pix);
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    // "@ay" hands out a new reference to the byte array on each pass, hence the unref at the end
    // of the loop body.
    while (g_variant_iter_next(&it, "(ii@ay)", &w, &h, &bytes)) {
      // Only widths are listed, so pixmaps 18 and 24 pixels wide give "18,24".
      sizes += (sizes.empty() ? "" : ",") + std::to_string(w);
      gsize n = 0;
      const auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
      // The length test keeps the reads below inside the array: 18 x 18 pixels of 4 bytes are 1296
      // bytes. Without such a pixmap, max and centre stay -1, which differs from 0 for a fully
      // transparent one.
      if (w == 18 && h == 18 && n == 18u * 18u * 4u) {
        maxAlpha = 0;
        for (gsize i = 0; i < n; i += 4) maxAlpha = std::max<int>(maxAlpha, data[i]);
        // ARGB: alpha first. The white drawn there; the icon's dark rim counts as none.
        const uint8_t* c = data + (9 * 18 + 9) * 4;
        // The pixel is row 9, column 9, at byte (9 * 18 + 9) * 4 = 684. Its red byte stands for
        // brightness: from 128 up the alpha is reported, below that 0.
        centre = c[1] >= 128 ? c[0] : 0;
      }
      g_variant_unref(bytes);
    }
    g_variant_unref(pix);
  } else if (err) {
    g_error_free(err);
  }
  std::string tip = "?";
  err = nullptr;
  if (GVariant* t = itemProperty("ToolTip", &err)) {
    const char *icon = nullptr, *title = nullptr, *text = nullptr;
    GVariantIter* pixmaps = nullptr;
    if (g_variant_is_of_type(t, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
      // The "&s" strings point into t, so tip has to be built before t is released. The pixmap
      // iterator is allocated by this call and must be freed even though it is not read.
      g_variant_get(t, "(&sa(iiay)&s&s)", &icon, &pixmaps, &title, &text);
      tip = std::string(title) + ": " + text;
      g_variant_iter_free(pixmaps);
    }
    g_variant_unref(t);
  } else if (err) {
    g_error_free(err);
    err = nullptr;
  }
  say(line + " sizes=" + sizes + " max=" + std::to_string(maxAlpha) + " centre=" + std::to_string(centre) +
      " tooltip=" + tip);
}

void activate(int x, int y) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(st.bus, st.service.c_str(), st.path.c_str(), "org.kde.StatusNotifierItem",
                                            "Activate", g_variant_new("(ii)", x, y), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            5000, nullptr, &err);
  if (r) {
    g_variant_unref(r);
    say("ok");
  } else {
    say(std::string("error ") + (err ? err->message : ""));
    if (err) g_error_free(err);
  }
}

// Runs from the main loop on each NewIcon signal. It prints only that the icon changed; a test
// sends "props" to see the new pixels.
void onIconSignal(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*, gpointer) {
  say("newicon");
}

void onMethod(GDBusConnection* c, const char* sender, const char*, const char*, const char* method, GVariant* params,
              GDBusMethodInvocation* inv, gpointer) {
  const char* service = nullptr;
  // Both methods of the interface take one string, so the argument can be unpacked before the
  // method is known.
  g_variant_get(params, "(&s)", &service);
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
    // A path alone means the caller's own connection.
    if (service[0] == '/') {
      // With sender ":1.7" and argument "/tray/icon", later calls go to ":1.7" at "/tray/icon". In
      // the other branch the argument is a bus name and the path is the default one.
      st.service = sender;
      st.path = service;
    } else {
      st.service = service;
      st.path = "/StatusNotifierItem";
    }
    // The subscription below matches any sender, so keeping the old one as well would print
    // "newicon" twice for one signal.
    if (st.iconSignal) g_dbus_connection_signal_unsubscribe(c, st.iconSignal);
    st.iconSignal = g_dbus_connection_signal_subscribe(c, nullptr, "org.kde.StatusNotifierItem", "NewIcon", nullptr,
                                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onIconSignal, nullptr,
                                                       nullptr);
    g_dbus_method_invocation_return_value(inv, nullptr);
    g_dbus_connection_emit_signal(c, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", st.service.c_str()), nullptr);
    say("registered " + std::string(service));
    return;
  }
  // A host registration is acknowledged but does not change st.host, so what --no-host chose stays
  // in force.
  g_dbus_method_invocation_return_value(inv, nullptr);
}

// Whatever is not one of the two names tested here gets the item list, which holds the last item's
// bus name or is empty.
GVariant* onProperty(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**, gpointer) {
  if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(st.host);
  if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  const char* none[] = {nullptr};
  const char* one[] = {st.service.c_str(), nullptr};
  return g_variant_new_strv(st.service.empty() ? none : one, -1);
}

gboolean onStdin(GIOChannel* ch, GIOCondition, gpointer) {
  gchar* line = nullptr;
  gsize len = 0;
  GIOStatus s = g_io_channel_read_line(ch, &line, &len, nullptr, nullptr);
  // End of input or a read error ends the program, so it does not outlive a test that closes the
  // pipe.
  if (s != G_IO_STATUS_NORMAL) {
    g_main_loop_quit(st.loop);
    return G_SOURCE_REMOVE;
  }
  // len counts the line terminator too, which is stripped below so that the commands compare
  // equal.
  std::string l(line, len);
  g_free(line);
  while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
  int x = 0, y = 0;
  if (l == "props") props();
  else if (std::sscanf(l.c_str(), "activate %d %d", &x, &y) == 2) activate(x, y);
  else if (l == "quit") g_main_loop_quit(st.loop);
  else say("error unknown command");
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--no-host") == 0) st.host = false;
  GError* err = nullptr;
  st.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!st.bus) {
    std::fprintf(stderr, "orvane-sniwatcher: %s\n", err ? err->message : "no bus");
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable vt = {onMethod, onProperty, nullptr, {nullptr}};
  // The object is in place before the name is requested, so a client that sees the name appear
  // finds the object behind it.
  g_dbus_connection_register_object(st.bus, "/StatusNotifierWatcher", node->interfaces[0], &vt, nullptr, nullptr,
                                    nullptr);
  GVariant* r = g_dbus_connection_call_sync(st.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName",
                                            g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  guint32 reply = 0;
  if (r) {
    g_variant_get(r, "(u)", &reply);
    g_variant_unref(r);
  }
  // 1 means this connection now owns the name. Any other answer, or the 0 left by a failed call,
  // ends the program before "ready" is printed.
  if (reply != 1) {
    std::fprintf(stderr, "orvane-sniwatcher: the watcher name is taken\n");
    return 1;
  }
  st.loop = g_main_loop_new(nullptr, FALSE);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), onStdin, nullptr);
  // Printed once the name is owned and stdin is watched; commands and calls that come before the
  // loop runs are kept until it does.
  say("ready");
  g_main_loop_run(st.loop);
  g_io_channel_unref(in);
  g_dbus_node_info_unref(node);
  g_object_unref(st.bus);
  return 0;
}
