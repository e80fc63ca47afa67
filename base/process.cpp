#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/file.hpp"
#include "base/strings.hpp"

extern char** environ;

namespace zvt::base {

Environ Environ::current() {
  Environ e;
  for (char** p = environ; p && *p; ++p) {
    std::string_view kv(*p);
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    e.set(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return e;
}

Environ Environ::from_list(const std::vector<std::string>& entries) {
  Environ e;
  for (const auto& kv : entries) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    e.set(std::string_view(kv).substr(0, eq), std::string_view(kv).substr(eq + 1));
  }
  return e;
}

void Environ::set(std::string_view name, std::string_view value) {
  for (auto& [k, v] : vars_) {
    if (k == name) {
      v = value;
      return;
    }
  }
  vars_.emplace_back(std::string(name), std::string(value));
}

void Environ::unset(std::string_view name) {
  std::erase_if(vars_, [&](const auto& kv) { return kv.first == name; });
}

std::optional<std::string> Environ::get(std::string_view name) const {
  for (const auto& [k, v] : vars_) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Environ::list() const {
  std::vector<std::string> out;
  out.reserve(vars_.size());
  for (const auto& [k, v] : vars_) out.push_back(k + "=" + v);
  return out;
}

Result<std::string> look_path(std::string_view name) {
  auto executable = [](const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (executable(p)) return p;
    return Failf("exec: {}: not an executable file", p);
  }
  const char* path = std::getenv("PATH");
  for (std::string_view dir : split(path ? path : "", ':')) {
    std::string p = path_join(dir.empty() ? "." : dir, name);
    if (executable(p)) return p;
  }
  return Failf("exec: \"{}\": executable file not found in $PATH", name);
}

Process::Process(Process&& o) noexcept { *this = std::move(o); }

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    close_fds();
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::exchange(o.pidfd_, -1);
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
    own_group_ = o.own_group_;
    reaped_ = o.reaped_;
    status_ = o.status_;
  }
  return *this;
}

Process::~Process() {
  close_fds();
  if (pidfd_ >= 0) ::close(pidfd_);
}

void Process::close_fds() {
  for (int* fd : {&in_, &out_, &err_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

int Process::take_stdin() { return std::exchange(in_, -1); }
int Process::take_stdout() { return std::exchange(out_, -1); }
int Process::take_stderr() { return std::exchange(err_, -1); }
void Process::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

Result<Process> Process::start(const ProcessSpec& invocation) {
  if (invocation.argv.empty()) return Failf("exec: no command");
  std::string bin = invocation.program;
  if (bin.empty()) bin = ZVT_TRY(look_path(invocation.argv[0]));

  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  auto close_pipes = [&] {
    for (auto& p : pipes) {
      for (int& fd : p) {
        if (fd >= 0) ::close(fd);
        fd = -1;
      }
    }
  };
  const Stdio modes[3] = {invocation.in, invocation.out, invocation.err};
  for (int i = 0; i < 3 && invocation.terminal.empty(); ++i) {
    if (modes[i] == Stdio::Pipe && ::pipe2(pipes[i], O_CLOEXEC) != 0) {
      int e = errno;
      close_pipes();
      return Fail(ErrnoError("pipe", e));
    }
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!invocation.terminal.empty()) {
    // Opened (not duplicated) after setsid, so the session takes it as its terminal.
    posix_spawn_file_actions_addopen(&fa, 0, invocation.terminal.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&fa, 0, 1);
    posix_spawn_file_actions_adddup2(&fa, 0, 2);
  }
  for (int i = 0; i < 3 && invocation.terminal.empty(); ++i) {
    if (modes[i] == Stdio::Pipe) {
      posix_spawn_file_actions_adddup2(&fa, i == 0 ? pipes[i][0] : pipes[i][1], i);
    } else if (modes[i] == Stdio::Null) {
      posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (modes[i] == Stdio::Fd) {
      const int fds[3] = {invocation.in_fd, invocation.out_fd, invocation.err_fd};
      if (fds[i] < 0) {
        posix_spawn_file_actions_destroy(&fa);
        close_pipes();
        return Failf("exec: no descriptor for stream {}", i);
      }
      posix_spawn_file_actions_adddup2(&fa, fds[i], i);
    }
  }
  if (!invocation.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, invocation.dir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (invocation.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (invocation.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, def;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&def);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&def, s);
  posix_spawnattr_setsigdefault(&attr, &def);

  std::vector<std::string> envs = invocation.env ? invocation.env->list() : std::vector<std::string>{};
  std::vector<char*> argv, envp;
  for (const auto& a : invocation.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, bin.c_str(), &fa, &attr, argv.data(), invocation.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_pipes();
    return Fail(ErrnoError("fork/exec " + bin, rc));
  }

  Process p;
  p.pid_ = pid;
  p.own_group_ = invocation.new_session || invocation.new_process_group;
  p.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (modes[0] == Stdio::Pipe) ::close(pipes[0][0]), p.in_ = pipes[0][1];
  if (modes[1] == Stdio::Pipe) ::close(pipes[1][1]), p.out_ = pipes[1][0];
  if (modes[2] == Stdio::Pipe) ::close(pipes[2][1]), p.err_ = pipes[2][0];
  return p;
}

void Process::kill_group(int sig) {
  if (pid_ <= 0 || reaped_) return;
  if (own_group_) ::kill(-pid_, sig);
  else ::kill(pid_, sig);
}

std::optional<ExitStatus> Process::try_wait() {
  if (reaped_) return status_;
  if (pid_ <= 0) return std::nullopt;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r != pid_) return std::nullopt;
  reaped_ = true;
  if (WIFEXITED(st)) status_ = {WEXITSTATUS(st), 0};
  else if (WIFSIGNALED(st)) status_ = {-1, WTERMSIG(st)};
  return status_;
}

Result<ExitStatus> Process::wait(const Context& ctx) {
  for (;;) {
    if (auto st = try_wait()) return *st;
    if (pid_ <= 0) return Failf("wait: no process");
    if (ctx.done()) return Fail(ctx.err());
    if (pidfd_ >= 0) {
      struct pollfd pfd{pidfd_, POLLIN, 0};
      ::poll(&pfd, 1, 20);
    } else {
      ::usleep(5000);
    }
  }
}

Result<ProcessOutput> run_process(const Context& ctx, ProcessSpec invocation, std::string_view input) {
  invocation.out = Stdio::Pipe;
  invocation.err = Stdio::Pipe;
  invocation.in = Stdio::Pipe;
  if (!invocation.new_session) invocation.new_process_group = true;
  Process p = ZVT_TRY(Process::start(invocation));
  ProcessOutput res;
  int in = p.take_stdin();
  int out = p.take_stdout();
  int err = p.take_stderr();
  set_nonblocking(in);
  if (input.empty() && in >= 0) ::close(in), in = -1;
  size_t written = 0;
  char buf[65536];
  while (out >= 0 || err >= 0) {
    if (ctx.done()) {
      p.kill_group(SIGKILL);
      for (int fd : {in, out, err}) {
        if (fd >= 0) ::close(fd);
      }
      (void)p.wait(Context::Background());
      return Fail(ctx.err());
    }
    struct pollfd fds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out >= 0) idx_out = n, fds[n++] = {out, POLLIN, 0};
    if (err >= 0) idx_err = n, fds[n++] = {err, POLLIN, 0};
    if (in >= 0) idx_in = n, fds[n++] = {in, POLLOUT, 0};
    if (::poll(fds, static_cast<nfds_t>(n), 50) < 0 && errno != EINTR) break;
    auto drain = [&](int idx, int& fd, std::string& into) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) into.append(buf, static_cast<size_t>(r));
      else if (r == 0 || (errno != EINTR && errno != EAGAIN)) ::close(fd), fd = -1;
    };
    drain(idx_out, out, res.out);
    drain(idx_err, err, res.err);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write_no_sigpipe(in, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) ::close(in), in = -1;
    }
  }
  if (in >= 0) ::close(in);
  res.status = ZVT_TRY(p.wait(ctx));
  return res;
}

void set_nonblocking(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

ssize_t write_no_sigpipe(int fd, const void* data, size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t r = ::write(fd, data, n);
  int e = errno;
  if (r < 0 && e == EPIPE) {
    // Consume the pending SIGPIPE so it is not delivered once the mask is restored.
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return r;
}

}  // namespace zvt::base
