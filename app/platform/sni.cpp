#include "app/platform/sni.hpp"

#include <unistd.h>

#include <string>

#include "base/log.hpp"

namespace orvane::platform {

namespace base = zvt::base;

namespace {

constexpr const char* kPath = "/StatusNotifierItem";
constexpr const char* kItem = "org.kde.StatusNotifierItem";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

constexpr const char* kXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewIcon"/>
    <signal name="NewTitle"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";


}  // namespace

StatusItem::StatusItem() : busName_("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1") {
  node_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
}

StatusItem::~StatusItem() {
  hide();
  if (node_) g_dbus_node_info_unref(node_);
}

bool StatusItem::show() {
  if (nameId_) return true;
  GError* err = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus_) {
    base::logf("status icon: no session bus: {}", err ? err->message : "");
    if (err) g_error_free(err);
    return false;
  }
  cancel_ = g_cancellable_new();
  static const GDBusInterfaceVTable vtable = {&StatusItem::onMethod, &StatusItem::onGetProperty, nullptr, {nullptr}};
  objectId_ = g_dbus_connection_register_object(bus_, kPath, node_->interfaces[0], &vtable, this, nullptr, &err);
  if (!objectId_) {
    base::logf("status icon: {}", err ? err->message : "");
    if (err) g_error_free(err);
  }
  nameId_ = g_bus_own_name_on_connection(bus_, busName_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                         nullptr, nullptr);
  watchId_ = g_bus_watch_name_on_connection(bus_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE, &StatusItem::onWatcherAppeared,
                                            &StatusItem::onWatcherVanished, this, nullptr);
  hostSignal_ = g_dbus_connection_signal_subscribe(bus_, nullptr, kWatcher, nullptr, kWatcherPath, nullptr,
                                                   G_DBUS_SIGNAL_FLAGS_NONE, &StatusItem::onWatcherSignal, this,
                                                   nullptr);
  return true;
}

void StatusItem::hide() {
  if (!bus_) return;
  if (cancel_) {
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
    cancel_ = nullptr;
  }
  if (hostSignal_) g_dbus_connection_signal_unsubscribe(bus_, hostSignal_);
  if (watchId_) g_bus_unwatch_name(watchId_);
  if (objectId_) g_dbus_connection_unregister_object(bus_, objectId_);
  if (nameId_) g_bus_unown_name(nameId_);
  hostSignal_ = watchId_ = objectId_ = nameId_ = 0;
  g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
  bus_ = nullptr;
  watcher_ = false;
  setAvailable(false);
}

void StatusItem::setIcon(std::vector<Pixmap> pixmaps) {
  pixmaps_ = std::move(pixmaps);
  if (bus_ && objectId_)
    g_dbus_connection_emit_signal(bus_, nullptr, kPath, kItem, "NewIcon", nullptr, nullptr);
}

void StatusItem::setToolTip(const std::string& title, const std::string& text) {
  if (title == tipTitle_ && text == tipText_) return;
  tipTitle_ = title;
  tipText_ = text;
  if (bus_ && objectId_)
    g_dbus_connection_emit_signal(bus_, nullptr, kPath, kItem, "NewToolTip", nullptr, nullptr);
}

GVariant* StatusItem::pixmapVariant() const {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  for (const auto& p : pixmaps_) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", p.size, p.size, bytes);
  }
  return g_variant_builder_end(&b);
}

void StatusItem::registerWithWatcher() {
  if (!bus_) return;
  g_dbus_connection_call(
      bus_, kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem", g_variant_new("(s)", busName_.c_str()),
      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, cancel_,
      +[](GObject* src, GAsyncResult* res, gpointer self) {
        GError* err = nullptr;
        GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
        if (r) g_variant_unref(r);
        if (err) {
          const bool cancelled = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
          if (!cancelled) base::logf("status icon: registering failed: {}", err->message);
          g_error_free(err);
          if (cancelled) return;
        }
        static_cast<StatusItem*>(self)->readHost();
      },
      this);
}

void StatusItem::readHost() {
  if (!bus_) return;
  g_dbus_connection_call(
      bus_, kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      5000, cancel_,
      +[](GObject* src, GAsyncResult* res, gpointer self) {
        GError* err = nullptr;
        GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
        if (err) {
          const bool cancelled = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
          g_error_free(err);
          if (!cancelled) static_cast<StatusItem*>(self)->setAvailable(false);
          return;
        }
        GVariant* v = nullptr;
        g_variant_get(r, "(v)", &v);
        const bool host = v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
        if (v) g_variant_unref(v);
        g_variant_unref(r);
        auto* item = static_cast<StatusItem*>(self);
        item->setAvailable(item->watcher_ && host);
      },
      this);
}

void StatusItem::setAvailable(bool on) {
  if (on == available_) return;
  available_ = on;
  base::logf("status icon: {}", on ? "shown by the panel" : "no panel shows it");
  if (onAvailable) onAvailable(on);
}

void StatusItem::onWatcherAppeared(GDBusConnection*, const char*, const char* owner, gpointer self) {
  auto* item = static_cast<StatusItem*>(self);
  base::logf("status icon: watcher {}", owner);
  item->watcher_ = true;
  item->registerWithWatcher();
}

void StatusItem::onWatcherVanished(GDBusConnection*, const char*, gpointer self) {
  auto* item = static_cast<StatusItem*>(self);
  item->watcher_ = false;
  item->setAvailable(false);
}

void StatusItem::onWatcherSignal(GDBusConnection*, const char*, const char*, const char*, const char* signal,
                                 GVariant*, gpointer self) {
  const std::string s = signal ? signal : "";
  if (s == "StatusNotifierHostRegistered" || s == "StatusNotifierHostUnregistered")
    static_cast<StatusItem*>(self)->readHost();
}

void StatusItem::onMethod(GDBusConnection*, const char*, const char*, const char*, const char* method,
                          GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
  auto* item = static_cast<StatusItem*>(self);
  const std::string m = method;
  if (m == "Activate" || m == "SecondaryActivate" || m == "ContextMenu") {
    gint32 x = 0, y = 0;
    g_variant_get(params, "(ii)", &x, &y);
    g_dbus_method_invocation_return_value(inv, nullptr);
    if (item->onActivate) item->onActivate(x, y);
    return;
  }
  g_dbus_method_invocation_return_value(inv, nullptr);  // Scroll: nothing to do
}

GVariant* StatusItem::onGetProperty(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                    GError** error, gpointer self) {
  auto* item = static_cast<StatusItem*>(self);
  const std::string p = name;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string("orvane");
  if (p == "Title") return g_variant_new_string("Orvane");
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconName") return g_variant_new_string("");
  if (p == "IconPixmap") return item->pixmapVariant();
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "ToolTip") {
    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE("a(iiay)"));
    return g_variant_new("(sa(iiay)ss)", "", &none, item->tipTitle_.c_str(), item->tipText_.c_str());
  }
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

}  // namespace orvane::platform

