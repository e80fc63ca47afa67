// A stand-in engine for the confinement tests: it serves the inside of a confinement and
// reports what it can reach from there.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "server/executor/strict.hpp"

namespace {

// "ok <first line>" when a connection opens within two seconds, else the failure.
std::string try_connect(const char* ip, int port) {
  // Non-blocking, so that connect returns at once with EINPROGRESS and the poll below sets the
  // time limit.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  ::inet_pton(AF_INET, ip, &sa.sin_addr);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (rc != 0 && errno != EINPROGRESS) {
    std::string e = std::strerror(errno);
    ::close(fd);
    return "fail " + e;
  }
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, 2000) != 1) {
    ::close(fd);
    return "fail timeout";
  }
  // Becoming writable only means that the attempt is over; SO_ERROR tells whether it succeeded or
  // was refused.
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) {
    ::close(fd);
    return std::string("fail ") + std::strerror(err);
  }
  std::string got;
  pollfd r{fd, POLLIN, 0};
  char buf[256];
  // Each wait for data has its own two seconds. A peer that connects but stays silent still counts
  // as reached and gives "ok " with nothing after it.
  while (::poll(&r, 1, 2000) == 1) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
    if (got.find('\n') != std::string::npos) break;
  }
  ::close(fd);
  if (auto nl = got.find('\n'); nl != std::string::npos) got.resize(nl);
  return "ok " + got;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  // The same binary can be both helper and confined command. This mode has to be handled before
  // the argument count is checked, since its arguments have another shape.
  if (!a.empty() && a[0] == zvt::executor::kConfineMode) return zvt::executor::ConfineMain({a.begin() + 1, a.end()});
  if (a.size() != 4 || a[0] != "probe") return 2;
  // Each finding is printed as one key=value line, which the tests look up by key, so the order
  // does not matter but the names do.
  std::printf("allowed=%s\n", try_connect("127.0.0.1", std::stoi(a[1])).c_str());
  std::printf("other=%s\n", try_connect("127.0.0.1", std::stoi(a[2])).c_str());
  std::printf("outside=%s\n", try_connect("192.0.2.1", 80).c_str());
  auto secret = zvt::base::read_placed(a[3], zvt::base::kStateFileMax);
  // A missing file and a forbidden one look the same here; inside the tmpfs the token simply does
  // not exist.
  std::printf("secret=%s\n", secret ? secret->c_str() : "unreadable");
  std::printf("confined=%d\n", zvt::executor::Confined() ? 1 : 0);
  return 0;
}
