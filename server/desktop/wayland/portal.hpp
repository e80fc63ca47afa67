// The desktop portal's form of the Wayland session, for desktops whose compositor offers no
// remote-desktop interface of its own: a RemoteDesktop session with its ScreenCast stream
// (a ScreenCast-only one where the portal has no RemoteDesktop), the PipeWire remote the
// portal opens for it, and the restore token that spares the user the share dialog.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/desktop/native.hpp"
#include "server/desktop/wayland/bus.hpp"

namespace zvt::desktop::wayland {

// The bus connection's helpers, shared with the compositor's form.
GDBusConnection* BusConnection();
// A call's reply (the caller's to unref), or null with the reason in why.
GVariant* BusCall(GDBusConnection* c, const char* dest, const std::string& path, const char* iface, const char* method,
                  GVariant* args, const char* type, std::string* why = nullptr);
void RunOnBus(std::function<void()> fn);
bool BusHasOwner(GDBusConnection* c, const char* name);

// The portal's interface versions; 0 where it has none (or no portal answers), and why
// there is no screen cast.
struct PortalVersions {
  uint32_t screenCast = 0, remoteDesktop = 0;
  std::string why;
};
PortalVersions PortalOffered();

// The folder the restore token is kept in; "" keeps none.
void SetPortalStateDir(const std::string& dir);
// The restore token file's name in that folder.
inline constexpr char kPortalTokenFile[] = "desktop-portal-token";
// The kept token for a session of this kind ("remote-desktop" or "screen-cast"), or "".
std::string ReadPortalToken(const std::string& dir, const std::string& kind);
// Keeps the token (0600, written whole or not at all); false when it could not be written.
bool WritePortalToken(const std::string& dir, const std::string& kind, const std::string& token);

// Whether a portal with a RemoteDesktop is asked for one (true), or for a ScreenCast-only
// session as a portal without one is: a test's way to the second kind on a portal of the first.
void SetPortalRemoteDesktop(bool use);

// How long a Start waits for the user's answer to the share dialog.
void SetPortalDialogWait(std::chrono::milliseconds wait);

// Opens and starts a portal session; its PipeWire node and remote's descriptor (the
// session's, closed with it), or a reason.
Opened PortalOpenSession(const SessionStart& s);
// Closes the portal session; safe without one.
void PortalCloseSession();
// A portal session is open.
bool PortalActive();
// The session can take input (a RemoteDesktop session whose pointer and keyboard were granted).
bool PortalInput();
// Called (on the bus thread) when the portal closes the session by itself.
void PortalOnClosed(std::function<void()> fn);
// The portal still owns its name.
bool PortalPresent();
// The monitor the last stream recorded, from its size and position; none before one.
std::vector<NativeScreen> PortalMonitors();

void PortalPointerAbsolute(double x, double y);
void PortalPointerButton(int evdevButton, bool down);
void PortalPointerAxisDiscrete(int axis, int steps);
void PortalKeyboardKeycode(int evdevKey, bool down);
void PortalKeyboardKeysym(uint32_t keysym, bool down);

}  // namespace zvt::desktop::wayland
