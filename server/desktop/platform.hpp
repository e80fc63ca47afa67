// This platform's capturer: the front over the desktop module's plain functions, and the
// module's loading.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "server/desktop/components.hpp"
#include "server/desktop/native.hpp"

namespace zvt::desktop {

// The session the server runs in, from its environment: "wayland" (WAYLAND_DISPLAY, or
// XDG_SESSION_TYPE=wayland), "x11" (DISPLAY) or "" (none).
std::string SessionKind();
// The start-up note of a Wayland session, from the session bus's names (ListNames and
// ListActivatableNames as gdbus prints them; nothing when the bus could not be asked): which
// screen-cast interfaces the desktop offers, or which it lacks.
std::string WaylandNote(const std::optional<std::string>& names);
// Those names hold the compositor's own remote-desktop and screen-cast interfaces.
bool WaylandCompositorOffered(const std::optional<std::string>& names);
// Those names hold the desktop portal, used where the compositor's own interfaces are absent.
bool WaylandPortalOffered(const std::optional<std::string>& names);
// What the portal answered when asked an interface's version: the property as gdbus prints
// it, or nothing with what gdbus said instead ("" for no interface asked).
struct PortalAnswer {
  std::optional<std::string> version;
  std::string error;
};
// The bus names the session bus has or can start, through gdbus; nothing when it cannot be asked.
std::optional<std::string> busNames();
// The portal's version of an interface as gdbus prints it, or what gdbus said instead.
PortalAnswer portalVersion(const char* iface);
// The start-up log line about the portal's RemoteDesktop version: whether the user's answer to
// the share dialog is kept, or that the portal did not answer.
std::string PortalVersionNote(const PortalAnswer& remote);
// The same, first from its ScreenCast's answer: a portal without one, or one that did not answer.
std::string PortalVersionNote(const PortalAnswer& screenCast, const PortalAnswer& remote);
// The folder the Wayland module keeps the portal's restore token in (the server's state folder).
void SetDesktopStateDir(const std::string& dir);

// The capturer over the module's functions; one per process (the module's state is).
// session is the start-up summary's session field ("" leaves it out).
std::shared_ptr<Capturer> NewNativeCapturer(const NativeEntry* e, const std::string& session = "");
// The same over the Wayland module, offering only what that form can do, and its injector.
std::shared_ptr<Capturer> NewWaylandCapturer(const NativeEntry* e, const std::string& session = "session=wayland");
std::shared_ptr<Injector> NewWaylandInjector(const NativeEntry* e, const struct NativeInput* in);

// The desktop module beside the running program, else in the package's module folder, with
// the WebRTC module's checks (only a file its owner alone can write, loaded from the open
// descriptor, built with this ABI; a refused file is never passed over for the next folder).
base::Result<const NativeEntry*> LoadNative(const char* file = kNativeFile);
// The same from another folder (the tests').
base::Result<const NativeEntry*> LoadNativeIn(const std::string& dir, const char* file = kNativeFile);
// A further entry point of the module loaded last; null when none is loaded or it has none.
void* NativeSymbol(const char* name);
// The input entry of the module last loaded; null when it has none.
const struct NativeInput* LoadedNativeInput();

}  // namespace zvt::desktop
