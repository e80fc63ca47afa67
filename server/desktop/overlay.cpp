#include "server/desktop/overlay.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/mutex.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "server/desktop/overlay_native.hpp"
#include "server/desktop/platform.hpp"

namespace zvt::desktop {

namespace {

// The one-slot hand-off from the child's output reader: ready or not, told once.
struct readyReport {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> ready;
  void put(bool v) {
    std::lock_guard lk(mu);
    if (ready) return;
    ready = v;
    cv.notify_all();
  }
};

// Reads the first line, reports it, then drains the rest so the child never blocks on a
// full pipe. Owns fd.
void readOutput(int fd, std::shared_ptr<readyReport> rep) {
  std::string line;
  char buf[4096];
  bool told = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (told) continue;
    line.append(buf, static_cast<size_t>(n));
    if (auto nl = line.find('\n'); nl != std::string::npos || line.size() >= sizeof buf) {
      if (nl != std::string::npos) line.resize(nl);
      rep->put(base::trim_space(line) == "ready");
      told = true;
    }
  }
  if (!told) rep->put(false);
  ::close(fd);
}

// The child asks to be ended when its parent goes (PR_SET_PDEATHSIG), and Linux takes the
// parent to be the thread that started it: children are started on this one thread, which
// lives as long as the annotator, never on the short-lived threads requests come on.
class starter {
 public:
  ~starter() {
    {
      std::lock_guard lk(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    if (t_.joinable()) t_.join();
  }
  base::Result<base::Process> start(const base::ProcessSpec& invocation) {
    std::unique_lock lk(mu_);
    if (!t_.joinable()) {
      try {
        t_ = std::thread([this] { loop(); });
      } catch (const std::system_error&) {
        return base::Failf("no thread could be started");  // this overlay is refused, the server goes on
      }
    }
    std::optional<base::Result<base::Process>> out;
    job_ = [&] { out = base::Process::start(invocation); };
    cv_.notify_all();
    cv_.wait(lk, [&] { return out.has_value(); });
    return std::move(*out);
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return quit_ || job_; });
      if (quit_) return;
      auto job = std::exchange(job_, nullptr);
      job();
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool quit_ = false;
  std::thread t_;
};

std::string ownExecutable() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string p(buf, static_cast<size_t>(n));
  // An updated program is replaced on disk; the new one at the same path speaks the same lines.
  constexpr std::string_view kGone = " (deleted)";
  if (p.ends_with(kGone)) p.resize(p.size() - kGone.size());
  return p;
}

}  // namespace

std::string OverlayStrokeLine(const desktop::Stroke& s) {
  boost::json::array pts;
  for (const auto& [x, y] : s.Pts) pts.push_back(boost::json::array{x, y});
  boost::json::object o;
  o["color"] = s.Color;
  o["op"] = "stroke";
  o["pts"] = std::move(pts);
  o["width"] = s.Width;
  return boost::json::serialize(o);
}

std::string OverlayPrivacyLine(bool on, const PrivacyOptions& opt) {
  boost::json::object o;
  o["on"] = on;
  o["op"] = "privacy";
  o["pat"] = opt.Pattern;
  o["tip"] = opt.Tip;
  return boost::json::serialize(o);
}

struct OverlayAnnotator::impl {
  std::shared_ptr<Capturer> cap;
  std::string program;
  OverlayTiming t;

  starter spawn;
  base::Mutex mu;  // every field below and every write to the child
  std::optional<base::Process> cmd GUARDED_BY(mu);
  int display GUARDED_BY(mu) = -1;

  base::Status ensureLocked(int64_t disp) REQUIRES(mu) {
    if (cmd) {
      // A child that died since (killed, crashed) is a record to drop, not one to write to.
      if (!cmd->try_wait() && display == disp) return base::Ok();
    }
    closeLocked();
    const std::string exe = program.empty() ? ownExecutable() : program;
    if (exe.empty()) return base::Failf("cannot find executable path");
    uint32_t id = 0;
    if (auto* d = dynamic_cast<DisplayIDer*>(cap.get())) id = d->DisplayID(disp);

    base::ProcessSpec invocation;
    invocation.program = exe;
    invocation.argv = {exe, "_overlay", "-displayid", std::to_string(id)};
    invocation.in = base::Stdio::Pipe;
    invocation.out = base::Stdio::Pipe;
    // Its own group, so a kill reaches whatever it started too.
    invocation.new_process_group = true;
    auto p = spawn.start(invocation);
    if (!p) return base::Fail(p.error());

    auto rep = std::make_shared<readyReport>();
    // Detached: it ends with the child's output, and must not hold a wait under mu.
    const int outFd = p->take_stdout();
    try {
      std::thread(readOutput, outFd, rep).detach();
    } catch (const std::system_error&) {
      ::close(outFd);
      p->kill_group(SIGKILL);
      (void)p->wait(base::Context::Background());
      return base::Failf("no thread could be started");
    }
    std::optional<bool> ready;
    {
      std::unique_lock lk(rep->mu);
      rep->cv.wait_for(lk, t.ready, [&] { return rep->ready.has_value(); });
      ready = rep->ready;
    }
    if (!ready || !*ready) {
      p->kill_group(SIGKILL);
      (void)p->wait(base::Context::Background());
      if (ready) return base::Failf("overlay helper did not start");
      return base::Failf("overlay helper timed out");
    }
    cmd = std::move(*p);
    display = static_cast<int>(disp);
    return base::Ok();
  }

  base::Status writeLocked(const std::string& line) REQUIRES(mu) {
    std::string buf = line + "\n";
    const int fd = cmd->stdin_fd();
    size_t off = 0;
    while (off < buf.size()) {
      const ssize_t n = base::write_no_sigpipe(fd, buf.data() + off, buf.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int e = errno;
        closeLocked();
        return base::Fail(base::ErrnoError("overlay write", e));
      }
      off += static_cast<size_t>(n);
    }
    return base::Ok();
  }

  void closeLocked() REQUIRES(mu) {
    if (!cmd) return;
    cmd->close_stdin();
    auto [ctx, cancel] = base::Context::Background().with_timeout(t.close);
    if (!cmd->wait(ctx)) {
      cmd->kill_group(SIGKILL);
      (void)cmd->wait(base::Context::Background());
    }
    cancel();
    cmd.reset();
    display = -1;
  }
};

OverlayAnnotator::OverlayAnnotator(std::shared_ptr<Capturer> cap, std::string program, OverlayTiming t)
    : d_(std::make_unique<impl>()) {
  d_->cap = std::move(cap);
  d_->program = std::move(program);
  d_->t = t;
}

OverlayAnnotator::~OverlayAnnotator() { Close(); }

base::Status OverlayAnnotator::Stroke(int64_t display, const desktop::Stroke& s) {
  base::MutexLock lk(d_->mu);
  if (auto st = d_->ensureLocked(display); !st) return st;
  return d_->writeLocked(OverlayStrokeLine(s));
}

base::Status OverlayAnnotator::Privacy(int64_t display, bool on, const PrivacyOptions& opt) {
  base::MutexLock lk(d_->mu);
  // No child is started only to take a cover away.
  if (!on && !d_->cmd) return base::Ok();
  if (auto st = d_->ensureLocked(display); !st) return st;
  return d_->writeLocked(OverlayPrivacyLine(on, opt));
}

base::Status OverlayAnnotator::Clear() {
  base::MutexLock lk(d_->mu);
  if (!d_->cmd) return base::Ok();
  return d_->writeLocked(R"({"op":"clear"})");
}

void OverlayAnnotator::Close() {
  base::MutexLock lk(d_->mu);
  d_->closeLocked();
}

std::shared_ptr<Annotator> PlatformAnnotator(std::shared_ptr<Capturer> cap) {
  if (NativeSymbol(kOverlayEntry) == nullptr) return nullptr;
  return std::make_shared<OverlayAnnotator>(std::move(cap), "");
}

int OverlayAnnotator::Pid() {
  base::MutexLock lk(d_->mu);
  return d_->cmd ? d_->cmd->pid() : 0;
}

}  // namespace zvt::desktop
