// The panel icon as a StatusNotifierItem on the session bus: owns
// "org.kde.StatusNotifierItem-<pid>-1", serves /StatusNotifierItem (no menu object: every
// click opens the app's own panel), registers with the watcher and again whenever the
// watcher's owner changes, and tells whether a host shows it.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvane::platform {

class StatusItem {
 public:
  struct Pixmap {
    int size;
    std::vector<uint8_t> argb;  // network byte order
  };
  // Activate, SecondaryActivate and ContextMenu, with the click's screen point.
  std::function<void(int x, int y)> onActivate;
  // Whether a watcher with a registered host shows the item now.
  std::function<void(bool)> onAvailable;

  StatusItem();
  ~StatusItem();
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  // Puts the item on the bus (no-op when shown); false without a session bus.
  bool show();
  // Takes it off the bus at once.
  void hide();
  bool shown() const { return nameId_ != 0; }
  // A host shows it.
  bool available() const { return available_; }
  // New pixmaps; a shown item tells the host with NewIcon.
  void setIcon(std::vector<Pixmap> pixmaps);
  // The hover text: a title and the service's state; a shown item tells the host.
  void setToolTip(const std::string& title, const std::string& text);

  const std::string& busName() const { return busName_; }

 private:
  static void onWatcherAppeared(GDBusConnection*, const char*, const char*, gpointer);
  static void onWatcherVanished(GDBusConnection*, const char*, gpointer);
  static void onMethod(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                       GDBusMethodInvocation*, gpointer);
  static GVariant* onGetProperty(GDBusConnection*, const char*, const char*, const char*, const char*, GError**,
                                 gpointer);
  static void onWatcherSignal(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                              gpointer);
  void registerWithWatcher();
  void readHost();
  void setAvailable(bool on);
  GVariant* pixmapVariant() const;

  std::string busName_;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint nameId_ = 0;
  guint objectId_ = 0;
  guint watchId_ = 0;
  guint hostSignal_ = 0;
  bool watcher_ = false;
  bool available_ = false;
  std::vector<Pixmap> pixmaps_;
  std::string tipTitle_, tipText_;
  GCancellable* cancel_ = nullptr;
};

}  // namespace orvane::platform
