/*
 * Runs child programs under a deadline, collects what they print, and probes whether a pid still
 * runs. A run goes from start through a poll loop that drains both pipes until each is closed,
 * then to a wait for the exit status. A passed deadline, too much output or a failing poll all
 * leave through one path that kills the group and reaps the child. The waits on a pid repeat the
 * probe until their deadline, and the loop variant moves that blocking wait to the background
 * pool.
 */
#include "app/core/runprocess.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/file.hpp"
#include "base/workers.hpp"

namespace orvane {

namespace base = zvt::base;
using Clock = std::chrono::steady_clock;

void runInBackground(std::function<void()> work) { base::go(std::move(work)); }

MainLoop::Clock::duration secondsAsDuration(double seconds) {
  constexpr double kMax = 100.0 * 365 * 24 * 3600;
  // The negated test also catches NaN, for which every comparison is false, so it becomes zero and
  // never reaches the cast.
  if (!(seconds > 0)) return MainLoop::Clock::duration::zero();
  if (seconds > kMax) seconds = kMax;
  return std::chrono::duration_cast<MainLoop::Clock::duration>(std::chrono::duration<double>(seconds));
}

std::optional<CLIResult> runProcess(const std::string& program, const std::vector<std::string>& args,
                                    const base::Environ& env, double timeout, size_t maxOutput) {
  base::ProcessSpec invocation;
  invocation.program = program;
  invocation.argv.push_back(program);
  invocation.argv.insert(invocation.argv.end(), args.begin(), args.end());
  invocation.env = env;
  // Its own group, so a time-out ends what it started too (a shell's children).
  invocation.new_process_group = true;
  invocation.in = base::Stdio::Null;
  invocation.out = base::Stdio::Pipe;
  invocation.err = base::Stdio::Pipe;
  auto started = base::Process::start(invocation);
  if (!started) return std::nullopt;
  base::Process p = std::move(*started);
  const auto deadline = Clock::now() + secondsAsDuration(timeout);
  // Waiting after the kill reaps the child, so no zombie is left; SIGKILL cannot be caught, which
  // is why that wait has no deadline.
  auto give_up = [&p]() -> std::optional<CLIResult> {
    p.kill_group(SIGKILL);
    (void)p.wait(base::Context::Background());
    return std::nullopt;
  };

  // Both pipes are drained together, so a child that fills one never blocks on it.
  base::Fd out(p.take_stdout()), err(p.take_stderr());
  base::set_nonblocking(out.get());
  base::set_nonblocking(err.get());
  CLIResult res;
  char buf[65536];
  while (out.valid() || err.valid()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return give_up();
    pollfd fds[2];
    int n = 0, io = -1, ie = -1;
    // A closed pipe gets no slot and its index stays -1, which drain skips. With only standard
    // error open, ie is 0 and n is 1.
    if (out.valid()) io = n, fds[n++] = {out.get(), POLLIN, 0};
    if (err.valid()) ie = n, fds[n++] = {err.get(), POLLIN, 0};
    // The cap of one second keeps the value within poll's int, which the milliseconds of a very
    // long time-out would overflow.
    int r = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left, 1000)));
    if (r < 0 && errno != EINTR) return give_up();
    auto drain = [&](int idx, base::Fd& fd, std::string& into) {
      // A hang-up can arrive while bytes are still in the pipe, so it leads to a read too; only a
      // read of 0 bytes or a real error closes the descriptor.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) return;
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0) into.append(buf, static_cast<size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN)) fd = base::Fd();
    };
    drain(io, out, res.out);
    drain(ie, err, res.err);
    // Output of exactly maxOutput bytes still passes. The check follows the append, so a buffer
    // may exceed the cap by up to one read of 64 KiB before the run ends.
    if (res.out.size() > maxOutput || res.err.size() > maxOutput) return give_up();
  }
  // Both outputs closed; the child may still linger, which the time-out covers as well.
  for (;;) {
    if (auto st = p.try_wait()) {
      res.signaled = st->signal != 0;
      res.status = res.signaled ? st->signal : st->code;
      return res;
    }
    if (Clock::now() >= deadline) return give_up();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool isAlive(pid_t pid) {
  if (pid <= 0) return false;
  // EPERM means the process exists but belongs to someone else, so it counts as alive.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // Ended but not yet reaped still answers the signal; its state in /proc says so.
  auto stat = base::read_placed("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return true;  // unknown: alive, so waits run to their deadline
  // The program name stands in parentheses and may hold a ')' itself, so the last one is sought:
  // in "7 (a) b) S 1" the state S is two characters after it.
  size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return true;
  return (*stat)[close + 2] != 'Z';
}

bool waitGone(pid_t pid, double seconds) {
  const auto deadline = Clock::now() + secondsAsDuration(seconds);
  for (;;) {
    // The probe comes before the deadline check, so even a wait of zero seconds looks once.
    if (!isAlive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (Clock::now() >= deadline) return false;
  }
}

void waitUntilGone(MainLoop& loop, pid_t pid, double seconds, std::function<void(bool)> then) {
  background(loop, [pid, seconds] { return waitGone(pid, seconds); }, std::move(then));
}

}  // namespace orvane
