// Interactive shells on an SSH connection: a pseudo-terminal and the login shell on a channel.
// A terminal holds no thread of its own: the shared readers watch its socket and its input
// queue, and a worker drives it while there is something to do (a libssh session is not
// thread-safe, so one driver at a time touches the channel, under the connection's lock). It
// reads output only while the data function returns, so a slow client holds the remote back
// through SSH flow control instead of buffering here.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "server/remotes/failure.hpp"
#include "server/remotes/ssh.hpp"

namespace zvt::remotes {

// One queued request: bytes to type, or (without data) a window size.
struct TermOp {
  std::optional<std::string> data;
  int64_t cols = 0;
  int64_t rows = 0;
};

// Keystrokes and sizes waiting for the terminal's driver; never blocks the caller.
class TermOps {
 public:
  static constexpr size_t kRoom = 512;
  // Input bytes waiting, the ones being written included.
  static constexpr size_t kBytes = size_t{1} << 20;
  TermOps();
  ~TermOps();
  TermOps(const TermOps&) = delete;
  TermOps& operator=(const TermOps&) = delete;
  // False (and dropped) when kRoom operations or kBytes of input already wait.
  bool push(TermOp op);
  std::deque<TermOp> take();
  // The bytes of taken operations are written (or given up on).
  void written(size_t n);
  // Readable while something waits or wake() was called.
  int waitFd() const { return pipe_[0]; }
  void wake();
  void drain();

 private:
  std::mutex mu_;
  std::deque<TermOp> q_;
  size_t bytes_ = 0;
  int pipe_[2] = {-1, -1};
};

// The shell's end: nothing for exit status 0, "退出状态 %d" for another status, "连接断开了"
// when the session ended without one (status -1).
std::optional<Err> exitErr(int status);

class Term {
 public:
  using DataFn = std::function<void(std::string)>;
  using ExitFn = std::function<void(std::optional<Err>)>;
  struct State;

  explicit Term(std::shared_ptr<State> st) : st_(std::move(st)) {}
  ~Term();
  Term(const Term&) = delete;
  Term& operator=(const Term&) = delete;

  // Ends the terminal; the exit function is not called afterwards. The connection stays.
  void Close();

 private:
  std::shared_ptr<State> st_;
};

// A shell in a pseudo-terminal "xterm-256color" of cols × rows (80 × 24 for values ≤ 0).
// `data` gets each output chunk, one call at a time; `exit` is called at most once, never
// after Close. Writes and resizes come from `ops`. Failure: "开不了终端:%s".
Res<std::unique_ptr<Term>> openTerm(const std::shared_ptr<SSHConn>& c, int64_t cols, int64_t rows,
                                    std::shared_ptr<TermOps> ops, Term::DataFn data, Term::ExitFn exit);

}  // namespace zvt::remotes
