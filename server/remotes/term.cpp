#include "server/remotes/term.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "base/fdwatch.hpp"
#include "base/workers.hpp"
#include "server/remotes/sshlib.hpp"

namespace zvt::remotes {

namespace {

const sshlib::Api& L() { return sshlib::api(); }

constexpr uint32_t kChunk = 32768;

}  // namespace

TermOps::TermOps() {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
}

TermOps::~TermOps() {
  for (int fd : pipe_)
    if (fd >= 0) ::close(fd);
}

bool TermOps::push(TermOp op) {
  {
    std::lock_guard l(mu_);
    const size_t n = op.data ? op.data->size() : 0;
    if (q_.size() >= kRoom || bytes_ + n > kBytes) return false;
    bytes_ += n;
    q_.push_back(std::move(op));
  }
  wake();
  return true;
}

void TermOps::written(size_t n) {
  std::lock_guard l(mu_);
  bytes_ -= std::min(bytes_, n);
}

std::deque<TermOp> TermOps::take() {
  std::lock_guard l(mu_);
  return std::exchange(q_, {});
}

void TermOps::wake() {
  if (pipe_[1] < 0) return;
  const char b = 1;
  (void)!::write(pipe_[1], &b, 1);
}

void TermOps::drain() {
  char buf[64];
  while (pipe_[0] >= 0 && ::read(pipe_[0], buf, sizeof buf) > 0) {
  }
}

std::optional<Err> exitErr(int status) {
  if (status == 0) return std::nullopt;
  if (status > 0) return errf("退出状态 %d", {int64_t{status}});
  return errf("连接断开了");
}

struct Term::State {
  std::shared_ptr<SSHConn> c;
  ssh_channel ch = nullptr;
  std::shared_ptr<TermOps> ops;
  DataFn data;
  ExitFn exit;
  std::atomic<bool> closed{false};
  // The driver: at most one at a time; `again` asks a running one for another round.
  std::mutex runMu;
  bool running = false, again = false, ended = false;
  int sockFd = -1;            // the connection's socket, our own copy: watched after it closes
  base::Watched sock, queue;  // set once at the opening, stopped at the end

  ~State() {
    sock.stop();
    queue.stop();
    if (sockFd >= 0) ::close(sockFd);
  }
};

namespace {

void drive(const std::shared_ptr<Term::State>& st);

// Something to do: a driver runs, or the running one takes another round.
void kick(const std::shared_ptr<Term::State>& st) {
  {
    std::lock_guard l(st->runMu);
    if (st->ended) return;
    if (st->running) {
      st->again = true;
      return;
    }
    st->running = true;
  }
  base::go([st] { drive(st); });
}

// Closes the channel, lets the watches go and reports the ending unless closed here.
void finish(const std::shared_ptr<Term::State>& st, int status) {
  {
    auto l = st->c->lock();
    if (!st->c->closedLocked()) {
      (void)L().ssh_channel_close(st->ch);
      L().ssh_channel_free(st->ch);
    }
    st->ch = nullptr;
  }
  base::Watched sock, queue;
  {
    std::lock_guard l(st->runMu);
    st->ended = true;
    sock = std::move(st->sock);
    queue = std::move(st->queue);
  }
  sock.stop();
  queue.stop();
  {
    std::lock_guard l(st->runMu);
    if (st->sockFd >= 0) ::close(std::exchange(st->sockFd, -1));
  }
  if (st->closed.exchange(true)) return;  // closed here: no ending to report
  st->exit(exitErr(status));
}

// Queued input out, output in, until nothing is left to do; then the watches are armed again.
void drive(const std::shared_ptr<Term::State>& st) {
  std::vector<char> buf(kChunk);
  for (;;) {
    st->ops->drain();
    std::string chunk;
    bool ended = st->closed;
    int status = -1;
    if (!ended) {
      auto l = st->c->lock();
      if (st->c->closedLocked()) {
        ended = true;
      } else {
        for (auto& op : st->ops->take()) {
          if (op.data) {
            const std::string& d = *op.data;
            for (size_t off = 0; off < d.size();) {
              const int w = L().ssh_channel_write(st->ch, d.data() + off, static_cast<uint32_t>(d.size() - off));
              if (w <= 0) break;  // write errors are not the typist's to see
              off += static_cast<size_t>(w);
            }
            st->ops->written(d.size());
          } else if (op.cols > 0 && op.rows > 0) {
            (void)L().ssh_channel_change_pty_size(st->ch, static_cast<int>(op.cols), static_cast<int>(op.rows));
          }
        }
        for (int err = 0; err < 2 && chunk.empty() && !ended; ++err) {
          const int n = L().ssh_channel_read_nonblocking(st->ch, buf.data(), kChunk, err);
          if (n > 0) chunk.assign(buf.data(), static_cast<size_t>(n));
          if (n == SSH_ERROR) ended = true;
        }
        if (chunk.empty() &&
            (ended || L().ssh_channel_is_eof(st->ch) != 0 || L().ssh_channel_is_closed(st->ch) != 0)) {
          ended = true;
          status = L().ssh_channel_get_exit_status(st->ch);
        }
      }
    }
    if (!chunk.empty()) {
      st->data(std::move(chunk));
      continue;
    }
    if (ended) return finish(st, status);
    {
      std::lock_guard l(st->runMu);
      if (std::exchange(st->again, false)) continue;
      st->running = false;
      st->sock.arm();
      st->queue.arm();
    }
    return;
  }
}

}  // namespace

Term::~Term() { Close(); }

void Term::Close() {
  if (st_->closed.exchange(true)) return;
  kick(st_);
}

Res<std::unique_ptr<Term>> openTerm(const std::shared_ptr<SSHConn>& c, int64_t cols, int64_t rows,
                                    std::shared_ptr<TermOps> ops, Term::DataFn data, Term::ExitFn exit) {
  if (cols <= 0) cols = 80;
  if (rows <= 0) rows = 24;
  auto st = std::make_shared<Term::State>();
  st->c = c;
  st->ops = std::move(ops);
  st->data = std::move(data);
  st->exit = std::move(exit);
  {
    auto l = c->lock();
    ssh_session s = c->sessionLocked();
    if (s == nullptr) return FailErr("开不了终端:%s", {std::string("连接断开了")});
    auto failed = [&](ssh_channel ch) {
      const char* t = L().ssh_get_error(s);
      std::string why = dialReason(base::Error(t != nullptr && *t != 0 ? t : "channel refused"));
      if (ch != nullptr) L().ssh_channel_free(ch);
      return FailErr("开不了终端:%s", {why});
    };
    ssh_channel ch = L().ssh_channel_new(s);
    if (ch == nullptr) return failed(nullptr);
    if (L().ssh_channel_open_session(ch) != SSH_OK) return failed(ch);
    // libssh 0.10 sends its own terminal modes: it has no call to set ECHO or the speeds.
    if (L().ssh_channel_request_pty_size(ch, "xterm-256color", static_cast<int>(cols), static_cast<int>(rows)) !=
            SSH_OK ||
        L().ssh_channel_request_shell(ch) != SSH_OK) {
      (void)L().ssh_channel_close(ch);
      return failed(ch);
    }
    st->ch = ch;
  }
  std::weak_ptr<Term::State> w = st;
  auto ready = [w] {
    if (auto s = w.lock()) kick(s);
  };
  {
    // A copy of the socket: closing the connection ends its descriptor, not this watch,
    // which then sees the hang-up.
    std::lock_guard l(st->runMu);
    st->sockFd = ::fcntl(c->fd(), F_DUPFD_CLOEXEC, 0);
    if (st->sockFd >= 0) st->sock = base::FdWatch::shared().watch_once(st->sockFd, ready);
    st->queue = base::FdWatch::shared().watch_once(st->ops->waitFd(), ready);
    if (!st->sock || !st->queue) {
      st->ended = true;
    }
  }
  if (st->ended) {
    st->sock.stop();
    st->queue.stop();
    auto l = c->lock();
    if (!c->closedLocked()) {
      (void)L().ssh_channel_close(st->ch);
      L().ssh_channel_free(st->ch);
    }
    st->ch = nullptr;
    return FailErr("开不了终端:%s", {std::string("too many open files")});
  }
  // Output the shell wrote before the watches began may already sit in libssh's buffers.
  kick(st);
  return std::make_unique<Term>(st);
}

}  // namespace zvt::remotes
