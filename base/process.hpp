// Child processes: started with posix_spawn, optionally in their own process group or
// session, with pipes to the parent; waited for with a context.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace zvt::base {

// An environment as an ordered list of names; setting a name again replaces its value
// where it stands, so the last value of a name wins.
class Environ {
 public:
  Environ() = default;
  static Environ current();
  // "NAME=value" entries; later entries win over earlier ones with the same name.
  static Environ from_list(const std::vector<std::string>& entries);

  void set(std::string_view name, std::string_view value);
  void unset(std::string_view name);
  std::optional<std::string> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  std::vector<std::string> list() const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return vars_; }

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

// The first executable named `name` on $PATH (or name itself when it holds a slash).
Result<std::string> look_path(std::string_view name);

// Fd: the descriptor given in the matching *_fd field (kept open by the caller).
enum class Stdio { Inherit, Null, Pipe, Fd };

struct ProcessSpec {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no slash
  // When set, the file run as it is (no PATH search); argv[0] is then only the name the
  // program sees for itself (a login shell's "-sh").
  std::string program;
  std::optional<Environ> env;     // none: the parent's environment
  std::string dir;                // empty: the parent's working folder
  bool new_process_group = false;
  bool new_session = false;
  Stdio in = Stdio::Inherit;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  int in_fd = -1, out_fd = -1, err_fd = -1;
  // A terminal device opened as descriptor 0 and duplicated onto 1 and 2, in place of the
  // three streams above; with new_session it becomes the child's controlling terminal.
  std::string terminal;
};

struct ExitStatus {
  int code = 0;    // exit code, or -1 when ended by a signal
  int signal = 0;  // the signal that ended it, else 0
  bool ok() const { return code == 0 && signal == 0; }
};

class Process {
 public:
  Process() = default;
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Closes our pipe ends; the child is not killed (call kill_group first when it must end).
  ~Process();

  static Result<Process> start(const ProcessSpec& invocation);

  pid_t pid() const { return pid_; }
  // The child's pidfd (-1 when the kernel gave none); owned by this object. Signals sent
  // through it cannot reach a process that reused the pid.
  int pidfd() const { return pidfd_; }
  // Pipe ends owned by this object (-1 when not piped). take_* hands ownership over.
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  int take_stdin();
  int take_stdout();
  int take_stderr();
  void close_stdin();

  // Signals the child's whole process group when it has one of its own, else the child.
  void kill_group(int sig);
  // Waits for the child to end; an ended context returns its error (the child keeps running).
  Result<ExitStatus> wait(const Context& ctx);
  // The exit status when the child has ended, without blocking.
  std::optional<ExitStatus> try_wait();
  bool exited() const { return reaped_; }

 private:
  void close_fds();
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool own_group_ = false;
  bool reaped_ = false;
  ExitStatus status_;
};

struct ProcessOutput {
  std::string out;
  std::string err;
  ExitStatus status;
};

// Runs a process to its end, feeding `input` to its standard input and collecting both
// outputs. When the context ends first the process group is killed and the error returned.
Result<ProcessOutput> run_process(const Context& ctx, ProcessSpec invocation, std::string_view input = {});

// Puts a descriptor in non-blocking mode; a negative one is left alone.
void set_nonblocking(int fd);

// A write to a pipe that reports a closed reader as EPIPE instead of raising SIGPIPE.
ssize_t write_no_sigpipe(int fd, const void* data, size_t n);

}  // namespace zvt::base
