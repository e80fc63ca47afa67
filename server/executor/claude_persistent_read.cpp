// The reading of a window's process: its output lines and the tail of its standard error,
// until the output ends or the process has gone. It runs in steps on the shared readers
// (each pipe and the process's exit) and timers (the drains after an exit or an end), so a
// kept process that is quiet holds no thread.
#include "server/executor/claude_persistent.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/log.hpp"
#include "server/executor/claude_persistent_proc.hpp"

namespace zvt::executor {

using SteadyClock = std::chrono::steady_clock;

namespace {

// Without a process descriptor the exit is looked for this often.
constexpr std::chrono::milliseconds kExitPoll{100};

// The process whose reading step runs on this thread, if any.
thread_local const StreamClaude::Proc* t_reading = nullptr;

}  // namespace

namespace stream {

void stop_reading(StreamClaude::Proc& p) {
  if (t_reading == &p) return;  // the step ends it when it returns
  auto& r = p.rd;
  std::unique_lock lock(r.mu);
  if (!r.done) {
    r.done = true;
    lock.unlock();
    if (r.end) {
      r.end();
    } else {
      lock.lock();
      r.ended = true;
    }
    return;
  }
  r.cv.wait(lock, [&] { return r.ended; });
}

}  // namespace stream

void StreamClaude::startReading(const std::shared_ptr<Proc>& p) {
  auto& r = p->rd;
  std::lock_guard lock(r.mu);  // a step that comes at once waits for the rest of this
  r.splitter.emplace(p->max_line);
  r.end = [this, raw = p.get()] { endReading(*raw); };
  // The steps hold the process until the end stops them.
  r.timer = base::Scheduler::shared().make([this, p] { readStep(p, ReadStep::kTimer); });
  auto& fds = base::FdWatch::shared();
  r.out = fds.watch(p->out_fd, [this, p] { readStep(p, ReadStep::kOut); });
  r.err = fds.watch(p->err_fd, [this, p] { readStep(p, ReadStep::kErr); });
  r.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, p->pid, 0));
  if (r.pidfd >= 0) r.exit = fds.watch(r.pidfd, [this, p] { readStep(p, ReadStep::kExit); });
  if (!r.out || !r.err) {
    base::logf("stream: window {} — its output cannot be watched; the process is ended", p->window);
    ::kill(-p->pid, SIGKILL);
    r.out_eof = r.err_eof = true;
    r.out_end = SteadyClock::now();
    r.timer.at(SteadyClock::now());
  } else if (!r.exit) {
    r.timer.after(kExitPoll);
  }
}

void StreamClaude::readStep(const std::shared_ptr<Proc>& p, ReadStep what) {
  auto& r = p->rd;
  const Proc* outer = std::exchange(t_reading, p.get());
  bool finish = false;
  std::vector<std::function<void()>> after;
  {
    std::lock_guard lock(r.mu);
    if (r.done) {
      t_reading = outer;
      return;
    }
    auto on_line = [&](std::string_view line) { onLine(p, line); };
    auto exited = [&] {
      siginfo_t info{};
      return ::waitid(P_PID, id_t(p->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == p->pid;
    };
    switch (what) {
      case ReadStep::kOut:
        if (!r.out_eof) {
          auto ended = r.splitter->drain(p->out_fd, on_line);
          if (!ended) {
            base::logf("stream: window {} — {}; the process is ended", p->window, ended.error().message());
            ::kill(-p->pid, SIGKILL);
          }
          if (!ended || *ended) {
            r.out_eof = true;
            r.out_end = SteadyClock::now();
          }
        }
        if (r.out_eof) r.out.stop();  // a pipe at its end stays readable
        break;
      case ReadStep::kErr:
        if (!r.err_eof) r.err_eof = DrainTail(p->err_fd, r.tail, p->stderr_keep);
        if (r.err_eof) r.err.stop();
        break;
      case ReadStep::kExit:
        r.exit.stop();
        if (!r.exited_at) r.exited_at = SteadyClock::now();
        break;
      case ReadStep::kTimer:
        if (!r.exited_at && !r.exit && exited()) r.exited_at = SteadyClock::now();
        break;
    }
    const auto now = SteadyClock::now();
    // Something the agent started may hold its output open after it has gone; the check
    // leaves the child to be reaped by its close.
    if (!r.out_eof && r.exited_at && now - *r.exited_at >= p->settings.exit_drain) {
      r.out_eof = true;
      r.out_end = now;
      if (!r.splitter->rest().empty()) on_line(std::string(r.splitter->rest()));
    }
    if (p->stop || (r.out_eof && (r.err_eof || now - *r.out_end >= p->settings.stderr_drain))) {
      r.done = true;
      finish = true;
    } else {
      std::optional<SteadyClock::time_point> next;
      if (!r.out_eof && r.exited_at) next = *r.exited_at + p->settings.exit_drain;
      if (r.out_eof) next = *r.out_end + p->settings.stderr_drain;
      if (!r.exit && !r.exited_at) next = now + kExitPoll;
      if (next) r.timer.at(*next);
    }
    after.swap(r.after);
  }
  if (finish) endReading(*p);
  t_reading = outer;
  // Out of the step: a close called from here ends the reading at once.
  for (auto& fn : after) fn();
}

void StreamClaude::endReading(Proc& p) {
  auto& r = p.rd;
  // Steps still in flight see the reading done and return.
  r.out.stop();
  r.err.stop();
  r.exit.stop();
  r.timer.stop();
  ::close(p.out_fd);
  ::close(p.err_fd);
  if (r.pidfd >= 0) ::close(r.pidfd);
  std::string tail;
  {
    std::lock_guard lock(r.mu);
    tail = r.tail;
  }

  // The output has ended: nothing the engine asked can be answered any more, and a turn it
  // ran by itself is over.
  bool idle_was = false, report_bg = false;
  std::shared_ptr<Turn> turn, waiting;
  {
    std::lock_guard lock(p.mu);
    p.dead = true;
    p.err_tail = tail;
    for (auto& [id, a] : p.asks) a.cancel();
    p.asks.clear();
    if (p.own) {
      turn = p.turn;
      p.endTurn();
    }
    p.own = false;
    idle_was = p.idle;
    p.idle = false;
    if (p.waiting) {
      waiting = std::move(p.waiting);
      waiting->stage = Turn::kPlacing;
    }
    report_bg = p.bg_reported;
    p.bg.clear();
    p.cv.notify_all();
  }
  if (turn) deliver(p, turn, {Proc::Item::End, {}});
  // A turn that waited for the engine's own turn finds the process gone and goes to a new one.
  if (waiting) spawn([this, waiting] { beginTurn(waiting); });
  if (idle_was && p.idle_reader) {
    Result res = p.idle_reader->result();
    res.SelfInitiated = true;
    res.IsError = true;
    if (res.Summary.empty()) res.Summary = "claude ended without a result";
    p.idle_reader.reset();
    if (OnIdleTurnDone) OnIdleTurnDone(p.window, res);
  }
  if (report_bg && OnBgTasks) OnBgTasks(p.window, {});
  std::lock_guard lock(r.mu);
  r.ended = true;
  r.cv.notify_all();
}

}  // namespace zvt::executor
