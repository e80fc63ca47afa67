// What the device information reports about the computer's upkeep: git and the server's version.
#pragma once

#include <string>

#include "server/window/update/check/updatecheck.hpp"

namespace zvt::window {

// A git program is on the search path and is not the bare macOS stub (on Linux
// /usr/bin/git is real git, so being found is enough).
bool gitUsable();
// git is usable and answers its version.
bool gitAvailable();
// gitAvailable, cached for two minutes; callers wait for one check rather than run several.
bool GitInstalled();
// The next GitInstalled checks again.
void invalidateGitCache();

// The version record and ServerUpdateInfo live in updatecheck.hpp.

}  // namespace zvt::window
