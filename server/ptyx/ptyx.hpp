// One program on a fresh pseudo-terminal, as the leader of a new session whose controlling
// terminal that is, so that everything it starts can be found and ended together.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fdwatch.hpp"

namespace zvt::ptyx {

class Process {
 public:
  virtual ~Process() = default;
  // Closes the controller side; signals nothing (Kill first when the session must go).
  virtual base::Status Close() = 0;
  // The process group that owns the terminal now.
  virtual base::Result<pid_t> Foreground() = 0;
  // Ends every process of the child's session: hang-up and continue, then kill. Never fails.
  virtual base::Status Kill() = 0;
  virtual pid_t Pid() const = 0;
  // Blocks until output arrives; an error once the terminal has no other side any more.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // What is there now, 0 when nothing is; an error as for Read.
  virtual base::Result<size_t> ReadSome(char* buf, size_t n) = 0;
  virtual base::Status Resize(int cols, int rows) = 0;
  // The exit code once the child has been reaped (128 + signal for a signal).
  virtual int Wait() = 0;
  virtual base::Result<size_t> Write(std::string_view data) = 0;

  // For the shared readers: runs onReady when output (or the hang-up) can be read, once;
  // the handle's arm() asks for the next time, so a reader can pause while its output waits.
  virtual base::Watched WatchOutput(std::function<void()> onReady) = 0;
  // Runs fn with the exit code once the child has been reaped (at once when it has been).
  virtual void OnExit(std::function<void(int)> fn) = 0;
};

// path must be absolute; args is the whole argument vector (empty: just path); env is the
// child's whole environment (none: an empty one); a size of 0 or less is 80×24.
base::Result<std::shared_ptr<Process>> Start(const std::string& path, std::vector<std::string> args,
                                             const std::string& dir, const std::optional<std::vector<std::string>>& env,
                                             int cols, int rows);

// The name a user would recognise: the short command name, or for an interpreter the file
// name of the script it runs. Empty for pid 0 or a process that is not there.
std::string ProgramName(pid_t pid);

// Process-table queries, from /proc.
struct member {
  pid_t pid = 0;
  pid_t pgid = 0;
};
// Live (not zombie) processes above pid 1 whose session is sid.
std::vector<member> sessionMembers(pid_t sid);
// A start time fixed for the life of the process (0 when there is no such process).
int64_t procStart(pid_t pid);
std::string procComm(pid_t pid);
std::vector<std::string> procArgs(pid_t pid);

}  // namespace zvt::ptyx
