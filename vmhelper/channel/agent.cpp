/*
 * Carries TCP connections between loopback ports in a guest and numbered ports on its host,
 * multiplexed over one virtio serial port. agent_main waits for the device, opens it and gives it
 * to an Agent, which hands it to a Mux. Streams the host opens reach the accept callback, which
 * dials a local port; local connections are taken by one thread per listener and opened as streams
 * towards the host. start() must succeed before anything is served, and the destructor wakes and
 * joins the threads.
 */
#include "vmhelper/channel/agent.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "base/file.hpp"
#include "base/strings.hpp"

namespace zvt::vmchannel {

// Returns a descriptor the caller must close, or -1 with errno from the call that failed.
int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // close() may overwrite errno, so the reason connect() failed is kept across it.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

base::Result<base::Fd> listen_loopback(int port, int backlog) {
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::Fail(base::ErrnoError("socket", errno));
  // Lets a restarted agent bind its port again while old connections still linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), backlog) != 0)
    return base::Fail(base::ErrnoError("listen 127.0.0.1:" + std::to_string(port), errno));
  return fd;
}

Agent::Agent(base::Fd channel, AgentOptions opts) : opts_(std::move(opts)) {
  Options mo;
  mo.side = Side::Guest;
  mo.log = opts_.log;
  mo.hello_every_ms = opts_.hello_every_ms;
  // An empty result refuses the stream. That happens when no target function is set, when it maps
  // the port to 0 or out of range, or when nothing answers locally.
  mo.accept = [this](uint32_t port) -> std::optional<base::Fd> {
    int to = opts_.target ? opts_.target(port) : 0;
    if (to <= 0 || to > 65535) return std::nullopt;
    int fd = connect_loopback(to);
    if (fd < 0) return std::nullopt;
    return base::Fd(fd);
  };
  mux_ = std::make_unique<Mux>(std::move(channel), std::move(mo));
}

Agent::~Agent() {
  // The flag must be set before the shutdown, which makes a blocked accept4 return with an error;
  // accept_loop then sees the flag and leaves instead of retrying, and the joins can finish.
  stop_ = true;
  for (auto& l : listeners_) ::shutdown(l.get(), SHUT_RDWR);
  for (auto& t : threads_) t.join();
}

base::Status Agent::start() {
  // All ports are bound before the mux or a thread starts, so a port already taken fails start()
  // with nothing running.
  for (const auto& l : opts_.listens) {
    auto fd = listen_loopback(l.local_port);
    if (!fd) return base::Fail(fd.error());
    listeners_.push_back(std::move(*fd));
  }
  mux_->start();
  // listeners_ was filled in the order of opts_.listens, so the same index pairs a socket with its
  // host port.
  for (size_t i = 0; i < listeners_.size(); ++i)
    threads_.emplace_back([this, fd = listeners_[i].get(), port = opts_.listens[i].host_port] { accept_loop(fd, port); });
  return {};
}

void Agent::accept_loop(int fd, uint32_t host_port) {
  while (!stop_) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (stop_) return;
      // An error such as running out of descriptors would come back at once, so a pause of 100 ms
      // keeps the loop from spinning. An interrupted call is retried without it.
      if (errno != EINTR) ::usleep(100000);
      continue;
    }
    // A refused stream closes the connection with it.
    mux_->open(host_port, base::Fd(c), [](bool) {});
  }
}

namespace {

constexpr const char* kPortName = "org.orvane.ports";

// The port's device: the udev link, or the sysfs name when udev made none.
std::string find_port() {
  std::string dev = std::string("/dev/virtio-ports/") + kPortName;
  if (::access(dev.c_str(), F_OK) == 0) return dev;
  DIR* d = ::opendir("/sys/class/virtio-ports");
  if (!d) return "";
  std::string found;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // A sysfs attribute (its size reads as a page, whatever it holds).
    std::string path = std::string("/sys/class/virtio-ports/") + e->d_name + "/name";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    // Trimming removes the newline that ends the attribute. The directory entry is also the
    // device's name: a match under vport0p1 gives /dev/vport0p1.
    if (n > 0 && base::trim_space(std::string_view(buf, size_t(n))) == kPortName) found = std::string("/dev/") + e->d_name;
  }
  ::closedir(d);
  return found;
}

}  // namespace

int agent_main(const std::vector<std::string>&) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Writing to a connection the peer has closed then fails with EPIPE instead of ending the whole
  // agent.
  std::signal(SIGPIPE, SIG_IGN);
  std::string dev;
  // The port may appear after the agent starts, so this looks again every second without limit and
  // reports the wait once.
  for (int i = 0; (dev = find_port()).empty(); ++i) {
    if (i == 0) std::fprintf(stderr, "vm-agent: waiting for the port %s\n", kPortName);
    ::sleep(1);
  }
  // O_NOCTTY keeps the device from becoming the process's controlling terminal.
  int fd = ::open(dev.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    std::fprintf(stderr, "vm-agent: %s: %s\n", dev.c_str(), std::strerror(errno));
    return 1;
  }
  AgentOptions o;
  // The guest server, the clock service and the control service.
  o.target = [](uint32_t port) { return port == 7280 || port == 7281 || port == 7283 ? int(port) : 0; };
  // Keep-awake and egress.
  o.listens = {{7282, 7282}, {7284, 7284}};
  o.log = [](const std::string& line) { std::fprintf(stderr, "vm-agent: %s\n", line.c_str()); };
  Agent agent(base::Fd(fd), o);
  if (auto s = agent.start(); !s) {
    std::fprintf(stderr, "vm-agent: %s\n", s.error().message().c_str());
    return 1;
  }
  std::printf("vm-agent: serving %s\n", dev.c_str());
  // The work runs on other threads; this one only keeps `agent` alive, looping because pause()
  // returns after a handled signal.
  for (;;) ::pause();
}

}  // namespace zvt::vmchannel
