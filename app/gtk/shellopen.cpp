// The desktop's opening of a log file or a folder.
#include <gio/gio.h>

#include "app/gtk/shell.hpp"
#include "base/log.hpp"

namespace orvane::gtk {

namespace base = zvt::base;

namespace {

std::string fileUri(const std::string& path) {
  char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

}  // namespace

bool Shell::openFile(const std::string& path) {
  GError* err = nullptr;
  const bool ok = g_app_info_launch_default_for_uri(fileUri(path).c_str(), nullptr, &err);
  if (err) {
    base::logf("openLog: {}", err->message);
    g_error_free(err);
  }
  return ok;
}

// Tries the file manager over the session bus first, then the default handler for the URI. Both
// bus calls are synchronous, so the caller is held until they end, up to 5000 ms for ShowItems
// alone.
bool Shell::revealFolder(const std::string& path) {
  const std::string uri = fileUri(path);
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariant* reply = nullptr;
  if (bus) {
    const char* uris[] = {uri.c_str(), nullptr};
    reply = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                        "org.freedesktop.FileManager1", "ShowItems",
                                        g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                        nullptr, &err);
    g_object_unref(bus);
  }
  // A reply of any content counts as shown. No bus, an error or a timeout leaves it null and falls
  // through to the handler below.
  if (reply) {
    g_variant_unref(reply);
    return true;
  }
  if (err) g_error_free(err);
  // No file manager on the bus: the folder itself.
  err = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return true;
  base::logf("show folder: {}", err ? err->message : "no handler");
  if (err) g_error_free(err);
  return false;
}
}  // namespace orvane::gtk
