// `zvt __hook`: the claude agent's pre-tool-use hook. It relays the tool call to the running
// server over the hook socket and prints the server's decision; when the server cannot be
// reached it decides by itself, letting only read-only tools through.
#pragma once

#include <chrono>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace zvt::cli {

// How long to keep trying to reach the server; tests shorten it.
inline std::chrono::milliseconds kHookConnectWindow{8000};

std::string decisionLine(const std::string& decision, const std::string& reason);
bool readOnlyTool(const std::string& name);
int hookMain(const std::vector<std::string>& args, std::istream& in, std::ostream& out);

}  // namespace zvt::cli
