// Stand-in for the proxy core in tests: `run -c stdin:` reads the document, listens on
// inbounds[0] as a password SOCKS5 proxy and carries each CONNECT to the outbound's
// address:port. The first line of "fakecore-mode" in the working folder picks a failure:
//   fail-start  prints "Failed to start" and exits
//   in-use      prints "address already in use" and exits
//   no-listen   never listens
//   refused     answers the CONNECT, logs a refused dial and closes
//   reality     answers the CONNECT, logs a REALITY rejection and closes
//   foreign     a process outside its group (pid in "fakecore-foreign") takes the port
// Every start appends its pid to "fakecore-launches".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace {

std::mutex g_out;
void say(const std::string& line) {
  std::lock_guard lk(g_out);
  std::cout << line << std::endl;
}

bool readN(int fd, unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void writeAll(int fd, const void* p, size_t n) {
  auto* b = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::send(fd, b, n, MSG_NOSIGNAL);
    if (w <= 0) return;
    b += w;
    n -= static_cast<size_t>(w);
  }
}

int dialTo(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &a.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void pipeBoth(int a, int b) {
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[16384];
  for (;;) {
    if (::poll(p, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n <= 0) return;
      writeAll(p[1 - i].fd, buf, static_cast<size_t>(n));
    }
  }
}

struct Conf {
  std::string user, pass, mode, out_host;
  int out_port = 0;
};

void serve(int c, const Conf& cf) {
  unsigned char h[2];
  if (!readN(c, h, 2) || h[0] != 5) return;
  unsigned char methods[255];
  if (!readN(c, methods, h[1])) return;
  writeAll(c, "\x05\x02", 2);
  unsigned char v[2];
  if (!readN(c, v, 2)) return;
  std::string user(v[1], '\0');
  if (!readN(c, reinterpret_cast<unsigned char*>(user.data()), v[1])) return;
  unsigned char pl;
  if (!readN(c, &pl, 1)) return;
  std::string pass(pl, '\0');
  if (!readN(c, reinterpret_cast<unsigned char*>(pass.data()), pl)) return;
  if (user != cf.user || pass != cf.pass) {
    writeAll(c, "\x01\x01", 2);
    return;
  }
  writeAll(c, "\x01\x00", 2);
  unsigned char req[4];
  if (!readN(c, req, 4)) return;
  std::string target;
  if (req[3] == 1) {
    unsigned char a[4];
    if (!readN(c, a, 4)) return;
    char t[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, a, t, sizeof t);
    target = t;
  } else if (req[3] == 3) {
    unsigned char l;
    if (!readN(c, &l, 1)) return;
    target.resize(l);
    if (!readN(c, reinterpret_cast<unsigned char*>(target.data()), l)) return;
  } else if (req[3] == 4) {
    unsigned char a[16];
    if (!readN(c, a, 16)) return;
    target = "v6";
  } else {
    return;
  }
  unsigned char pb[2];
  if (!readN(c, pb, 2)) return;
  target += ":" + std::to_string(pb[0] << 8 | pb[1]);
  say("[Info] proxy/socks: TCP Connect request to tcp:" + target);
  writeAll(c, "\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10);
  if (cf.mode == "refused") {
    say("[Warning] app/proxyman/outbound: failed to process outbound traffic > proxy/vless/outbound: failed to find "
        "an available destination > common/retry: all retry attempts failed > transport/internet: failed to dial tcp " +
        cf.out_host + ":" + std::to_string(cf.out_port) + ": connect: connection refused");
    return;
  }
  if (cf.mode == "reality") {
    say("[Info] transport/internet/reality: REALITY: processed invalid connection");
    return;
  }
  int up = dialTo(cf.out_host, cf.out_port);
  if (up < 0) {
    say("[Warning] failed to dial " + cf.out_host + ": connect: connection refused");
    return;
  }
  pipeBoth(c, up);
  ::close(up);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[1]) != "run" || std::string(argv[2]) != "-c" || std::string(argv[3]) != "stdin:") {
    std::cerr << "usage: run -c stdin:\n";
    return 2;
  }
  std::string doc((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  Conf cf;
  {
    std::ifstream m("fakecore-mode");
    std::getline(m, cf.mode);
  }
  {
    std::ofstream l("fakecore-launches", std::ios::app);
    l << getpid() << "\n";
  }
  boost::system::error_code ec;
  auto v = boost::json::parse(doc, ec);
  if (ec || !v.is_object()) {
    say("Failed to start: main: failed to load config files: [stdin:] > invalid JSON");
    return 23;
  }
  if (cf.mode == "fail-start") {
    say("Failed to start: main: failed to create server > app/router: failed to build rule");
    return 23;
  }
  const auto& in = v.at("inbounds").as_array().at(0).as_object();
  int port = static_cast<int>(in.at("port").as_int64());
  const auto& acc = in.at("settings").at("accounts").as_array().at(0);
  cf.user = acc.at("user").as_string().c_str();
  cf.pass = acc.at("pass").as_string().c_str();
  const auto& out = v.at("outbounds").as_array().at(0).at("settings").as_object();
  const auto& srv = out.contains("vnext") ? out.at("vnext").as_array().at(0) : out.at("servers").as_array().at(0);
  cf.out_host = srv.at("address").as_string().c_str();
  cf.out_port = static_cast<int>(srv.at("port").as_int64());
  say("Xray fake core started");
  if (cf.mode == "in-use") {
    say("Failed to start: main: failed to start > listen tcp 127.0.0.1:" + std::to_string(port) +
        ": bind: address already in use");
    return 23;
  }
  if (cf.mode == "no-listen") {
    for (;;) ::pause();
  }
  bool foreign = cf.mode == "foreign";
  if (foreign) {
    if (pid_t f = ::fork(); f != 0) {
      std::ofstream("fakecore-foreign", std::ios::app) << f << "\n";
      for (;;) ::pause();
    }
    ::setsid();
  }
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 64) != 0) {
    say("Failed to start: listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
    return 23;
  }
  for (;;) {
    int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::thread([c, cf] {
      serve(c, cf);
      ::close(c);
    }).detach();
  }
}
