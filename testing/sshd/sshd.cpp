#include "testing/sshd/sshd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/context.hpp"
#include "base/file.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"

namespace zvt::testing {

namespace {

using namespace std::chrono_literals;

constexpr char kSshd[] = "/usr/sbin/sshd";

// Every session's command (ForceCommand): the client's command, the SFTP subsystem or an
// interactive shell, none of them through a login shell.
constexpr char kSession[] =
    "#!/bin/sh\n"
    "if [ -z \"${SSH_ORIGINAL_COMMAND+set}\" ]; then exec /bin/sh -i; fi\n"
    "cmd=$SSH_ORIGINAL_COMMAND\n"
    "unset SSH_ORIGINAL_COMMAND\n"
    "if [ \"$cmd\" = internal-sftp ]; then exec /usr/lib/openssh/sftp-server; fi\n"
    "exec /bin/sh -c \"$cmd\"\n";

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string userName() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr ? pw->pw_name : "";
}

}  // namespace

base::Result<std::string> runTool(const std::vector<std::string>& argv, std::string_view input,
                                  std::chrono::seconds limit) {
  auto [ctx, cancel] = base::Context::Background().with_timeout(limit);
  base::ProcessSpec invocation;
  invocation.argv = argv;
  invocation.in = base::Stdio::Pipe;
  invocation.out = base::Stdio::Pipe;
  invocation.err = base::Stdio::Pipe;
  auto out = base::run_process(ctx, invocation, input);
  if (!out) return base::Fail(out.error());
  if (!out->status.ok()) return base::Failf("{} failed: {}", argv[0], out->err);
  return out->out;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(sa.sin_port);
}

std::string fixtureScript(const std::string& name) { return std::string(ZVT_SSHD_DIR) + "/" + name; }

// ---- sshd ----

base::Result<std::unique_ptr<Sshd>> Sshd::Start(bool sftp) {
  if (::access(kSshd, X_OK) != 0) return base::Failf("{} is not installed (openssh-server)", kSshd);
  std::unique_ptr<Sshd> s(new Sshd());
  std::string tmpl = (std::filesystem::temp_directory_path() / "zvt-sshd-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail(base::ErrnoError("mkdtemp", errno));
  s->dir_ = tmpl;
  ::chmod(s->dir_.c_str(), 0755);
  // Whoever runs the tests may have a slow or failing profile: sessions get a home of their
  // own and a shell that reads none (what a login shell would read is the account's).
  ::mkdir((s->dir_ + "/home").c_str(), 0755);
  ZVT_TRYV(base::write_file_atomic(s->dir_ + "/session", kSession, 0755));
  s->user_ = userName();
  s->sftp_ = sftp;
  s->clientKeyPath_ = s->dir_ + "/client_key";
  ZVT_TRY(runTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "zvt-test", "-f", s->clientKeyPath_}));
  s->clientKey_ = ZVT_TRY(base::read_file(s->clientKeyPath_));
  ZVT_TRY(runTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "zvt-test-2", "-f", s->dir_ + "/client_key2"}));
  s->clientKey2_ = ZVT_TRY(base::read_file(s->dir_ + "/client_key2"));
  const std::string pub = ZVT_TRY(base::read_file(s->clientKeyPath_ + ".pub")) +
                          ZVT_TRY(base::read_file(s->dir_ + "/client_key2.pub"));
  ZVT_TRYV(base::write_file_atomic(s->dir_ + "/authorized_keys", pub, 0644));
  ZVT_TRYV(s->rotateHostKey());
  return s;
}

Sshd* Sshd::Shared(std::string* why) {
  // Destroyed at exit, which ends the server and removes its account and folder.
  static base::Result<std::unique_ptr<Sshd>>* shared = [] {
    static base::Result<std::unique_ptr<Sshd>> s = Start();
    return &s;
  }();
  if (!*shared) {
    if (why != nullptr) *why = shared->error().message();
    return nullptr;
  }
  return shared->value().get();
}

Sshd::~Sshd() {
  if (proc_.pid() > 0 && !proc_.exited()) {
    proc_.kill_group(SIGTERM);
    auto [ctx, cancel] = base::Context::Background().with_timeout(5s);
    if (!proc_.wait(ctx)) proc_.kill_group(SIGKILL);
  }
  if (!pwUser_.empty()) (void)runTool({"userdel", pwUser_});
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

base::Status Sshd::writeConfig() {
  const bool root = ::getuid() == 0;
  std::string cfg = fmt::format(
      "Port {}\nListenAddress 127.0.0.1\nHostKey {}\nPidFile none\nAuthorizedKeysFile {}/authorized_keys\n"
      "StrictModes no\nUsePAM {}\nPermitRootLogin yes\nPubkeyAuthentication yes\nPasswordAuthentication yes\n"
      "KbdInteractiveAuthentication yes\n{}LogLevel VERBOSE\nMaxStartups 200\n"
      "MaxSessions 50\nAllowTcpForwarding yes\nPermitUserRC no\nSetEnv HOME={}/home\nForceCommand {}/session\n",
      port_, hostKey_, dir_, root ? "yes" : "no", sftp_ ? "Subsystem sftp internal-sftp\n" : "", dir_, dir_);
  return base::write_file_atomic(dir_ + "/sshd_config", cfg, 0644);
}

base::Status Sshd::waitListening() {
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until) {
    if (proc_.try_wait()) return base::Failf("sshd ended: {}", log());
    int fd = connectLoopback(port_);
    if (fd >= 0) {
      char buf[8] = {};
      timeval tv{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ssize_t n = ::recv(fd, buf, 4, MSG_WAITALL);
      ::close(fd);
      if (n == 4 && std::string_view(buf, 4) == "SSH-") return base::Ok();
    }
    std::this_thread::sleep_for(20ms);
  }
  return base::Failf("sshd does not listen on {}: {}", port_, log());
}

base::Status Sshd::rotateHostKey() {
  if (proc_.pid() > 0 && !proc_.exited()) {
    proc_.kill_group(SIGTERM);
    auto [ctx, cancel] = base::Context::Background().with_timeout(10s);
    (void)proc_.wait(ctx);
  }
  hostKey_ = fmt::format("{}/host_key{}", dir_, ++keyGen_);
  ZVT_TRY(runTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", hostKey_}));
  if (port_ == 0) port_ = freePort();
  if (::getuid() == 0) {
    // Privilege separation needs its folder; packages make it only when the service starts.
    ::mkdir("/run/sshd", 0755);
    if (pwUser_.empty()) {
      pwUser_ = "zvtssh" + base::random_hex(4);
      password_ = "pw-" + base::random_hex(12);
      // Its home is the fixture's, so a test may put there what a login would read.
      ZVT_TRY(runTool({"useradd", "-M", "-N", "-d", dir_ + "/account", "-s", "/bin/sh", pwUser_}));
      ZVT_TRY(runTool({"chpasswd"}, pwUser_ + ":" + password_ + "\n"));
    }
  }
  ZVT_TRYV(writeConfig());
  const std::string logPath = dir_ + "/sshd.log";
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (logFd < 0) return base::Fail(base::ErrnoError("open " + logPath, errno));
  base::ProcessSpec invocation;
  invocation.argv = {kSshd, "-D", "-e", "-f", dir_ + "/sshd_config"};
  invocation.new_process_group = true;
  invocation.in = base::Stdio::Null;
  invocation.out = base::Stdio::Fd;
  invocation.out_fd = logFd;
  invocation.err = base::Stdio::Fd;
  invocation.err_fd = logFd;
  auto p = base::Process::start(invocation);
  ::close(logFd);
  if (!p) return base::Fail(p.error());
  proc_ = std::move(*p);
  return waitListening();
}

std::string Sshd::hostFingerprint() const {
  auto out = runTool({"ssh-keygen", "-lf", hostKey_ + ".pub", "-E", "sha256"});
  if (!out) return "";
  auto fields = base::split(*out, ' ');
  return fields.size() > 1 ? std::string(fields[1]) : "";
}

std::string Sshd::log() const { return base::read_file(dir_ + "/sshd.log").value_or(""); }

// ---- relay ----

base::Result<std::unique_ptr<Relay>> Relay::Start(int target) {
  std::unique_ptr<Relay> r(new Relay());
  r->target_ = target;
  r->listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(r->listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(r->listen_, 64) != 0 ||
      ::getsockname(r->listen_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return base::Fail(base::ErrnoError("relay listen", errno));
  r->port_ = ntohs(sa.sin_port);
  if (::pipe2(r->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return base::Fail(base::ErrnoError("pipe", errno));
  r->th_ = std::thread([p = r.get()] { p->loop(); });
  return r;
}

Relay::~Relay() {
  stop_ = true;
  (void)!::write(wake_[1], "x", 1);
  if (th_.joinable()) th_.join();
  ::close(listen_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void Relay::cut() {
  cut_ = true;
  (void)!::write(wake_[1], "x", 1);
  // Wait until the loop has closed them.
  while (cut_) std::this_thread::sleep_for(5ms);
}

void Relay::loop() {
  struct Pair {
    int a, b;
  };
  std::vector<Pair> pairs;
  auto closePair = [](Pair& p) {
    ::close(p.a);
    ::close(p.b);
  };
  char buf[65536];
  while (!stop_) {
    if (cut_) {
      for (auto& p : pairs) closePair(p);
      pairs.clear();
      open_ = 0;
      cut_ = false;
    }
    std::vector<pollfd> fds{{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const bool paused = paused_;
    if (!paused)
      for (auto& p : pairs) {
        fds.push_back({p.a, POLLIN, 0});
        fds.push_back({p.b, POLLIN, 0});
      }
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    if (fds[1].revents) {
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    if (fds[0].revents & POLLIN) {
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        int s = connectLoopback(target_);
        if (s < 0) {
          ::close(c);
        } else {
          accepted_++;
          pairs.push_back({c, s});
          open_ = static_cast<int>(pairs.size());
        }
      }
    }
    if (paused) continue;
    if (chunk_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<bool> dead(pairs.size(), false);
    for (size_t i = 0; i < pairs.size() && 2 + 2 * i + 1 < fds.size(); ++i) {
      for (int side = 0; side < 2 && !dead[i]; ++side) {
        if (!(fds[2 + 2 * i + side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        int from = side == 0 ? pairs[i].a : pairs[i].b;
        int to = side == 0 ? pairs[i].b : pairs[i].a;
        const size_t chunk = chunk_;
        ssize_t n = ::read(from, buf, chunk > 0 && chunk < sizeof buf ? chunk : sizeof buf);
        if (n <= 0) {
          dead[i] = true;
          break;
        }
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) {
            dead[i] = true;
            break;
          }
          off += w;
        }
      }
    }
    for (size_t i = pairs.size(); i-- > 0;)
      if (dead[i]) {
        closePair(pairs[i]);
        pairs.erase(pairs.begin() + static_cast<long>(i));
        open_ = static_cast<int>(pairs.size());
      }
  }
  for (auto& p : pairs) closePair(p);
}

}  // namespace zvt::testing
