// The user's own program folders on the server's search path, so engines installed per user
// are found even when the server was started with a bare PATH (a service, the desktop app).
#pragma once

#include <string>

namespace zvt::window {

// Puts the usual user program folders that exist and are missing in front of PATH.
void EnsureUserBinPath();

// A folder of this user's or root's that nobody else may write to: one that others can
// write would let them choose what the engines run.
bool trustedBinDir(const std::string& dir);

// The PATH that EnsureUserBinPath makes from path, given the home folder and a test for
// folders.
std::string userBinPath(const std::string& path, const std::string& home, bool (*isDir)(const std::string&));

}  // namespace zvt::window
