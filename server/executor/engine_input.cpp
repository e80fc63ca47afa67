/*
 * Builds JSON lines and puts them on a non-blocking pipe. Both writers go through one helper that
 * reports a full pipe as zero bytes taken. On zero, one returns with the rest left in the caller's
 * buffer, while the other polls for room until its deadline.
 */
#include "server/executor/engine_input.hpp"

#include <poll.h>

#include <cerrno>

#include "base/process.hpp"
#include "base/strings.hpp"

namespace zvt::executor {

namespace {

// One write of what the pipe takes now: the bytes taken, 0 when it is full.
base::Result<size_t> write_now(int fd, std::string_view data) {
  for (;;) {
    ssize_t w = base::write_no_sigpipe(fd, data.data(), data.size());
    if (w >= 0) return size_t(w);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return size_t(0);
    return base::Fail(base::ErrnoError("write to engine", errno));
  }
}

}  // namespace

std::string JsonLine(const std::function<void(base::JsonWriter&)>& members) {
  std::string out;
  base::JsonWriter w(out);
  w.begin_object();
  if (members) members(w);
  w.end_object();
  out.push_back('\n');
  return out;
}

base::Status WriteSome(int fd, std::string& pending) {
  if (pending.empty()) return base::Ok();
  // A failure returns here, before the erase, so pending stays as it was.
  size_t n = ZVT_TRY(write_now(fd, pending));
  pending.erase(0, n);
  return base::Ok();
}

// After an error, part of the line may already be in the pipe.
base::Status WriteLine(int fd, std::string_view line, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  if (fd < 0) return base::Failf("engine input is closed");
  auto deadline = Clock::now() + timeout;
  while (!line.empty()) {
    size_t n = ZVT_TRY(write_now(fd, line));
    if (n > 0) {
      line.remove_prefix(n);
      continue;
    }
    // Checked when the pipe is full, so even a zero timeout gets one attempt.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return base::Failf("engine input did not take the line in {}", base::format_duration(timeout));
    // The poll's result is not needed: after room, a hang-up or a signal, the next write tells
    // which.
    pollfd pfd{fd, POLLOUT, 0};
    ::poll(&pfd, 1, int(left.count()));
  }
  return base::Ok();
}

}  // namespace zvt::executor
