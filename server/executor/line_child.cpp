#include "server/executor/line_child.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/workers.hpp"
#include "server/executor/engine_input.hpp"

namespace zvt::executor {

namespace {

// Once the output has ended: how long the exit status and the last words may take.
constexpr std::chrono::milliseconds kExitAfterEnd{200};
constexpr std::chrono::milliseconds kErrAfterEnd{1000};
// Without a process descriptor the exit is looked for this often while it matters.
constexpr std::chrono::milliseconds kExitPoll{10};

}  // namespace

base::Result<std::shared_ptr<LineChild>> LineChild::start(base::ProcessSpec invocation, const RpcSettings& settings,
                                                         Events events) {
  invocation.new_process_group = true;
  invocation.in = invocation.out = invocation.err = base::Stdio::Pipe;
  auto p = base::Process::start(invocation);
  if (!p) return base::Fail(p.error());
  auto c = std::make_shared<LineChild>(std::move(*p), settings, std::move(events));
  c->watch();
  return c;
}

LineChild::LineChild(base::Process proc, const RpcSettings& settings, Events events)
    : proc_(std::move(proc)), settings_(settings), events_(std::move(events)), splitter_(settings.max_line) {
  pid_ = proc_.pid();
  in_fd_ = proc_.take_stdin();
  out_fd_ = proc_.take_stdout();
  err_fd_ = proc_.take_stderr();
  base::set_nonblocking(in_fd_);
  base::set_nonblocking(out_fd_);
  base::set_nonblocking(err_fd_);
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

LineChild::~LineChild() {
  // Only a child never stopped is still there: it goes with its owner.
  if (!status_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    (void)proc_.wait(base::Context::Background());
  }
  for (int fd : {in_fd_, out_fd_, err_fd_, pidfd_})
    if (fd >= 0) ::close(fd);
}

void LineChild::watch() {
  auto self = shared_from_this();
  auto& fds = base::FdWatch::shared();
  After a;
  {
    std::lock_guard lock(mu_);
    // The steps hold the child until the stop lets them go.
    timer_ = base::Scheduler::shared().make([self] { self->onTimer(); });
    out_w_ = fds.watch(out_fd_, [self] { self->onOut(); });
    err_w_ = fds.watch(err_fd_, [self] { self->onErr(); });
    if (pidfd_ >= 0) exit_w_ = fds.watch(pidfd_, [self] { self->onExit(); });
    if (pidfd_ >= 0 && !exit_w_) {
      ::close(pidfd_);
      pidfd_ = -1;
    }
    poll_exit_ = pidfd_ < 0;  // without a descriptor the exit is looked for
    if (!out_w_ || !err_w_) {
      read_fault_ = base::Error("the engine's output cannot be watched");
      out_eof_ = err_eof_ = true;
      out_end_ = Clock::now();
    }
    stepLocked(a);
  }
  run(a);
}

void LineChild::onOut() {
  // Lines go out without the lock: the owner may write, or stop, from its callback.
  auto ended = splitter_.drain(out_fd_, [this](std::string_view l) {
    if (!stopping_.load(std::memory_order_relaxed) && events_.line) events_.line(l);
  });
  if (!ended) read_fault_ = ended.error();
  After a;
  {
    std::lock_guard lock(mu_);
    if ((!ended || *ended) && !out_eof_) {
      out_eof_ = true;
      out_end_ = Clock::now();
      out_w_.stop();  // a pipe at its end stays readable
    }
    stepLocked(a);
  }
  run(a);
}

void LineChild::onErr() {
  After a;
  {
    std::lock_guard lock(mu_);
    if (!err_eof_) err_eof_ = DrainTail(err_fd_, err_tail_, settings_.stderr_tail);
    if (err_eof_) err_w_.stop();
    stepLocked(a);
  }
  run(a);
}

void LineChild::onExit() {
  After a;
  {
    std::lock_guard lock(mu_);
    exit_w_.stop();  // it stays readable once the child has gone
    reapLocked();
    // It can be readable a moment before the child can be reaped: then it is looked for.
    if (!status_) poll_exit_ = true;
    stepLocked(a);
  }
  run(a);
}

void LineChild::onTimer() {
  After a;
  {
    std::lock_guard lock(mu_);
    if (poll_exit_) reapLocked();
    stepLocked(a);
  }
  run(a);
}

void LineChild::reapLocked() {
  if (status_) return;
  if (auto st = proc_.try_wait()) status_ = *st;
}

std::string LineChild::exitTextLocked() {
  reapLocked();
  if (!status_) return "";
  if (status_->signal != 0) return fmt::format("ended by signal {}", status_->signal);
  return fmt::format("exited with code {}", status_->code);
}

std::string LineChild::exitText() {
  std::lock_guard lock(mu_);
  return exitTextLocked();
}

std::string LineChild::stderrTail() {
  std::lock_guard lock(mu_);
  return ErrorTail(err_tail_);
}

void LineChild::stepLocked(After& a) {
  if (stop_ == Stop::Done) return;
  const auto now = Clock::now();
  std::optional<Clock::time_point> next;
  auto soon = [&](Clock::time_point t) {
    if (!next || t < *next) next = t;
  };

  if (stop_ != Stop::None) {
    if (!status_ && stop_ != Stop::KillWait && now >= stop_due_) {
      if (stop_ == Stop::ExitWait) {
        ::kill(-pid_, SIGTERM);
        stop_ = Stop::TermWait;
        stop_due_ = now + settings_.kill_grace;
      } else {
        ::kill(-pid_, SIGKILL);
        stop_ = Stop::KillWait;
      }
    }
    if (status_) {
      stop_ = Stop::Done;
      // Nothing the engine started outlives it.
      ::kill(-pid_, SIGKILL);
      a.finished = true;
      a.then.swap(then_);
      a.watches.push_back(std::move(out_w_));
      a.watches.push_back(std::move(err_w_));
      a.watches.push_back(std::move(exit_w_));
      a.timer = std::move(timer_);
      return;
    }
    if (stop_ != Stop::KillWait) soon(stop_due_);
    if (poll_exit_) soon(now + kExitPoll);
  } else if (out_eof_ && !closed_sent_) {
    bool exit_known = status_ || now - out_end_ >= kExitAfterEnd;
    bool err_known = err_eof_ || now - out_end_ >= kErrAfterEnd;
    if (read_fault_) {
      closed_sent_ = true;
      a.closed = *read_fault_;
    } else if (exit_known && err_known) {
      closed_sent_ = true;
      std::string msg = "the engine closed its output";
      if (std::string e = exitTextLocked(); !e.empty()) msg = "the engine " + e;
      if (std::string tail = ErrorTail(err_tail_); !tail.empty()) msg += ": " + tail;
      a.closed = base::Error(ErrRpcClosed, msg);
    } else {
      if (!exit_known) soon(poll_exit_ ? now + kExitPoll : out_end_ + kExitAfterEnd);
      if (!err_known) soon(out_end_ + kErrAfterEnd);
    }
  }
  if (next) timer_.at(*next);
}

void LineChild::run(After& a) {
  if (a.closed && events_.closed) events_.closed(*a.closed);
  if (a.finished) {
    // Steps still in flight finish first; none comes after.
    for (auto& w : a.watches) w.stop();
    a.timer.stop();
  }
  for (auto& fn : a.then) fn();
}

void LineChild::stop(bool graceful, std::function<void()> then) {
  auto self = shared_from_this();  // the steps let go of the child once it has ended
  After a;
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (stop_ == Stop::Done) {
      a.then.push_back(std::move(then));
    } else {
      then_.push_back(std::move(then));
      if (stop_ == Stop::None) {
        first = true;
        // A forced stop sends SIGTERM at the first step.
        stop_ = Stop::ExitWait;
        stop_due_ = Clock::now() + (graceful ? settings_.exit_wait : std::chrono::milliseconds(0));
      }
    }
  }
  if (first) {
    stopping_ = true;
    endInput(!graceful);
    std::lock_guard lock(mu_);
    reapLocked();
    stepLocked(a);
  }
  run(a);
}

void LineChild::closeInput() { endInput(false); }

void LineChild::endInput(bool drop) {
  std::lock_guard lock(wmu_);
  if (input_done_ && !drop) return;
  input_done_ = true;
  if (writing_) {
    (drop ? drop_ : close_after_) = true;
  } else if (in_fd_ >= 0) {
    ::close(in_fd_);
    in_fd_ = -1;
  }
}

base::Status LineChild::write(std::string text) {
  std::lock_guard lock(wmu_);
  if (input_done_ || in_fd_ < 0) return base::Fail(ErrRpcClosed, "engine already stopped");
  if (writing_) {
    pending_ += text;
    return base::Ok();
  }
  pending_ = std::move(text);
  if (auto st = WriteSome(in_fd_, pending_); !st) {
    pending_.clear();
    return st;
  }
  if (pending_.empty()) return base::Ok();
  // A full pipe: the rest is written aside, so no shared thread waits for the child to read.
  writing_ = true;
  if (base::try_go([self = shared_from_this()] { self->writeRest(); })) return base::Ok();
  // No thread to write the rest on: part of a line went out, so the input ends here rather
  // than leave the engine waiting for the rest of it.
  writing_ = false;
  pending_.clear();
  input_done_ = true;
  ::close(in_fd_);
  in_fd_ = -1;
  return base::Failf("no thread could be started");
}

void LineChild::writeRest() {
  std::optional<base::Error> fault;
  for (;;) {
    int fd = -1;
    {
      std::lock_guard lock(wmu_);
      if (drop_ || pending_.empty()) {
        writing_ = false;
        pending_.clear();
        if ((drop_ || close_after_) && in_fd_ >= 0) {
          ::close(in_fd_);
          in_fd_ = -1;
        }
        return;
      }
      fd = in_fd_;
    }
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 100);
    std::lock_guard lock(wmu_);
    if (drop_) continue;
    if (auto st = WriteSome(fd, pending_); !st) {
      fault = st.error();
      break;
    }
    if (pending_.empty()) continue;
    // A child that has gone reads nothing more.
    std::lock_guard plock(mu_);
    reapLocked();
    if (status_) {
      fault = base::Error(ErrRpcClosed, "engine exited");
      break;
    }
  }
  {
    std::lock_guard lock(wmu_);
    writing_ = false;
    pending_.clear();
    input_done_ = true;
    if (in_fd_ >= 0) ::close(in_fd_);
    in_fd_ = -1;
  }
  if (!stopping_ && events_.write_failed) events_.write_failed(*fault);
}

}  // namespace zvt::executor
