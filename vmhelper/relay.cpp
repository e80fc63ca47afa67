/*
 * Copies bytes between descriptors on detached threads, with small helpers for a rate-limited log,
 * a file's first line and a port number. pump hands each block it reads to write_all_bytes, which
 * calls send_some until the block is gone. One pump carries one direction, so a two-way connection
 * takes two. pump shuts its descriptors down but does not close them, so they must stay open until
 * done has run.
 */
#include "vmhelper/relay.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "base/strings.hpp"

namespace zvt::vmhelper {

namespace {

constexpr size_t kPumpBuffer = 65536;
constexpr size_t kFirstLineMax = 256;
constexpr double kLogEvery = 10;

// MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a process-ending SIGPIPE;
// ENOTSOCK means a pipe or file, which takes a plain write.
ssize_t send_some(int fd, const char* p, size_t n) {
  ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
  if (w < 0 && errno == ENOTSOCK) w = ::write(fd, p, n);
  return w;
}

double monotonic() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace

bool write_all_bytes(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = send_some(fd, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data.remove_prefix(size_t(w));
  }
  return true;
}

void pump(int from, int to, bool half_close, std::function<void()> done) {
  // Shared, so that done can still be called in the catch block after a failed thread start.
  auto ended = std::make_shared<std::function<void()>>(std::move(done));
  try {
    std::thread([from, to, half_close, ended] {
      std::vector<char> buf(kPumpBuffer);
      for (;;) {
        ssize_t n = ::read(from, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
          if (!write_all_bytes(to, std::string_view(buf.data(), size_t(n)))) {
            ::shutdown(from, SHUT_RDWR);
            ::shutdown(to, SHUT_RDWR);
            break;
          }
          continue;
        }
        // On end of input with half_close only the sending side closes, so replies can still come
        // back; a read error ends both directions.
        if (n == 0 && half_close) {
          ::shutdown(to, SHUT_WR);
        } else {
          ::shutdown(from, SHUT_RDWR);
          ::shutdown(to, SHUT_RDWR);
        }
        break;
      }
      (*ended)();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to copy on: this connection ends, the other direction sees it.
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
    (*ended)();
  }
}

RateLog::RateLog(std::FILE* out, std::function<double()> uptime) : out_(out), uptime_(std::move(uptime)) {
  if (!uptime_) uptime_ = monotonic;
}

void RateLog::operator()(const std::string& line) {
  double now = uptime_();
  // After a line printed at 100, lines at 103 and 109 are only counted, and one at 111 is printed
  // with "(2 lines before this were not logged)".
  if (now - at_ < kLogEvery) {
    ++skipped_;
    return;
  }
  std::string text = line;
  if (skipped_ > 0) text += " (" + std::to_string(skipped_) + " lines before this were not logged)";
  std::fprintf(out_, "%s\n", text.c_str());
  std::fflush(out_);
  at_ = now;
  skipped_ = 0;
}

std::optional<std::string> first_line(const std::optional<std::string>& path) {
  if (!path || path->empty()) return std::nullopt;
  // A FIFO placed there must not hang the reader.
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  char buf[kFirstLineMax];
  ssize_t n;
  do n = ::read(fd, buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view s(buf, size_t(n));
  if (auto nl = s.find('\n'); nl != std::string_view::npos) s = s.substr(0, nl);
  // The cut at kFirstLineMax bytes can split a character.
  std::string text = base::to_valid_utf8(s);
  std::string trimmed(base::trim_space(text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<int> parse_port(std::string_view t) {
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    // 65536 is already out of range, so the cap prevents overflow on long input: 99999 becomes
    // 65536 and is refused.
    v = std::min<int64_t>(v * 10 + (c - '0'), 65536);  // large stays large
  }
  if (neg) v = -v;
  if (v < 1 || v > 65535) return std::nullopt;
  return int(v);
}

}  // namespace zvt::vmhelper
