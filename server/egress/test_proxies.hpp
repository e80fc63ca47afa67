// Real proxies on 127.0.0.1 for the tests (tinyproxy, microsocks, stunnel4), each with its
// own configuration in a temporary folder, plus small loopback servers of our own.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/file.hpp"
#include "base/process.hpp"

namespace zvt::egress::testing {

// The whole file, or "" when it cannot be read.
inline std::string slurp(const std::string& path) { return base::read_file(path).value_or(""); }

// The SHA-256 of data in lower-case hex.
inline std::string sha(std::string_view data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), d, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

// The node runtime's lines of a log, each from its "nodes:" on.
inline std::vector<std::string> nodeLines(const std::string& log) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from < log.size()) {
    size_t nl = log.find('\n', from);
    std::string line = log.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
    if (auto at = line.find("nodes:"); at != std::string::npos) out.push_back(line.substr(at));
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  return out;
}

inline std::string make_temp_dir() {
  char tmpl[] = "/tmp/zvt-egress-XXXXXX";
  char* d = mkdtemp(tmpl);
  return d ? d : "";
}

inline void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

inline int listen_loopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A port that was free a moment ago, for programs that take a port on their command line.
inline int free_port() {
  int port = 0;
  int fd = listen_loopback(port);
  ::close(fd);
  return port;
}

inline bool port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A loopback server running `serve` for each accepted connection on its own thread.
class LoopServer {
 public:
  explicit LoopServer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    fd_ = listen_loopback(port_);
    th_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        if (stop_) {
          ::close(c);
          return;
        }
        accepted_++;
        std::lock_guard lk(mu_);
        conns_.emplace_back([this, c] {
          serve_(c);
          ::close(c);
        });
      }
    });
  }
  ~LoopServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    th_.join();
    std::lock_guard lk(mu_);
    for (auto& t : conns_) t.join();
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::thread th_;
};

// Echoes every byte until the peer closes.
inline void echo(int fd) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    if (::write(fd, buf, static_cast<size_t>(n)) != n) return;
  }
}

// A program started for one test, ended with it.
class Daemon {
 public:
  Daemon() = default;
  Daemon(Daemon&&) = default;
  Daemon& operator=(Daemon&&) = default;
  ~Daemon() {
    if (proc_.pid() > 0 && !proc_.exited()) {
      proc_.kill_group(SIGKILL);
      (void)proc_.wait(base::Context::Background());
    }
  }
  // Starts argv and waits until `port` accepts connections.
  static Daemon start(std::vector<std::string> argv, int port, const std::string& log) {
    Daemon d;
    base::ProcessSpec invocation;
    invocation.argv = std::move(argv);
    invocation.new_process_group = true;
    invocation.in = base::Stdio::Null;
    int lf = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    invocation.out = base::Stdio::Fd;
    invocation.err = base::Stdio::Fd;
    invocation.out_fd = invocation.err_fd = lf;
    auto p = base::Process::start(invocation);
    ::close(lf);
    if (!p) {
      ADD_FAILURE() << "start " << invocation.argv[0] << ": " << p.error().message();
      return d;
    }
    d.proc_ = std::move(*p);
    for (int i = 0; i < 500 && !port_open(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!port_open(port)) ADD_FAILURE() << invocation.argv[0] << " did not listen on " << port;
    d.port_ = port;
    return d;
  }
  int port() const { return port_; }

 private:
  base::Process proc_;
  int port_ = 0;
};

struct TinyproxyOptions {
  std::string user{}, pass{};       // BasicAuth when set
  std::vector<int> connect_ports{};  // ConnectPort lines; none allows every port
  std::string hosts_file{};         // run in a mount namespace with this as /etc/hosts
};

inline Daemon start_tinyproxy(const std::string& dir, const TinyproxyOptions& o) {
  int port = free_port();
  std::string conf = fmt::format("{}/tinyproxy-{}.conf", dir, port);
  std::string text = fmt::format("Port {}\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\nLogLevel Info\n", port);
  if (!o.user.empty()) text += fmt::format("BasicAuth {} {}\n", o.user, o.pass);
  for (int p : o.connect_ports) text += fmt::format("ConnectPort {}\n", p);
  write_text(conf, text);
  std::string log = fmt::format("{}/tinyproxy-{}.log", dir, port);
  if (o.hosts_file.empty()) return Daemon::start({"tinyproxy", "-d", "-c", conf}, port, log);
  return Daemon::start({"unshare", "-rm", "sh", "-c",
                        fmt::format("mount --bind '{}' /etc/hosts && exec tinyproxy -d -c '{}'", o.hosts_file, conf)},
                       port, log);
}

inline Daemon start_microsocks(const std::string& dir, const std::string& user, const std::string& pass) {
  int port = free_port();
  std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
  if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", pass});
  return Daemon::start(argv, port, fmt::format("{}/microsocks-{}.log", dir, port));
}

// A test CA and a server certificate for `san` ("IP:127.0.0.1", "DNS:proxy.example.test").
// Returns the CA file; the certificate and key are dir/<name>.pem and dir/<name>.key.
inline std::string make_cert(const std::string& dir, const std::string& name, const std::string& san) {
  std::string ca = dir + "/ca.pem";
  if (!std::filesystem::exists(ca)) {
    std::string cmd = fmt::format(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=zvt-test-ca -keyout '{0}/ca.key' -out '{0}/ca.pem' "
        ">/dev/null 2>&1",
        dir);
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string cmd = fmt::format(
      "openssl req -newkey rsa:2048 -nodes -subj /CN={1} -keyout '{0}/{1}.key' -out '{0}/{1}.csr' >/dev/null 2>&1 && "
      "printf 'subjectAltName={2}\\n' > '{0}/{1}.ext' && "
      "openssl x509 -req -in '{0}/{1}.csr' -CA '{0}/ca.pem' -CAkey '{0}/ca.key' -CAcreateserial -days 2 "
      "-extfile '{0}/{1}.ext' -out '{0}/{1}.pem' >/dev/null 2>&1",
      dir, name, san);
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return ca;
}

// stunnel4 taking TLS on a new port and passing the plain stream to `to_port`.
inline Daemon start_stunnel(const std::string& dir, const std::string& name, int to_port) {
  int port = free_port();
  std::string conf = fmt::format("{}/stunnel-{}.conf", dir, port);
  write_text(conf, fmt::format("foreground = yes\npid =\n[hop]\naccept = 127.0.0.1:{}\nconnect = 127.0.0.1:{}\n"
                               "cert = {}/{}.pem\nkey = {}/{}.key\n",
                               port, to_port, dir, name, dir, name));
  return Daemon::start({"stunnel4", conf}, port, fmt::format("{}/stunnel-{}.log", dir, port));
}

// One CA for the whole test program, trusted through SSL_CERT_FILE before any TLS is made.
inline const std::string& pki() {
  static const std::string dir = [] {
    std::string d = make_temp_dir();
    std::string ca = make_cert(d, "hop", "IP:127.0.0.1");
    make_cert(d, "other", "DNS:proxy.example.test");
    make_cert(d, "api", "DNS:api.example.test");
    setenv("SSL_CERT_FILE", ca.c_str(), 1);
    return d;
  }();
  return dir;
}

inline const std::string& hosts_file() {
  static const std::string path = [] {
    std::string p = pki() + "/hosts";
    write_text(p, "127.0.0.1 localhost\n127.0.0.1 api.example.test\n");
    return p;
  }();
  return path;
}

}  // namespace zvt::egress::testing
