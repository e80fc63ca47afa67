// Handles on server processes that cannot be confused with a later process of the same pid,
// and the server the quit path stops.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "app/core/mainloop.hpp"

namespace orvane {

// An owned pidfd. Signals go through it, and "alive" is its readiness, so a pid the kernel
// handed to another process in the meantime is never touched.
class PidFd {
 public:
  PidFd() = default;
  PidFd(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  PidFd(PidFd&& o) noexcept;
  PidFd& operator=(PidFd&& o) noexcept;
  PidFd(const PidFd&) = delete;
  PidFd& operator=(const PidFd&) = delete;
  ~PidFd();

  // A pidfd for pid; invalid when the process is gone or the kernel offers none.
  static PidFd open(pid_t pid);
  // A pidfd for pid that, checked right after opening, still holds the instance lock at
  // lockPath; invalid otherwise, so a pid read from the lock file earlier cannot name a
  // stranger.
  static PidFd openHolder(pid_t pid, const std::string& lockPath);
  // A second handle on the same process.
  PidFd dup() const;

  bool valid() const { return fd_ >= 0; }
  pid_t pid() const { return pid_; }
  int fd() const { return fd_; }
  // The process has not ended (an invalid handle: false).
  bool alive() const;
  // Sends sig to the process itself; false when it is gone or the handle is invalid.
  bool signal(int sig) const;
  // Blocks until the process ended (true) or the seconds passed.
  bool waitGone(double seconds) const;

 private:
  pid_t pid_ = 0;
  int fd_ = -1;
};

// Waits on the loop for the process behind fd to end, at most `seconds` by the loop's
// clock; `then` gets whether it ended. The descriptor must stay open until then.
void waitGone(MainLoop& loop, const PidFd& proc, double seconds, std::function<void(bool)> then);

// The server the quit path stops: "shutdown" over the control socket, then SIGTERM after
// 15 s and SIGKILL 5 s later, all through the pidfd.
struct ShutdownJob {
  pid_t pid = 0;
  std::string socketPath;
  PidFd process{};  // a duplicate of the supervisor's handle on pid

  // With a handle, its readiness; without one, the pid's state in /proc now, without waiting.
  bool waitGone(double seconds) const;
  // Blocking: the whole escalation, returning once the server is gone or the last wait ran
  // out; without a handle only the shutdown request.
  void run() const;
};

}  // namespace orvane
