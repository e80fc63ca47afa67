// The program's entry: one executable that is the server, its administration commands and
// the internal modes other programs start.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zvt::cli {

// Runs the command line `argv` (argv[0] is the program) and returns the exit code.
int Main(const std::vector<std::string>& argv);

// Help text with the version in place.
std::string HelpText(const std::string& version);
// The closest command word for a mistyped one, or empty when none is close enough.
std::string Suggest(const std::string& word);
size_t EditDistance(const std::string& a, const std::string& b);
// Whether an invocation (its first argument, if any) manages the daemon.
bool ManagesDaemon(const std::vector<std::string>& args);

// Recorded once at program start.
int64_t ProcessStartUnixMillis();
// The running executable's absolute path as the system reported it at start.
std::string OwnExecutable();
// As OwnExecutable, with symbolic links resolved when possible (for the lead's MCP bridge).
std::string leadMCPBin();

// A mode or command run with the arguments after its word; returns the exit code.
using ModeFunc = std::function<int(const std::vector<std::string>& rest)>;

}  // namespace zvt::cli
