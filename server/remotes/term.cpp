#include "server/remotes/term.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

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
    if (q_.size() >= kRoom) return false;
    q_.push_back(std::move(op));
  }
  wake();
  return true;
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
};

namespace {

// The terminal's one I/O thread: queued input out, output in, until the shell ends or the
// terminal is closed.
void run(const std::shared_ptr<Term::State>& st) {
  std::vector<char> buf(kChunk);
  int status = -1;
  while (!st->closed) {
    std::string chunk;
    bool ended = false;
    {
      auto l = st->c->lock();
      if (st->c->closedLocked()) break;
      for (auto& op : st->ops->take()) {
        if (op.data) {
          const std::string& d = *op.data;
          for (size_t off = 0; off < d.size();) {
            const int w = L().ssh_channel_write(st->ch, d.data() + off, static_cast<uint32_t>(d.size() - off));
            if (w <= 0) break;  // write errors are not the typist's to see
            off += static_cast<size_t>(w);
          }
        } else if (op.cols > 0 && op.rows > 0) {
          (void)L().ssh_channel_change_pty_size(st->ch, static_cast<int>(op.cols), static_cast<int>(op.rows));
        }
      }
      for (int err = 0; err < 2 && chunk.empty() && !ended; ++err) {
        const int n = L().ssh_channel_read_nonblocking(st->ch, buf.data(), kChunk, err);
        if (n > 0) chunk.assign(buf.data(), static_cast<size_t>(n));
        if (n == SSH_ERROR) ended = true;
      }
      if (chunk.empty() && (ended || L().ssh_channel_is_eof(st->ch) != 0 || L().ssh_channel_is_closed(st->ch) != 0)) {
        ended = true;
        status = L().ssh_channel_get_exit_status(st->ch);
      }
    }
    if (!chunk.empty()) {
      st->data(std::move(chunk));
      continue;
    }
    if (ended) break;
    pollfd fds[2] = {{st->c->fd(), POLLIN, 0}, {st->ops->waitFd(), POLLIN, 0}};
    // The bound catches output that another call on the session (a keep-alive) read ahead.
    (void)::poll(fds, 2, 250);
    st->ops->drain();
  }
  {
    auto l = st->c->lock();
    if (!st->c->closedLocked()) {
      (void)L().ssh_channel_close(st->ch);
      L().ssh_channel_free(st->ch);
    }
    st->ch = nullptr;
  }
  if (st->closed.exchange(true)) return;  // closed here: no ending to report
  st->exit(exitErr(status));
}

}  // namespace

Term::~Term() { Close(); }

void Term::Close() {
  if (st_->closed.exchange(true)) return;
  st_->ops->wake();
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
  std::thread([st] { run(st); }).detach();
  return std::make_unique<Term>(st);
}

}  // namespace zvt::remotes
