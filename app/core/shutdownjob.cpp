#include "app/core/shutdownjob.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <utility>

#include "app/core/ctlclient.hpp"
#include "app/core/daemonconfig.hpp"
#include "app/core/runprocess.hpp"

namespace orvane {

PidFd::PidFd(PidFd&& o) noexcept : pid_(std::exchange(o.pid_, 0)), fd_(std::exchange(o.fd_, -1)) {}

PidFd& PidFd::operator=(PidFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    pid_ = std::exchange(o.pid_, 0);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

PidFd::~PidFd() {
  if (fd_ >= 0) ::close(fd_);
}

PidFd PidFd::open(pid_t pid) {
  if (pid <= 0) return {};
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return {};
  PidFd p(pid, fd);
  if (!p.alive()) return {};
  return p;
}

PidFd PidFd::openHolder(pid_t pid, const std::string& lockPath) {
  PidFd p = open(pid);
  // The pid came from the lock file a moment ago; only once the handle is open does the
  // check prove that this very process holds the lock.
  if (!p.valid() || !InstanceLock::heldBy(lockPath, pid)) return {};
  return p;
}

PidFd PidFd::dup() const {
  if (fd_ < 0) return {};
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return {};
  return PidFd(pid_, fd);
}

bool PidFd::alive() const {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, 0);
  return r == 0;
}

bool PidFd::signal(int sig) const {
  if (fd_ < 0) return false;
  return ::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0;
}

bool PidFd::waitGone(double seconds) const {
  if (fd_ < 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + secondsAsDuration(seconds);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, std::min<long long>(left.count(), 1000))));
    if (r > 0) return true;
    if (left.count() <= 0) return false;
  }
}

void waitGone(MainLoop& loop, const PidFd& proc, double seconds, std::function<void(bool)> then) {
  if (!proc.alive()) {
    loop.post([then = std::move(then)] { then(true); });
    return;
  }
  struct Wait {
    WatchId watch = 0, timer = 0;
    std::function<void(bool)> then;
  };
  auto w = std::make_shared<Wait>();
  w->then = std::move(then);
  auto finish = [&loop, w](bool gone) {
    if (!w->then) return;
    auto done = std::move(w->then);
    w->then = nullptr;
    loop.cancel(w->timer);
    loop.cancel(w->watch);
    done(gone);
  };
  w->timer = loop.after(secondsAsDuration(seconds), [finish] { finish(false); });
  w->watch = loop.watchFd(proc.fd(), kFdRead, [finish](unsigned) {
    finish(true);
    return false;
  });
}

bool ShutdownJob::waitGone(double seconds) const {
  if (process.valid()) return process.waitGone(seconds);
  // A bare pid may name any process by now: it is looked at once, never waited on.
  return !isAlive(pid);
}

void ShutdownJob::run() const {
  (void)CtlClient::request("shutdown", socketPath, 3);
  if (!process.valid()) return;
  if (waitGone(15)) return;
  process.signal(SIGTERM);
  if (waitGone(5)) return;
  process.signal(SIGKILL);
  (void)waitGone(2);
}

}  // namespace orvane
