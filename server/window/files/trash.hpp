// Moving files the user deletes to a trash rather than removing them.
#pragma once

#include <chrono>
#include <string>

#include "base/error.hpp"

namespace zvt::window {

// A free path in `folder` for `name`: the name itself, else "stem HHMMSS.ext", else
// "stem HHMMSS-N.ext" for N = 1, 2, … (local time of `now`).
std::string uniqueIn(const std::string& folder, const std::string& name, std::chrono::system_clock::time_point now);

// Moves the item at `path` into the user's system trash when that takes it, else into
// `ownTrash` under a time-stamped name with a ".from.txt" note of where it came from.
// Returns the item's new path.
base::Result<std::string> moveToTrash(const std::string& path, const std::string& ownTrash,
                                      std::chrono::system_clock::time_point now);

// The system trash step alone; empty when the system trash did not take the item.
std::string moveToSystemTrash(const std::string& path, std::chrono::system_clock::time_point now);

}  // namespace zvt::window
