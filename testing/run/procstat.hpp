// Figures of a running process read from /proc/<pid>/status, for the benchmarks.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/file.hpp"

namespace zvt::testing {

// The number after `name` (as "VmRSS:") in the process's status; -1 when unreadable.
inline long StatusField(pid_t pid, const std::string& name) {
  auto s = base::read_file("/proc/" + std::to_string(pid) + "/status");
  if (!s) return -1;
  auto at = s->find(name);
  return at == std::string::npos ? -1 : std::stol(s->substr(at + name.size()));
}
inline double RssMB(pid_t pid) { return static_cast<double>(StatusField(pid, "VmRSS:")) / 1024.0; }
inline long Threads(pid_t pid) { return StatusField(pid, "Threads:"); }

}  // namespace zvt::testing
