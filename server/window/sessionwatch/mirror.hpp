// What the viewer's watcher and the orphan mirror share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/window/core/manager.hpp"

namespace zvt::window {

// The file's size; none when it cannot be examined.
std::optional<int64_t> sessionFileSize(const std::string& path);
// Talk in the file outside an own turn: mirroring on (unless an own turn began meanwhile),
// finished tasks off the list, the buffer reseeded from the file and its history sent.
void mirrorTalk(Manager& m, Window& w);
// Each ends the mirror only while the window still mirrors, so an own turn that has just
// begun keeps its state; true when it did.
bool mirrorOffIfMirroring(Window& w);
bool endMirrorIfMirroring(Window& w);

}  // namespace zvt::window
