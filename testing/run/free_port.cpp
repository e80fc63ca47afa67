#include "testing/run/free_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

namespace zvt::testing {

namespace {

// The lowest port the kernel hands out for outgoing connections and port 0.
int ephemeralLow() {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0, high = 0;
  if (f >> low >> high && low > 0) return low;
  return 32768;
}

// Binds 127.0.0.1:port (0: the kernel picks) and lets go at once: the port bound, or -1.
int tryBind(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  int got = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    got = ntohs(a.sin_port);
  ::close(fd);
  return got;
}

}  // namespace

std::string FreePort() {
  // Below the ephemeral range: a port inside it can be taken by any test's outgoing
  // connection between a server's stop and its restart on the same port.
  const int high = ephemeralLow() - 1;
  const int low = std::max(10000, high - 20000);
  if (high > low) {
    thread_local std::mt19937 rng(static_cast<unsigned>(::getpid()) ^
                                  static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                                  static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id())));
    std::uniform_int_distribution<int> pick(low, high);
    for (int i = 0; i < 200; ++i)
      if (int p = tryBind(pick(rng)); p > 0) return std::to_string(p);
  }
  const int p = tryBind(0);
  if (p <= 0) std::abort();
  return std::to_string(p);
}

}  // namespace zvt::testing
