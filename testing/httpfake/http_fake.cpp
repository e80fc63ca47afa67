#include "testing/httpfake/http_fake.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace zvt::testing {

HttpFake::HttpFake(Handler h) : handler_(std::move(h)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

HttpFake::~HttpFake() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::vector<HttpRequest> HttpFake::requests() {
  std::lock_guard lk(mu_);
  return seen_;
}

void HttpFake::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void HttpFake::handle(int fd) {
  std::string data;
  char buf[4096];
  size_t header_end = std::string::npos;
  size_t want = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
    if (header_end == std::string::npos) {
      header_end = data.find("\r\n\r\n");
      if (header_end == std::string::npos) continue;
      want = header_end + 4;
      size_t cl = data.find("\r\nContent-Length:");
      if (cl == std::string::npos) cl = data.find("\r\ncontent-length:");
      if (cl != std::string::npos && cl < header_end) want += std::strtoul(data.c_str() + cl + 17, nullptr, 10);
    }
    if (data.size() >= want) break;
  }
  HttpRequest req;
  size_t line_end = data.find("\r\n");
  std::string line = data.substr(0, line_end);
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end + 2;
  while (pos < header_end) {
    size_t e = data.find("\r\n", pos);
    std::string h = data.substr(pos, e - pos);
    size_t colon = h.find(':');
    if (colon != std::string::npos) {
      std::string k = h.substr(0, colon);
      for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t v = colon + 1;
      while (v < h.size() && h[v] == ' ') ++v;
      req.headers[k] = h.substr(v);
    }
    pos = e + 2;
  }
  req.body = data.substr(header_end + 4);
  {
    std::lock_guard lk(mu_);
    seen_.push_back(req);
  }
  HttpResponse res = handler_(req);
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " X\r\nContent-Type: " + res.content_type +
                    "\r\nContent-Length: " + std::to_string(res.declared_length.value_or(res.body.size())) + "\r\nConnection: close\r\n";
  for (const auto& [name, value] : res.headers) out += name + ": " + value + "\r\n";
  out += "\r\n" + res.body;
  size_t off = 0;
  while (off < out.size()) {
    // A client that gave up has closed its end: no SIGPIPE for the test process.
    ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
  if (res.hold_ms > 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, res.hold_ms) > 0) {
      char drain[256];
      (void)!::read(fd, drain, sizeof drain);
    }
  }
}

}  // namespace zvt::testing
