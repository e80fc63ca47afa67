// Processes the X tests run beside them: one whose standard output is read as lines, and an
// Xvfb of its own on a free display. Each is killed, with its process group, with its object.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/process.hpp"

namespace zvt::testing {

// Reads lines from a descriptor with a deadline.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line, or nothing when none comes within `within`.
  std::optional<std::string> next(std::chrono::milliseconds within = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + within;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

class LineChild {
 public:
  explicit LineChild(base::ProcessSpec invocation) {
    invocation.out = base::Stdio::Pipe;
    invocation.new_process_group = true;
    auto p = base::Process::start(invocation);
    if (!p) return;
    p_ = std::make_unique<base::Process>(std::move(*p));
    r_ = std::make_unique<LineReader>(p_->stdout_fd());
  }
  // Reaped without a context: it may end at exit, after the contexts' statics.
  ~LineChild() {
    if (!p_) return;
    p_->kill_group(SIGKILL);
    while (!p_->try_wait()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  bool started() const { return p_ != nullptr; }
  pid_t pid() const { return p_ ? p_->pid() : -1; }
  std::optional<std::string> line(std::chrono::milliseconds within = std::chrono::seconds(5)) {
    return r_ ? r_->next(within) : std::nullopt;
  }
  // Writes to its standard input (invocation.in = Pipe).
  bool say(const std::string& s) {
    return p_ && base::write_no_sigpipe(p_->stdin_fd(), s.data(), s.size()) == static_cast<ssize_t>(s.size());
  }

 private:
  std::unique_ptr<base::Process> p_;
  std::unique_ptr<LineReader> r_;
};

inline constexpr const char* kXvfbScreen = "2560x1600x24";

inline base::ProcessSpec XvfbSpec(const std::vector<std::string>& extra, const std::string& screen = kXvfbScreen) {
  base::ProcessSpec invocation;
  invocation.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
  invocation.argv.insert(invocation.argv.end(), extra.begin(), extra.end());
  invocation.in = base::Stdio::Null;
  invocation.err = base::Stdio::Null;
  return invocation;
}

// An Xvfb of the screen (width x height x depth, 2560×1600 unless given); display() is empty
// when it did not start.
class Xvfb {
 public:
  explicit Xvfb(const std::vector<std::string>& extra = {}, const std::string& screen = kXvfbScreen)
      : p_(XvfbSpec(extra, screen)) {
    if (auto n = p_.line(std::chrono::seconds(20))) display_ = ":" + *n;
  }
  const std::string& display() const { return display_; }
  pid_t pid() const { return p_.pid(); }

 private:
  LineChild p_;
  std::string display_;
};

// Puts text on the CLIPBOARD of `display` (the current DISPLAY when empty) as `target` with
// xclip, which stays in the background as its owner until another client takes it. Whether
// xclip took the text.
inline bool XclipSet(const std::string& display, const std::string& text, const std::string& target = "UTF8_STRING") {
  base::ProcessSpec invocation;
  invocation.argv = {"xclip", "-i", "-selection", "clipboard", "-t", target};
  if (!display.empty()) {
    base::Environ env = base::Environ::current();
    env.set("DISPLAY", display);
    invocation.env = std::move(env);
  }
  invocation.in = base::Stdio::Pipe;
  invocation.out = base::Stdio::Null;
  invocation.err = base::Stdio::Null;
  auto p = base::Process::start(invocation);
  if (!p) return false;
  for (size_t at = 0; at < text.size();) {
    const ssize_t n = base::write_no_sigpipe(p->stdin_fd(), text.data() + at, text.size() - at);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  p->close_stdin();
  // Only the first process ends; the one serving the selection goes on.
  auto [ctx, cancel] = base::Context::Background().with_timeout(std::chrono::seconds(20));
  auto st = p->wait(ctx);
  cancel();
  return st && st->ok();
}

}  // namespace zvt::testing
