// Helpers shared by this package's tests: a temporary state folder and log capture.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/workers.hpp"
#include "server/window/core/window.hpp"

namespace zvt::window::testutil {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zvt-window-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return base::path_join(path_, name); }

 private:
  std::string path_;
};

// Sends the process log into a file for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    path_ = dir_.file("log.txt");
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    base::set_log_fd(fd_);
  }
  ~LogCapture() {
    base::set_log_fd(2);
    ::close(fd_);
  }
  std::string text() const { return base::read_file(path_).value_or(""); }

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

inline mode_t fileMode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline void writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
  ::chmod(path.c_str(), mode);
}

// Sets (or, with nullptr, removes) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* p = std::getenv(name_.c_str())) saved_ = p;
    value ? (void)::setenv(name_.c_str(), value, 1) : (void)::unsetenv(name_.c_str());
  }
  ScopedEnv(std::string name, const std::string& value) : ScopedEnv(std::move(name), value.c_str()) {}
  ~ScopedEnv() { saved_ ? (void)::setenv(name_.c_str(), saved_->c_str(), 1) : (void)::unsetenv(name_.c_str()); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// A settable clock for the window's time stamps, for the life of the object.
struct ManualClock {
  std::mutex mu;
  Time now = Time{} + std::chrono::hours(24 * 365 * 50);
  ManualClock() {
    Window::clock() = [this] {
      std::lock_guard l(mu);
      return now;
    };
  }
  ~ManualClock() { Window::clock() = [] { return Clock::now(); }; }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard l(mu);
    now += d;
  }
};

// windows.json for the windows w1 to wn, each with `fields` after its id.
inline std::string numberedWindows(int n, const std::string& fields) {
  std::string list = "[";
  for (int i = 1; i <= n; ++i) list += (i > 1 ? ",{\"id\":\"w" : "{\"id\":\"w") + std::to_string(i) + "\"," + fields + "}";
  return list + "]";
}

// The process's threads now, less the pooled workers that wait for work (they hold nothing
// and end on their own).
inline int liveThreads() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n - static_cast<int>(base::idleWorkers());
}

// Waits for the process's threads to come down to at most `most` (threads that start or end
// a task exit soon after), and answers the count then.
inline int threadsSettleTo(int most) {
  for (int i = 0; i < 2000 && liveThreads() > most; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return liveThreads();
}

// The thread count once threads that are ending have gone.
inline int settledThreads() {
  int n = liveThreads();
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int now = liveThreads();
    if (now == n) break;
    n = now;
  }
  return n;
}

}  // namespace zvt::window::testutil
