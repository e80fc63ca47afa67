// The guest's serial console, copied from a pipe into a log that rotates at 4 MiB.
#pragma once

#include <cstdint>
#include <string>

namespace zvt::vmhelper {

inline constexpr int64_t kConsoleMax = 4194304;

// The log opened write-only and appending, created 0600; -1 with errno on failure.
int console_open(const std::string& path);

// Copies the pipe into the log until the pipe ends. Before a chunk that would take the log
// past `max` bytes the log moves to "<path>.1" and the chunk starts a new one, whole.
// `first` is the log opened at start-up (its length counts towards `max`).
void console_copy(int pipe_read, int first, const std::string& path, int64_t max = kConsoleMax);

// The same on a detached thread of its own.
void start_console_copier(int pipe_read, int first, std::string path);

}  // namespace zvt::vmhelper
