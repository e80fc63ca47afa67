// The Wayland clipboard through the wl-clipboard tools, for a session whose remote-desktop
// interface has no selection calls: `wl-copy` takes the text on its standard input and keeps
// serving it, `wl-paste` prints the current text, and `wl-paste --watch` (only where the
// compositor has a data-control protocol) tells every change of owner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zvt::desktop::wayland {

// The tools are on PATH and a Wayland display is named.
bool WlClipAvailable();
// The current text, at most 16 MiB, read for at most 2 s; nothing when there is none.
std::optional<std::string> WlClipRead();
// Hands the text to wl-copy; whether it took it.
bool WlClipWrite(const std::string& text);
// Owner changes seen by the watcher (started on first call) plus our own writes. Without a
// watcher (no data-control), only our own writes count.
int64_t WlClipChanges();
// Ends the watcher.
void WlClipStop();

}  // namespace zvt::desktop::wayland
