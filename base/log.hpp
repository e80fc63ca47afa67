// The process-wide log: one line per call on standard error (or the file set with
// set_log_fd), prefixed "YYYY/MM/DD HH:MM:SS ", with no level.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace zvt::base {

void log_line(std::string_view text);
// True when KG_VERBOSE is non-empty; read at every call.
bool verbose();
// Where log lines go from now on (standard error by default).
void set_log_fd(int fd);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  log_line(fmt::format(f, std::forward<Args>(args)...));
}

// A log line only when verbose() holds.
template <class... Args>
void vlogf(fmt::format_string<Args...> f, Args&&... args) {
  if (verbose()) log_line(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace zvt::base
