#include "testing/tcfake/tc_fake.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace zvt::testing {

namespace {
constexpr const char* kPython = "/usr/bin/python3";
}

base::Result<std::unique_ptr<TcFake>> TcFake::Start(const std::string& keyId, const std::string& secret,
                                                    const std::string& certFile, const std::string& keyFile) {
  std::unique_ptr<TcFake> f(new TcFake());
  base::ProcessSpec plan;
  plan.argv = {kPython, ZVT_TC_STANDIN, keyId, secret};
  if (!certFile.empty()) {
    plan.argv.push_back(certFile);
    plan.argv.push_back(keyFile);
    f->tls_ = true;
  }
  plan.in = base::Stdio::Pipe;
  plan.out = base::Stdio::Pipe;
  plan.new_process_group = true;
  f->proc_ = ZVT_TRY(base::Process::start(plan));
  std::string line;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos) {
    pollfd p{f->proc_.stdout_fd(), POLLIN, 0};
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
    if (left <= 0 || poll(&p, 1, left) <= 0) return base::Failf("the cloud stand-in did not start");
    char buf[256];
    ssize_t n = read(f->proc_.stdout_fd(), buf, sizeof buf);
    if (n <= 0) return base::Failf("the cloud stand-in ended before it listened");
    line.append(buf, size_t(n));
  }
  if (line.rfind("port ", 0) != 0) return base::Failf("the cloud stand-in said {}", line);
  f->port_ = std::stoi(line.substr(5));
  return f;
}

TcFake::~TcFake() {
  proc_.close_stdin();
  proc_.kill_group(SIGTERM);
  (void)proc_.wait(base::Context::Background());
}

base::Status TcFake::SetRules(const std::string& rulesJson) {
  auto r = exchange("POST", "/__rules", "{\"rules\":" + rulesJson + "}");
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

base::Result<std::string> TcFake::Log() { return exchange("GET", "/__log", ""); }

// One HTTP/1.1 exchange on a fresh connection, read to its close.
base::Result<std::string> TcFake::exchange(const std::string& method, const std::string& path,
                                           const std::string& body) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Failf("socket: {}", std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return base::Failf("connect: {}", std::strerror(errno));
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  for (size_t off = 0; off < req.size();) {
    ssize_t n = send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      close(fd);
      return base::Failf("send: {}", std::strerror(errno));
    }
    off += size_t(n);
  }
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  close(fd);
  size_t at = got.find("\r\n\r\n");
  if (at == std::string::npos || got.rfind("HTTP/1.1 200", 0) != 0) return base::Failf("stand-in: {}", got.substr(0, 80));
  return got.substr(at + 4);
}

}  // namespace zvt::testing
