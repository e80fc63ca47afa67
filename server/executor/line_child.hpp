// A child process whose standard output and error are read by the process's shared readers
// (base/fdwatch), so a child that is mostly quiet holds no thread: each whole output line
// goes to a callback, one at a time and in order, and the end of standard error is kept for
// messages. Writes never block the caller, and ending the child sleeps on no thread: its
// exit is watched and its deadlines are shared timers. Included only by the drivers' files.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fdwatch.hpp"
#include "base/process.hpp"
#include "base/sched.hpp"
#include "server/executor/claude_stream.hpp"

namespace zvt::executor {

struct RpcSettings {
  std::chrono::milliseconds kill_grace{2000};  // SIGTERM, then SIGKILL after this
  // After a finished exchange: how long the child may take to exit once its input ends.
  std::chrono::milliseconds exit_wait{3000};
  size_t max_line = size_t(64) << 20;
  size_t stderr_tail = 8192;
};

// The child ended (or closed its output) before the awaited message.
inline constexpr base::ErrorId ErrRpcClosed{"engine closed its output"};

class LineChild : public std::enable_shared_from_this<LineChild> {
 public:
  struct Events {
    std::function<void(std::string_view line)> line;
    // After the last line: the output ended (ErrRpcClosed, saying how the child ended, with
    // its last words) or could not be read. Once.
    std::function<void(base::Error)> closed;
    // Input queued earlier could not be written.
    std::function<void(base::Error)> write_failed;
  };

  // Starts the program with piped standard streams in its own process group.
  static base::Result<std::shared_ptr<LineChild>> start(base::ProcessSpec invocation, const RpcSettings& settings,
                                                        Events events);
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;
  ~LineChild();  // closes the descriptors; the child must have been stopped

  // Queues text as it stands for the child's input; what the pipe does not take at once is
  // written on a short thread of its own.
  base::Status write(std::string text);
  // Ends the child's input once what is queued has been written.
  void closeInput();

  // Ends the process group and reaps the child, then calls `then` (on a shared thread, or
  // at once when the child has already gone): SIGTERM, SIGKILL after the grace. Graceful:
  // first end its input and give it exit_wait to finish writing and exit. Later calls only
  // add their `then`.
  void stop(bool graceful, std::function<void()> then);
  // The last bytes the child wrote to its standard error, trimmed and valid UTF-8.
  std::string stderrTail();
  // How the child ended, once it has; "" while it runs.
  std::string exitText();
  pid_t pid() const { return pid_; }

  explicit LineChild(base::Process proc, const RpcSettings& settings, Events events);

 private:
  using Clock = std::chrono::steady_clock;
  enum class Stop { None, ExitWait, TermWait, KillWait, Done };

  void watch();
  void onOut();
  void onErr();
  void onExit();
  void onTimer();
  void writeRest();
  // No more input is taken; what is queued is written first, unless dropped.
  void endInput(bool drop);
  // What is due after a step, under mu_: the end of the output reported, the stop moved on,
  // the timer set. Fills what the caller runs once it has let go of the lock.
  struct After {
    std::optional<base::Error> closed;
    std::vector<std::function<void()>> then;
    bool finished = false;
    std::vector<base::Watched> watches;  // stopped once the child has ended
    base::Scheduled timer;
  };
  void stepLocked(After& a);
  void run(After& a);
  void reapLocked();
  std::string exitTextLocked();

  base::Process proc_;
  pid_t pid_ = -1;
  RpcSettings settings_;
  Events events_;  // fixed once started; read by the steps
  int out_fd_ = -1, err_fd_ = -1, pidfd_ = -1;
  LineSplitter splitter_;  // used by the output step only
  std::optional<base::Error> read_fault_;  // set by the output step before out_eof_
  std::atomic<bool> stopping_{false};       // no line is handed on once the stop began

  std::mutex mu_;
  // Guarded by mu_.
  base::Watched out_w_, err_w_, exit_w_;
  base::Scheduled timer_;
  std::string err_tail_;
  bool out_eof_ = false, err_eof_ = false;
  Clock::time_point out_end_;
  std::optional<base::ExitStatus> status_;
  bool poll_exit_ = false;  // the exit is looked for on the timer
  bool closed_sent_ = false;
  Stop stop_ = Stop::None;
  Clock::time_point stop_due_;
  std::vector<std::function<void()>> then_;

  std::mutex wmu_;
  // Guarded by wmu_.
  int in_fd_ = -1;
  std::string pending_;
  bool writing_ = false;      // a writer thread has the rest
  bool input_done_ = false;   // no more input is taken
  bool close_after_ = false;  // the writer closes the input when it has written all
  bool drop_ = false;         // the writer throws the rest away and closes the input
};

}  // namespace zvt::executor
