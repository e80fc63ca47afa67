// The reader of a window's process: its output lines and the tail of its standard error,
// until the output ends or the process has gone.
#include "server/executor/claude_persistent.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>

#include "base/log.hpp"
#include "server/executor/claude_persistent_proc.hpp"

namespace zvt::executor {

using SteadyClock = std::chrono::steady_clock;

void StreamClaude::readLoop(const std::shared_ptr<Proc>& p) {
  LineSplitter splitter(p->max_line);
  bool out_eof = false, err_eof = false;
  SteadyClock::time_point out_end;
  std::string tail;
  auto on_line = [&](std::string_view line) { onLine(p, line); };
  std::optional<SteadyClock::time_point> exited_at;
  while (!p->stop) {
    if (out_eof && (err_eof || SteadyClock::now() - out_end >= p->settings.stderr_drain)) break;
    // Something the agent started may hold its output open after it has gone; the check
    // leaves the child to be reaped by its close.
    if (!out_eof && !exited_at) {
      siginfo_t info{};
      if (::waitid(P_PID, id_t(p->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == p->pid)
        exited_at = SteadyClock::now();
    }
    if (!out_eof && exited_at && SteadyClock::now() - *exited_at >= p->settings.exit_drain) {
      out_eof = true;
      out_end = SteadyClock::now();
      if (!splitter.rest().empty()) on_line(std::string(splitter.rest()));
    }
    pollfd fds[2];
    int n = 0, i_out = -1, i_err = -1;
    if (!out_eof) fds[i_out = n++] = {p->out_fd, POLLIN, 0};
    if (!err_eof) fds[i_err = n++] = {p->err_fd, POLLIN, 0};
    int pr = ::poll(fds, nfds_t(n), 100);
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) continue;
    if (i_out >= 0 && (fds[i_out].revents & (POLLIN | POLLHUP | POLLERR))) {
      auto ended = splitter.drain(p->out_fd, on_line);
      if (!ended) {
        base::logf("stream: window {} — {}; the process is ended", p->window, ended.error().message());
        ::kill(-p->pid, SIGKILL);
      }
      if (!ended || *ended) {
        out_eof = true;
        out_end = SteadyClock::now();
      }
    }
    if (i_err >= 0 && (fds[i_err].revents & (POLLIN | POLLHUP | POLLERR)))
      err_eof = DrainTail(p->err_fd, tail, p->stderr_keep);
  }
  ::close(p->out_fd);
  ::close(p->err_fd);

  // The output has ended: nothing the engine asked can be answered any more, and a turn it
  // ran by itself is over.
  bool idle_was = false, report_bg = false;
  {
    std::lock_guard lock(p->mu);
    p->dead = true;
    p->err_tail = tail;
    for (auto& [id, a] : p->asks) a.cancel();
    p->asks.clear();
    if (p->own) {
      p->queue.push_back({Proc::Item::End, {}});
      p->endTurn();
    }
    p->own = false;
    idle_was = p->idle;
    p->idle = false;
    report_bg = p->bg_reported;
    p->bg.clear();
    p->cv.notify_all();
  }
  if (idle_was && p->idle_reader) {
    Result r = p->idle_reader->result();
    r.SelfInitiated = true;
    r.IsError = true;
    if (r.Summary.empty()) r.Summary = "claude ended without a result";
    p->idle_reader.reset();
    if (OnIdleTurnDone) OnIdleTurnDone(p->window, r);
  }
  if (report_bg && OnBgTasks) OnBgTasks(p->window, {});
}

}  // namespace zvt::executor
