#include "app/core/ctlclient.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "base/safe_path.hpp"
#include "base/strings.hpp"

namespace orvane {

namespace base = zvt::base;

std::optional<std::string> CtlClient::request(const std::string& line, const std::string& socketPath, double timeout) {
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::nullopt;

  // The whole request ends within the time-out: each read waits at most what is left of
  // it, so a peer that drips its reply a byte at a time cannot hold the caller longer. A zero
  // would mean "forever" to the kernel, so the shortest wait is a millisecond.
  if (!(timeout > 0.001)) timeout = 0.001;
  if (timeout > 1e9) timeout = 1e9;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  auto waitAtMost = [&fd](int option, double seconds) {
    if (!(seconds > 0.001)) seconds = 0.001;
    double whole = std::floor(seconds);
    timeval tv{static_cast<time_t>(whole), static_cast<suseconds_t>((seconds - whole) * 1e6)};
    ::setsockopt(fd.get(), SOL_SOCKET, option, &tv, sizeof tv);
  };
  auto left = [&deadline] { return std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count(); };
  waitAtMost(SO_RCVTIMEO, timeout);
  waitAtMost(SO_SNDTIMEO, timeout);

  sockaddr_un addr{};
  if (socketPath.empty() || socketPath.size() > sizeof addr.sun_path - 1) return std::nullopt;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;

  // Only a server of this user may answer: the socket's folder could be another's.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
      cred.uid != ::geteuid()) {
    return std::nullopt;
  }

  const std::string out = line + "\n";
  ssize_t w = ::send(fd.get(), out.data(), out.size(), MSG_NOSIGNAL);
  if (w < 0 || static_cast<size_t>(w) != out.size()) return std::nullopt;

  std::string reply;
  bool lineEnd = false;
  char buf[4096];
  while (reply.size() < kCtlReplyMax) {
    const double rest = left();
    if (rest <= 0) break;  // the deadline: what came is used, as at a read's time-out
    waitAtMost(SO_RCVTIMEO, rest);
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end, error or time-out: what came is used
    reply.append(buf, static_cast<size_t>(n));
    if (std::memchr(buf, '\n', static_cast<size_t>(n))) {
      lineEnd = true;
      break;
    }
  }
  fd = base::Fd();
  // A reply cut at the bound is not a line; its start is no answer.
  if (!lineEnd && reply.size() >= kCtlReplyMax) return std::nullopt;
  if (!base::valid_utf8(reply)) return std::nullopt;

  std::string_view first(reply);
  first = first.substr(0, first.find('\n'));
  first = base::trim_space(first);
  if (first.empty()) return std::nullopt;
  return std::string(first);
}

}  // namespace orvane
