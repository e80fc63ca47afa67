// The administration commands for a server running in the background: start, stop,
// restart, status and logs.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "zvt/config.hpp"

namespace zvt::cli {

int startMain(const std::vector<std::string>& args);
int stopMain(const std::vector<std::string>& args);
int restartMain(const std::vector<std::string>& args);
int statusMain(const std::vector<std::string>& args);
int logsMain(const std::vector<std::string>& args);

// " -instance <name>" for a named instance, else empty: the end of every command hint.
std::string instanceSuffix(const std::string& name);
// One line per other state folder of the home folder, running or stopped.
void printOtherInstances(const Config& c, std::ostream& out);
// The last 100 lines of a log text, without the line ends at its very end.
std::string lastLines(const std::string& text, size_t n = 100);

}  // namespace zvt::cli
