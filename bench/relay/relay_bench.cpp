// The relay's plain-HTTP forward against tinyproxy on the same loopback origin, the two
// alternated: the median time of a small keep-alive request and the rate of one large answer.
// Prints each run and the medians with the relay's figure as a ratio to tinyproxy's.
// RELAY_BENCH_REQUESTS (1000), RELAY_BENCH_MB (1024) and RELAY_BENCH_RUNS (3) set the sizes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "server/egress/relay.hpp"

using namespace zvt;
using Clock = std::chrono::steady_clock;

namespace {

size_t envSize(const char* name, size_t def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : def;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "relay_bench: %s\n", what.c_str());
  std::exit(1);
}

int listenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) die("listen");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    b.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The origin: answers "/small" with 100 bytes and "/big" with the large size, keep-alive,
// one thread a connection. Writes what a plain server would: the head and body apart.
class Origin {
 public:
  explicit Origin(size_t big) : big_(big) {
    fd_ = listenLoopback(port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        int on = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::thread([this, c] { serve(c); }).detach();
      }
    });
  }
  ~Origin() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void serve(int c) {
    std::string in;
    char buf[16384];
    std::vector<char> chunk(256 * 1024, 'b');
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) {
          ::close(c);
          return;
        }
        in.append(buf, static_cast<size_t>(n));
      }
      std::string head = in.substr(0, end);
      in.erase(0, end + 4);
      bool big = head.find("/big") != std::string::npos;
      std::string lower = head;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      const bool close = lower.find("connection: close") != std::string::npos;
      size_t size = big ? big_ : 100;
      if (!writeAll(c, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(size) + "\r\n\r\n")) {
        break;
      }
      for (size_t left = size; left > 0;) {
        size_t n = std::min(left, chunk.size());
        if (!writeAll(c, std::string_view(chunk.data(), n))) {
          ::close(c);
          return;
        }
        left -= n;
      }
      if (close) break;
    }
    ::close(c);
  }
  size_t big_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// One answer on a kept connection: its head, then its Content-Length bytes. `closing` says
// the proxy ends the connection after it (tinyproxy serves one request a connection).
bool readAnswer(int fd, std::string& in, std::vector<char>& buf, bool* closing = nullptr) {
  size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) return false;
    in.append(buf.data(), static_cast<size_t>(n));
  }
  std::string head = in.substr(0, end);
  for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (head.rfind("http/1.1 200", 0) != 0) {
    std::fprintf(stderr, "relay_bench: answer %s\n", in.substr(0, in.find("\r\n")).c_str());
    return false;
  }
  auto at = head.find("content-length:");
  if (at == std::string::npos) return false;
  size_t want = std::strtoull(head.c_str() + at + 15, nullptr, 10);
  if (closing != nullptr) *closing = head.find("connection: close") != std::string::npos;
  in.erase(0, end + 4);
  size_t have = std::min(want, in.size());
  in.erase(0, have);
  want -= have;
  while (want > 0) {
    ssize_t n = ::read(fd, buf.data(), std::min(want, buf.size()));
    if (n <= 0) return false;
    want -= static_cast<size_t>(n);
  }
  return true;
}

struct Figures {
  double perRequestMs;
  double mbPerSec;
};

Figures measure(int proxyPort, int originPort, size_t requests, size_t big) {
  Figures f{};
  int fd = dial(proxyPort);
  if (fd < 0) die("dial the proxy");
  std::string in;
  std::vector<char> buf(256 * 1024);
  const std::string small = "GET http://127.0.0.1:" + std::to_string(originPort) +
                            "/small HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(originPort) + "\r\n\r\n";
  std::vector<double> each;
  each.reserve(requests);
  for (size_t i = 0; i < requests; ++i) {
    auto t0 = Clock::now();
    // Like an HTTP client, a kept connection the proxy has closed is dialled again once.
    bool ok = false;
    for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
      if (fd < 0) fd = dial(proxyPort);
      bool closing = false;
      ok = writeAll(fd, small) && readAnswer(fd, in, buf, &closing);
      if (!ok || closing) {
        ::close(fd);
        fd = -1;
        in.clear();
      }
    }
    if (!ok) die("small request " + std::to_string(i) + " via port " + std::to_string(proxyPort));
    each.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  if (fd >= 0) ::close(fd);
  f.perRequestMs = median(each);
  fd = dial(proxyPort);
  const std::string large = "GET http://127.0.0.1:" + std::to_string(originPort) +
                            "/big HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(originPort) + "\r\n\r\n";
  in.clear();
  auto t0 = Clock::now();
  if (!writeAll(fd, large) || !readAnswer(fd, in, buf)) die("large request");
  double sec = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  f.mbPerSec = static_cast<double>(big) / (1024.0 * 1024.0) / sec;
  return f;
}

pid_t startTinyproxy(const std::string& dir, int& port) {
  int probe = listenLoopback(port);
  ::close(probe);
  const std::string conf = dir + "/tinyproxy.conf";
  std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 600\nMaxClients 50\nLogLevel Critical\n";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 500; ++i) {
    int fd = dial(port);
    if (fd >= 0) {
      ::close(fd);
      return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  die("tinyproxy did not listen");
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  const size_t requests = envSize("RELAY_BENCH_REQUESTS", 1000);
  const size_t big = envSize("RELAY_BENCH_MB", 1024) * 1024 * 1024;
  const size_t runs = envSize("RELAY_BENCH_RUNS", 3);
  char tmpl[] = "/tmp/zvt-relay-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die("mkdtemp");
  const std::string dir = tmpl;

  Origin origin(big);
  int tinyPort = 0;
  pid_t tiny = startTinyproxy(dir, tinyPort);
  auto relay = egress::NewRelay(true);
  if (!relay) die(relay.error().message());

  std::vector<double> rq, tq, rr, tr;
  for (size_t i = 0; i < runs; ++i) {
    Figures t = measure(tinyPort, origin.port(), requests, big);
    Figures r = measure((*relay)->Port(), origin.port(), requests, big);
    std::printf("run %zu: small request relay %.3f ms, tinyproxy %.3f ms; %zu MB relay %.0f MB/s, tinyproxy %.0f MB/s\n",
                i + 1, r.perRequestMs, t.perRequestMs, big >> 20, r.mbPerSec, t.mbPerSec);
    std::fflush(stdout);
    rq.push_back(r.perRequestMs);
    tq.push_back(t.perRequestMs);
    rr.push_back(r.mbPerSec);
    tr.push_back(t.mbPerSec);
  }
  std::printf("median small request: relay %.3f ms, tinyproxy %.3f ms, ratio %.2f (aim <= 1)\n", median(rq),
              median(tq), median(rq) / median(tq));
  std::printf("median large answer: relay %.0f MB/s, tinyproxy %.0f MB/s, ratio %.2f (aim >= 1)\n", median(rr),
              median(tr), median(rr) / median(tr));
  (*relay)->Close();
  ::kill(tiny, SIGTERM);
  ::waitpid(tiny, nullptr, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
