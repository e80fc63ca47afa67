// File checks and the running program's own file, shared by the supervisor, the server's
// environment, the bundle lookup, the login item and the relaunch.
#pragma once

#include <string>

namespace orvane {

// A regular file (after links); "" is none.
bool isFile(const std::string& path);
// A regular file this process may run.
bool isExecutableFile(const std::string& path);
// The running program's file as /proc names it; "" when it cannot say.
std::string runningProgram();

}  // namespace orvane
