// The Wayland module's D-Bus side: the compositor's remote-desktop session with its screen-cast
// stream, over GDBus on a main context of the module's own, so its signals never wait on the
// WebRTC stack's loops.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/desktop/native.hpp"

namespace zvt::desktop::wayland {

// The desktop's monitors, from its display configuration, in its order.
std::vector<NativeScreen> Monitors();
// Their connectors, in the same order.
std::vector<std::string> Connectors();
// Both of the compositor's interfaces have an owner on the session bus, or else the desktop
// portal offers a screen cast.
bool Offered();
// Why not, when Offered is false: what is missing or did not answer; "" when offered.
std::string NotOfferedWhy();
// Sessions go through the desktop portal: the compositor offers none of its own.
bool ViaPortal();

// Mutter's cursor modes.
inline constexpr uint32_t kCursorHidden = 0, kCursorEmbedded = 1;

struct SessionStart {
  std::string connector;  // "" records the first monitor
  bool cursor = true;
};

// Opens a remote-desktop session with one recorded monitor and starts it; the PipeWire node
// of its stream, or a reason.
struct Opened {
  uint32_t node = 0;
  std::string error;
  int fd = -1;  // the PipeWire remote to read the node through; -1 for the user's own daemon
};
Opened OpenSession(const SessionStart& s);
// Stops and forgets the session; safe without one.
void CloseSession();
// The compositor still owns its remote-desktop name (it drops the session with it).
bool CompositorPresent();
// Called (on the bus thread) when the compositor closes the session by itself.
void OnSessionClosed(std::function<void()> fn);

// Input through the session's stream; dropped without one. Asynchronous and in order.
void PointerAbsolute(double x, double y);
void PointerButton(int evdevButton, bool down);
void PointerAxisDiscrete(int axis, int steps);
void KeyboardKeycode(int evdevKey, bool down);
void KeyboardKeysym(uint32_t keysym, bool down);

// The session's clipboard: counted owner changes, a read of the text and taking ownership.
int64_t ClipChanges();
std::optional<std::string> ClipRead();
bool ClipWrite(const std::string& text);

}  // namespace zvt::desktop::wayland
