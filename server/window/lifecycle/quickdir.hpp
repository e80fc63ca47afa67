// Quick folders: a fresh dated working folder for a window created without one.
#pragma once

#include <chrono>
#include <string>

#include "base/error.hpp"

namespace zvt::window {

class Manager;

// "Quorrel" in the home folder when the home folder is the browse root or lies inside it,
// else "Quorrel" in the browse root.
std::string playgroundBase(const std::string& browseRoot, const std::string& home);
// The same for the manager's browse root and the user's home folder.
std::string playgroundBase(const Manager& m);

// base/对话/YYYY-MM/YYYY-MM-DD HHMM, with "-2" … "-60" when taken (local time of t).
base::Result<std::string> quickWindowDirIn(const std::string& base, std::chrono::system_clock::time_point t);
base::Result<std::string> quickWindowDir(const Manager& m, std::chrono::system_clock::time_point t);

// "2026-03-07 0905-2" gives "2026-03-07 09:05-2"; other names stay as they are.
std::string quickWindowTitle(const std::string& name);

}  // namespace zvt::window
