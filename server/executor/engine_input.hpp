// What the drivers write to an engine's standard input: JSON lines, one object a line, on a
// non-blocking pipe whose reader may be gone (an error then, never SIGPIPE).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace zvt::executor {

// One JSON object as a line: members writes the object's members; a newline ends it.
std::string JsonLine(const std::function<void(base::JsonWriter&)>& members);

// Writes as much of pending as the pipe takes now and drops that part from it. A full pipe
// is no error; a reader that has gone is.
base::Status WriteSome(int fd, std::string& pending);

// Writes all of line, waiting for room in the pipe up to timeout. fd < 0: the input is closed.
base::Status WriteLine(int fd, std::string_view line, std::chrono::milliseconds timeout);

}  // namespace zvt::executor
