#include "server/window/devproc/devproc.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/file.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "server/protocol/frames.hpp"
#include "server/security/secrets.hpp"
#include "server/window/core/winid.hpp"

namespace zvt::window {

namespace {

using namespace std::chrono_literals;
using protocol::Outbound;

constexpr auto kPollPeriod = 200ms;
constexpr auto kStopWait = 3s;

Outbound stateFrame(const std::string& windowId, bool running, std::string message) {
  Outbound f;
  f.type = "processState";
  f.windowId = windowId;
  f.running = running;
  f.message = std::move(message);
  return f;
}

// The waiting task's "the process has ended", which the follower waits on with its context.
struct DoneSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  void close() {
    {
      std::lock_guard l(mu);
      done = true;
    }
    cv.notify_all();
  }
};

enum class Wake { kTimer, kCancelled, kDone };

Wake waitFor(const base::Context& ctx, DoneSignal& done) {
  auto cb = ctx.on_done([&done] {
    std::lock_guard l(done.mu);  // no lost wake-up between the test and the wait
    done.cv.notify_all();
  });
  std::unique_lock l(done.mu);
  done.cv.wait_for(l, kPollPeriod, [&] { return done.done || ctx.done(); });
  if (ctx.done()) return Wake::kCancelled;
  return done.done ? Wake::kDone : Wake::kTimer;
}

void handleLine(Manager& m, Window& w, std::string line, const std::string& lanIP) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.empty()) return;
  Outbound out;
  out.type = "processOutput";
  out.windowId = w.ID;
  out.data = line;
  m.broadcast(out);
  if (!w.getPreviewURL().empty()) return;
  std::string url = pickPreviewURL(line, lanIP);
  if (url.empty()) return;
  w.setPreviewURL(url);
  Outbound p;
  p.type = "previewUrl";
  p.windowId = w.ID;
  p.url = url;
  m.broadcast(p);
}

void tailLog(Manager& m, const base::Context& ctx, DoneSignal& done, const std::string& logPath, Window& w) {
  auto placed = base::open_placed(logPath, base::Links::Refuse);
  if (!placed) return;
  int fd = placed->fd.release();
  const std::string lanIP = m.slot<DevProcState>().lanIP();
  std::string pending;
  char buf[4096];
  bool finishing = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n > 0) {
      pending.append(buf, size_t(n));
      size_t at;
      while ((at = pending.find('\n')) != std::string::npos) {
        handleLine(m, w, pending.substr(0, at + 1), lanIP);
        pending.erase(0, at + 1);
      }
      continue;
    }
    // End of the file: a part of a line read so far goes out as it is.
    if (!pending.empty()) handleLine(m, w, std::exchange(pending, {}), lanIP);
    if (finishing) break;
    Wake why = waitFor(ctx, done);
    if (why == Wake::kCancelled) break;
    if (why == Wake::kDone) finishing = true;
  }
  ::close(fd);
}

// Runs the command to its end; returns the final message.
std::string runToEnd(Manager& m, const base::Context& ctx, const std::shared_ptr<Window>& w,
                     const std::string& command) {
  const std::string dir = processLogDir(m);
  // Owner-only folder: what the logs hold is the user's alone.
  (void)base::make_dirs(dir, 0700);
  // Ids read back from windows.json were never checked, and this one names a file.
  if (!safeWindowId(w->ID)) return "failed to create log file: unsafe window id";
  const std::string logPath = base::path_join(dir, w->ID + ".log");
  // Owner-only: dev servers print their access tokens.
  int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return "failed to create log file: " + std::string(std::strerror(errno));
  ::fchmod(fd, 0600);  // a log left by an earlier version may be wider

  base::ProcessSpec invocation;
  invocation.argv = {"sh", "-lc", command};
  invocation.dir = w->Dir;
  invocation.new_process_group = true;
  invocation.in = base::Stdio::Null;
  invocation.out = base::Stdio::Fd;
  invocation.err = base::Stdio::Fd;
  invocation.out_fd = fd;
  invocation.err_fd = fd;
  auto started = base::Process::start(invocation);
  ::close(fd);
  if (!started) return "failed to start: " + started.error().message();

  auto done = std::make_shared<DoneSignal>();
  auto proc = std::make_shared<base::Process>(std::move(*started));
  m.runDetached([ctx, done, proc] {
    if (!proc->wait(ctx)) {
      proc->kill_group(SIGKILL);
      auto [bounded, stop] = base::Context::Background().with_timeout(kStopWait);
      (void)proc->wait(bounded);
      stop();
    }
    done->close();
  });
  tailLog(m, ctx, *done, logPath, *w);
  return ctx.done() ? "process stopped" : "process exited";
}

bool ipv4Loopback(const std::string& host) { return host == "localhost" || host == "127.0.0.1"; }

}  // namespace

std::string processLogDir(const Manager& m) {
  if (!m.storePath.empty()) return base::path_join(std::filesystem::path(m.storePath).parent_path().string(), "logs");
  const char* tmp = std::getenv("TMPDIR");
  return base::path_join(tmp && *tmp ? tmp : "/tmp", "logs");
}

std::string hostOf(std::string_view url) {
  if (url.starts_with("https://"))
    url.remove_prefix(8);
  else if (url.starts_with("http://"))
    url.remove_prefix(7);
  if (url.starts_with("[")) {
    size_t close = url.find(']');
    return std::string(close == std::string_view::npos ? url : url.substr(0, close + 1));
  }
  return std::string(url.substr(0, url.find_first_of(":/")));
}

std::string pickPreviewURL(std::string_view line, const std::string& lanIP) {
  static const RE2 kPattern(R"re((https?://[^\s/"']+(?:/[^\s"']*)?))re");
  re2::StringPiece in(line.data(), line.size());
  re2::StringPiece match;
  while (RE2::FindAndConsume(&in, kPattern, &match)) {
    std::string url(match.data(), match.size());
    std::string host = hostOf(url);
    if (host == "0.0.0.0" || host == "[::]") {
      if (lanIP.empty()) continue;
      url.replace(url.find(host), host.size(), lanIP);
      return url;
    }
    if (ipv4Loopback(host) || host == "[::1]") continue;
    return url;
  }
  return "";
}

std::string primaryLANIP() {
  auto ifaces = security::interfaces();
  // Tunnels and taps never carry the phone's LAN.
  std::erase_if(ifaces, [](const security::Interface& i) {
    return i.name.starts_with("tap") || i.name.starts_with("tun");
  });
  return security::PrimaryIPOf(ifaces);
}

void RunProcess(Manager& m, const ReplyFn& reply, const std::string& windowId, const std::string& command) {
  auto w = m.get(windowId);
  if (!w) {
    reply(protocol::ErrorK("", windowId, "窗口不存在"));
    return;
  }
  if (base::trim_space(command).empty()) return;
  // The run outlives the session that asked for it, but not the server.
  auto [ctx, cancel] = m.tasksContext().with_cancel();
  if (!w->tryBeginProcess(cancel)) {
    cancel();
    reply(protocol::ErrorK("", windowId, "已经有一个进程在跑,先停掉它"));
    return;
  }
  m.broadcast(stateFrame(windowId, true, "started: " + command));
  if (!m.runDetached([&m, ctx = ctx, cancel = cancel, w, command] {
        std::string last = runToEnd(m, ctx, w, command);
        m.broadcast(stateFrame(w->ID, false, std::move(last)));
        w->endProcess();
        cancel();
      })) {
    // No thread to run it on: refused, and the window is free for the next one.
    w->endProcess();
    cancel();
    m.broadcast(stateFrame(windowId, false, "failed to start: no thread could be started"));
  }
}

void StopProcess(Manager& m, const std::string& windowId) {
  if (auto w = m.get(windowId)) w->stopProcess();
}

}  // namespace zvt::window
