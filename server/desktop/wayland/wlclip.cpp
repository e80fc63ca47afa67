#include "server/desktop/wayland/wlclip.hpp"

#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <gio/gunixoutputstream.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace zvt::desktop::wayland {

namespace {

constexpr size_t kMax = 16u << 20;
constexpr auto kReadFor = std::chrono::seconds(2);

struct clipState {
  std::mutex mu;
  GSubprocess* watcher = nullptr;
  bool watchTried = false;
  std::atomic<bool> watching{false};  // the watcher runs (it ends at once without data-control)
  std::atomic<int64_t> changes{0};
};
clipState& cs() {
  static auto* s = new clipState();
  return *s;
}

GSubprocess* spawn(GSubprocessFlags flags, const char* const* argv) {
  GError* err = nullptr;
  GSubprocess* p = g_subprocess_newv(argv, flags, &err);
  g_clear_error(&err);
  return p;
}

// Waits for the process at most `secs`, else ends it; whether it exited with 0 in time.
// wl-copy forks its server, and the first process exits once the selection is set; wl-paste
// exits after printing. A timer cancels the wait, as GLib waits without a deadline.
bool finish(GSubprocess* p, int secs) {
  GCancellable* cancel = g_cancellable_new();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread timer([&] {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, std::chrono::seconds(secs), [&] { return done; })) g_cancellable_cancel(cancel);
  });
  const bool inTime = g_subprocess_wait(p, cancel, nullptr);
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_all();
  timer.join();
  g_object_unref(cancel);
  if (!inTime) {
    g_subprocess_force_exit(p);
    g_subprocess_wait(p, nullptr, nullptr);
    return false;
  }
  return g_subprocess_get_if_exited(p) && g_subprocess_get_exit_status(p) == 0;
}

// A descriptor read to its end, bounded in size and time.
std::optional<std::string> readAll(int fd) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + kReadFor;
  char buf[65536];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > kMax) return std::nullopt;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Counts the watcher's lines: it runs `echo` on every change of the selection's owner.
void watch(GSubprocess* p) {
  cs().watching = true;
  const int fd = g_unix_input_stream_get_fd(G_UNIX_INPUT_STREAM(g_subprocess_get_stdout_pipe(p)));
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; i++)
      if (buf[i] == '\n') cs().changes++;
  }
  cs().watching = false;
  g_object_unref(p);
}

void startWatcher() {
  auto& s = cs();
  std::lock_guard lk(s.mu);
  if (s.watchTried) return;
  s.watchTried = true;
  const char* argv[] = {"wl-paste", "--watch", "echo", nullptr};
  GSubprocess* p = spawn(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                         argv);
  if (p == nullptr) return;
  s.watcher = G_SUBPROCESS(g_object_ref(p));
  // The thread ends when the watcher does: at once where the compositor has no data-control.
  std::thread(watch, p).detach();
}

bool onPath(const char* name) {
  gchar* p = g_find_program_in_path(name);
  const bool found = p != nullptr;
  g_free(p);
  return found;
}

}  // namespace

bool WlClipAvailable() {
  const char* d = std::getenv("WAYLAND_DISPLAY");
  return d != nullptr && *d != '\0' && onPath("wl-copy") && onPath("wl-paste");
}

std::optional<std::string> WlClipRead() {
  startWatcher();
  const char* argv[] = {"wl-paste", "--no-newline", "--type", "text", nullptr};
  GSubprocess* p = spawn(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                         argv);
  if (p == nullptr) return std::nullopt;
  auto text = readAll(g_unix_input_stream_get_fd(G_UNIX_INPUT_STREAM(g_subprocess_get_stdout_pipe(p))));
  // "No selection" or no text type: an exit status not 0.
  const bool ok = finish(p, 1);
  g_object_unref(p);
  if (!ok) return std::nullopt;
  return text;
}

bool WlClipWrite(const std::string& text) {
  startWatcher();
  const char* argv[] = {"wl-copy", "--type", "text/plain;charset=utf-8", nullptr};
  GSubprocess* p = spawn(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                                                       G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                         argv);
  if (p == nullptr) return false;
  GOutputStream* in = g_subprocess_get_stdin_pipe(p);
  gsize written = 0;
  const bool sent = g_output_stream_write_all(in, text.data(), text.size(), &written, nullptr, nullptr) &&
                    g_output_stream_close(in, nullptr, nullptr);
  const bool ok = finish(p, 3) && sent;
  g_object_unref(p);
  if (ok) {
    std::lock_guard lk(cs().mu);
    // A running watcher sees this change itself.
    if (!cs().watching) cs().changes++;
  }
  return ok;
}

int64_t WlClipChanges() {
  startWatcher();
  return cs().changes.load();
}

void WlClipStop() {
  auto& s = cs();
  std::lock_guard lk(s.mu);
  if (s.watcher != nullptr) {
    g_subprocess_force_exit(s.watcher);
    g_object_unref(s.watcher);
    s.watcher = nullptr;
  }
  s.watchTried = false;
}

}  // namespace zvt::desktop::wayland
