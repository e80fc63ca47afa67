#include "server/ptyx/ptyx.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "base/process.hpp"
#include "base/strings.hpp"
#include "base/workers.hpp"

namespace zvt::ptyx {

namespace {

using namespace std::chrono_literals;

// Small kernel files, read whole (they report size 0, so no size is trusted).
std::string readProc(const std::string& path, size_t max = 1 << 16) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  while (out.size() < max) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

struct statFields {
  char state = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  uint64_t starttime = 0;  // clock ticks since boot
};

// The fields after the last ")" (the command name may hold anything, ")" included).
std::optional<statFields> readStat(pid_t pid) {
  std::string s = readProc("/proc/" + std::to_string(pid) + "/stat");
  auto close = s.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> f;
  std::string_view rest(s);
  rest.remove_prefix(close + 1);
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
    if (j > i) f.push_back(rest.substr(i, j - i));
    i = j + 1;
  }
  // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime cutime
  // cstime priority nice threads itrealvalue starttime
  if (f.size() < 20) return std::nullopt;
  statFields st;
  st.state = f[0].empty() ? 0 : f[0][0];
  st.pgrp = pid_t(std::strtol(std::string(f[2]).c_str(), nullptr, 10));
  st.session = pid_t(std::strtol(std::string(f[3]).c_str(), nullptr, 10));
  st.starttime = std::strtoull(std::string(f[19]).c_str(), nullptr, 10);
  return st;
}

int64_t bootTimeMicros() {
  static const int64_t boot = [] {
    std::string s = readProc("/proc/stat");
    auto p = s.find("\nbtime ");
    if (p == std::string::npos) return int64_t(0);
    return int64_t(std::strtoll(s.c_str() + p + 7, nullptr, 10)) * 1'000'000;
  }();
  return boot;
}

void clampSize(int& cols, int& rows) {
  cols = std::clamp(cols, 1, 65535);
  rows = std::clamp(rows, 1, 65535);
}

base::Error closedError() { return base::ErrnoError("pty", EBADF); }

const std::set<std::string, std::less<>> kInterpreters = {"node", "python", "python3", "ruby", "perl", "bun", "deno"};

class unixProc final : public Process, public std::enable_shared_from_this<unixProc> {
 public:
  unixProc(int fd, base::Process child) : f_(fd), cmd_(std::move(child)) {
    pid_ = cmd_.pid();
    start_ = procStart(pid_);
  }
  ~unixProc() override {
    if (pidfd_ >= 0) ::close(pidfd_);
    if (!closed_ && f_ >= 0) ::close(f_);
  }

  void startReaper() {
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    auto self = shared_from_this();
    if (pidfd_ >= 0) {
      std::lock_guard l(mu_);
      // The watch holds the handle until the child has been reaped.
      reaper_ = base::FdWatch::shared().watch(pidfd_, [self] { self->reapReady(); });
      if (reaper_) return;
    }
    base::go([self] {
      auto st = self->cmd_.wait(base::Context::Background());
      self->finish(st ? std::optional<base::ExitStatus>(*st) : std::nullopt, !st.has_value());
    });
  }

  base::Status Close() override {
    std::lock_guard l(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    if (::close(f_) != 0) return base::Fail(base::ErrnoError("close", errno));
    return base::Ok();
  }

  base::Result<pid_t> Foreground() override {
    std::lock_guard l(mu_);
    if (closed_) return base::Fail(closedError());
    pid_t g = ::tcgetpgrp(f_);
    if (g < 0) return base::Fail(base::ErrnoError("tcgetpgrp", errno));
    return g;
  }

  pid_t Pid() const override { return pid_; }

  base::Result<size_t> ReadSome(char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::read(f_, buf, n);
      if (r > 0) return size_t(r);
      if (r == 0) return base::Fail(base::ErrnoError("read", EIO));
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return size_t(0);
      return base::Fail(base::ErrnoError("read", errno));
    }
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      {
        std::lock_guard l(mu_);
        if (closed_) return base::Fail(closedError());
      }
      size_t got = ZVT_TRY(ReadSome(buf, n));
      if (got > 0) return got;
      struct pollfd p{f_, POLLIN, 0};
      ::poll(&p, 1, 50);
    }
  }

  base::Status Resize(int cols, int rows) override {
    std::lock_guard l(mu_);
    if (closed_) return base::Fail(closedError());
    clampSize(cols, rows);
    struct winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    if (::ioctl(f_, TIOCSWINSZ, &ws) != 0) return base::Fail(base::ErrnoError("TIOCSWINSZ", errno));
    return base::Ok();
  }

  int Wait() override {
    std::unique_lock l(doneMu_);
    doneCv_.wait(l, [&] { return done_; });
    return code_;
  }

  base::Result<size_t> Write(std::string_view data) override {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t r = ::write(f_, data.data() + off, data.size() - off);
      if (r > 0) {
        off += size_t(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == EAGAIN) {
        // The program is not reading its input; wait for room.
        struct pollfd p{f_, POLLOUT, 0};
        ::poll(&p, 1, 200);
        std::lock_guard l(mu_);
        if (closed_) return base::Fail(closedError());
        continue;
      }
      return base::Fail(base::ErrnoError("write", r < 0 ? errno : EIO));
    }
    return off;
  }

  base::Watched WatchOutput(std::function<void()> onReady) override {
    return base::FdWatch::shared().watch_once(f_, std::move(onReady));
  }

  void OnExit(std::function<void(int)> fn) override {
    int code;
    {
      std::lock_guard l(doneMu_);
      if (!done_) {
        onExit_.push_back(std::move(fn));
        return;
      }
      code = code_;
    }
    fn(code);
  }

  base::Status Kill() override {
    std::lock_guard k(killMu_);
    if (sessionGone_) return base::Ok();
    if (!ownsSession()) {
      sessionGone_ = true;
      return base::Ok();
    }
    auto members = sessionMembers(pid_);
    if (!members.empty()) {
      signalGroups(members, SIGHUP);
      signalGroups(members, SIGCONT);  // stopped jobs wake up to take the hang-up
      auto until = std::chrono::steady_clock::now() + 1500ms;
      while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(25ms);
        members = sessionMembers(pid_);
        if (members.empty()) break;
      }
    }
    if (!members.empty()) {
      signalGroups(members, SIGKILL);
      const pid_t self = ::getpid();
      for (const auto& m : members)
        if (m.pid != self) ::kill(m.pid, SIGKILL);
      auto until = std::chrono::steady_clock::now() + 1s;
      for (;;) {
        members = sessionMembers(pid_);
        if (members.empty() || std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(20ms);
      }
    }
    if (members.empty()) sessionGone_ = true;
    return base::Ok();
  }

 private:
  void reapReady() {
    std::optional<base::ExitStatus> st;
    {
      std::lock_guard l(mu_);
      st = cmd_.try_wait();
      if (!st) return;
      reaper_.stop();  // from the handler itself: this run finishes, then the watch lets go
    }
    finish(st, false);
  }

  void finish(std::optional<base::ExitStatus> st, bool failed) {
    int code = 0;
    if (st) code = st->signal != 0 ? 128 + st->signal : st->code;
    else code = failed ? -1 : 0;
    std::vector<std::function<void(int)>> fns;
    {
      std::lock_guard l(doneMu_);
      code_ = code;
      done_ = true;
      fns.swap(onExit_);
    }
    doneCv_.notify_all();
    for (auto& fn : fns) fn(code);
  }

  bool ownsSession() {
    {
      std::lock_guard l(doneMu_);
      if (!done_) return true;
    }
    // Reaped: the pid may belong to someone else now.
    int64_t now = procStart(pid_);
    if (now == 0) return true;  // nobody has it; orphaned members may remain
    return now == start_;
  }

  static void signalGroups(const std::vector<member>& members, int sig) {
    const pid_t own = ::getpgrp();
    std::set<pid_t> done;
    for (const auto& m : members) {
      if (m.pgid <= 1 || m.pgid == own || !done.insert(m.pgid).second) continue;
      ::kill(-m.pgid, sig);
    }
  }

  int f_;
  base::Process cmd_;
  pid_t pid_ = 0;
  int64_t start_ = 0;
  int pidfd_ = -1;
  std::mutex mu_;  // closed_, the terminal calls, the child's reaping
  bool closed_ = false;
  base::Watched reaper_;
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;
  int code_ = 0;
  std::vector<std::function<void(int)>> onExit_;
  std::mutex killMu_;
  bool sessionGone_ = false;
};

}  // namespace

base::Result<std::shared_ptr<Process>> Start(const std::string& path, std::vector<std::string> args,
                                             const std::string& dir, const std::optional<std::vector<std::string>>& env,
                                             int cols, int rows) {
  if (cols <= 0 || rows <= 0) cols = 80, rows = 24;
  if (path.empty()) return base::Failf("ptyx: empty program path");
  if (args.empty()) args.push_back(path);
  if (path[0] != '/') return base::Failf("ptyx: program path must be absolute");

  clampSize(cols, rows);
  struct winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return base::Fail(base::ErrnoError("openpty", errno));
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  char name[128];
  if (::ptsname_r(master, name, sizeof name) != 0) {
    int e = errno;
    ::close(master);
    ::close(slave);
    return base::Fail(base::ErrnoError("ptsname", e));
  }

  base::ProcessSpec invocation;
  invocation.program = path;
  invocation.argv = std::move(args);
  invocation.env = base::Environ::from_list(env.value_or(std::vector<std::string>{}));
  invocation.dir = dir;
  invocation.new_session = true;
  invocation.terminal = name;  // opened by the child after setsid: its controlling terminal
  auto child = base::Process::start(invocation);
  ::close(slave);  // the child has its own (the spawn returns once it runs the program)
  if (!child) {
    ::close(master);
    return base::Fail(child.error());
  }
  base::set_nonblocking(master);
  auto p = std::make_shared<unixProc>(master, std::move(*child));
  p->startReaper();
  return std::shared_ptr<Process>(p);
}

std::vector<member> sessionMembers(pid_t sid) {
  std::vector<member> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (!end || *end != 0 || pid <= 1) continue;
    auto st = readStat(pid_t(pid));
    if (!st || st->state == 'Z' || st->session != sid) continue;
    out.push_back({pid_t(pid), st->pgrp});
  }
  ::closedir(d);
  return out;
}

int64_t procStart(pid_t pid) {
  if (pid <= 0) return 0;
  auto st = readStat(pid);
  if (!st) return 0;
  static const long tck = ::sysconf(_SC_CLK_TCK);
  return bootTimeMicros() + int64_t(st->starttime) * 1'000'000 / (tck > 0 ? tck : 100);
}

std::string procComm(pid_t pid) {
  if (pid <= 0) return {};
  std::string s = readProc("/proc/" + std::to_string(pid) + "/comm", 256);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\0')) s.pop_back();
  return s;
}

std::vector<std::string> procArgs(pid_t pid) {
  std::vector<std::string> out;
  if (pid <= 0) return out;
  std::string s = readProc("/proc/" + std::to_string(pid) + "/cmdline", 1 << 20);
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('\0', i);
    if (j == std::string::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string ProgramName(pid_t pid) {
  std::string name = pid > 0 ? procComm(pid) : std::string();
  if (!kInterpreters.contains(name)) return name;
  auto args = procArgs(pid);
  for (size_t i = 1; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a.empty() || a[0] == '-') continue;
    auto slash = a.rfind('/');
    return slash == std::string::npos ? a : a.substr(slash + 1);
  }
  return name;
}

}  // namespace zvt::ptyx
