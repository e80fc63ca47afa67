// Carrying out a strict profile on Linux: the engine runs under bubblewrap in a network
// namespace that has only loopback; a helper inside listens on the allowed loopback ports
// and hands each connection, through one Unix socket, to a forwarder in the server that
// connects to the same port of the host's loopback, if it is allowed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/executor/pindir.hpp"
#include "server/executor/strict.hpp"
#include "base/workers.hpp"

extern char** environ;

namespace zvt::executor {

namespace {

bool under(std::string_view path, std::string_view dir) {
  if (dir.empty() || path.size() < dir.size() || !path.starts_with(dir)) return false;
  return path.size() == dir.size() || path[dir.size()] == '/' || dir.back() == '/';
}

std::mutex g_helper_mu;
std::string g_helper;  // guarded by g_helper_mu

// The path set through SetConfineHelper wins over the running program. An empty result means the
// link could not be read, which Confine reports as an error.
std::string helper_path() {
  {
    std::lock_guard lock(g_helper_mu);
    if (!g_helper.empty()) return g_helper;
  }
  char buf[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// Copies bytes both ways until both directions have ended; closes both descriptors.
void relay(int a, int b) {
  char buf[64 * 1024];
  bool a_open = true, b_open = true;  // reading side still open
  while (a_open || b_open) {
    // The poll set is rebuilt each round from the sides still open for reading. A side that has
    // ended would report its hang-up at once every time and turn the loop into a busy one.
    pollfd p[2];
    int n = 0;
    int ia = -1, ib = -1;
    if (a_open) ia = n, p[n++] = {a, POLLIN, 0};
    if (b_open) ib = n, p[n++] = {b, POLLIN, 0};
    if (::poll(p, nfds_t(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto pump = [&](int idx, int from, int to, bool& open) {
      // Hang-ups and errors also lead to recv, which then returns the remaining bytes, the end of
      // the stream or the error itself.
      if (idx < 0 || (p[idx].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return true;
      ssize_t r = ::recv(from, buf, sizeof buf, 0);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) return true;
      if (r <= 0) {
        // The end of one direction is passed on as a half close, so the other can still deliver
        // its data, for instance a reply to a request that is already complete. A recv error
        // instead returns false and ends both directions.
        open = false;
        ::shutdown(to, SHUT_WR);
        return r == 0;
      }
      // send may take only part of the buffer, so it goes on from off. The one buffer serves both
      // directions, and while a slow receiver blocks send the opposite direction waits too.
      // MSG_NOSIGNAL makes a vanished peer an error here rather than a SIGPIPE.
      for (ssize_t off = 0; off < r;) {
        ssize_t w = ::send(to, buf + off, size_t(r - off), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        off += w;
      }
      return true;
    };
    if (!pump(ia, a, b, a_open) || !pump(ib, b, a, b_open)) break;
  }
  ::close(a);
  ::close(b);
}

// "3000-3999,8080" → ports; empty on a malformed list.
std::vector<int> parse_ports(std::string_view s) {
  std::vector<int> out;
  for (auto part : base::split(s, ',')) {
    if (part.empty()) continue;
    auto dash = part.find('-');
    // Gives -1 for anything but a port from 1 to 65535; the limit of five digits keeps v far from
    // overflowing.
    auto num = [](std::string_view t) {
      int v = 0;
      if (t.empty() || t.size() > 5) return -1;
      for (char c : t) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
      }
      return (v > 0 && v < 65536) ? v : -1;
    };
    int lo = num(part.substr(0, dash)), hi = dash == std::string_view::npos ? lo : num(part.substr(dash + 1));
    // One bad part voids the whole list: "8080,x" and "4000-3000" both give no ports at all.
    if (lo < 0 || hi < lo) return {};
    for (int p = lo; p <= hi; ++p) out.push_back(p);
  }
  return out;
}

// Sorts, drops duplicates and joins neighbours into ranges, so that thousands of ports stay a
// short argument: {8080, 3001, 3000, 3001} becomes "3000-3001,8080". parse_ports reads the result
// back inside the confinement.
std::string format_ports(std::vector<int> ports) {
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  std::string out;
  for (size_t i = 0; i < ports.size();) {
    size_t j = i;
    while (j + 1 < ports.size() && ports[j + 1] == ports[j] + 1) ++j;
    if (!out.empty()) out.push_back(',');
    out += j > i ? fmt::format("{}-{}", ports[i], ports[j]) : std::to_string(ports[i]);
    i = j + 1;
  }
  return out;
}

int connect_unix(const std::string& path) {
  sockaddr_un sa{};
  // A path as long as the field is refused too, since the last byte must stay zero to end the
  // string.
  if (path.size() >= sizeof sa.sun_path) return -1;
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One forwarded connection on the server's side: the helper first names the port.
void serve_forward(int fd, std::shared_ptr<const std::set<int>> allowed) {
  std::string head;
  char c;
  // The header is read one byte at a time because whatever follows the newline already belongs to
  // the connection and must be left for relay. A header with no newline within eight characters is
  // dropped without an answer.
  while (head.size() < 8) {
    ssize_t r = ::recv(fd, &c, 1, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    if (c == '\n') {
      int port = std::atoi(head.c_str());
      // The decision is made here, on the host's side, because a process inside the confinement
      // can open the Unix socket itself and name whatever port it likes.
      if (!allowed->count(port)) break;
      int up = connect_loopback(port);
      if (up < 0) break;
      // relay closes both descriptors, so this path must return before the close at the end.
      relay(fd, up);
      return;
    }
    head.push_back(c);
  }
  ::close(fd);
}

// Has to be ended through stop_forwarder: destroying a std::thread that is still joinable
// terminates the program.
struct Forwarder {
  int listen_fd = -1;
  std::string dir, sock;
  std::thread accept_thread;
};

// Makes a fresh folder for the socket, listens there and starts the accept thread. Each failure
// after the folder exists removes it again, so an error leaves the caller nothing to clean up.
base::Result<std::shared_ptr<Forwarder>> start_forwarder(const std::vector<int>& ports) {
  std::string parent = PinDir();
  if (parent.empty()) {
    const char* t = std::getenv("TMPDIR");
    parent = (t != nullptr && *t != '\0') ? t : "/tmp";
  }
  std::string tmpl = base::path_join(parent, "zvt-strict-XXXXXX");
  // mkdtemp writes the chosen name into tmpl in place, so from here on tmpl is the real folder,
  // which the owner alone can enter.
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail(base::ErrnoError("strict forwarder folder", errno));
  auto f = std::make_shared<Forwarder>();
  f->dir = tmpl;
  f->sock = base::path_join(tmpl, "fwd.sock");
  sockaddr_un sa{};
  if (f->sock.size() >= sizeof sa.sun_path) {
    ::rmdir(f->dir.c_str());
    return base::Failf("strict forwarder: socket path {} is too long", base::quote(f->sock));
  }
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, f->sock.data(), f->sock.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
    // Kept before the cleanup calls below, which may change errno.
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(f->sock.c_str());
    ::rmdir(f->dir.c_str());
    return base::Fail(base::ErrnoError("strict forwarder", err));
  }
  f->listen_fd = fd;
  // Shared with each connection's worker, because a relayed connection may outlast the accept
  // thread and the Forwarder.
  auto allowed = std::make_shared<const std::set<int>>(ports.begin(), ports.end());
  f->accept_thread = std::thread([fd, allowed] {
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      // The shutdown in stop_forwarder makes accept4 fail, which is how this thread is told to
      // end.
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // When no worker takes the connection, serve_forward does not run and the descriptor has to
      // be closed here.
      if (!base::try_go([c, allowed] { serve_forward(c, allowed); })) ::close(c);
    }
  });
  return f;
}

// The order matters: shutdown wakes the blocked accept4, join waits for the thread, and only then
// is the descriptor closed, so its number cannot be reused while the thread still accepts on it.
// Connections already handed to workers are not cut off.
void stop_forwarder(const std::shared_ptr<Forwarder>& f) {
  ::shutdown(f->listen_fd, SHUT_RDWR);
  if (f->accept_thread.joinable()) f->accept_thread.join();
  ::close(f->listen_fd);
  ::unlink(f->sock.c_str());
  ::rmdir(f->dir.c_str());
}

// The two results below are written only inside call_once, so callers that have passed it may read
// them without a lock.
std::once_flag g_probe_once;
bool g_available = false;
std::string g_reason;

// No --die-with-parent: it ties the sandbox to the thread that started it, and persistent
// engines outlive that thread. The drivers end the whole process group instead.
std::vector<std::string> bwrap_base(const std::string& bwrap) {
  return {bwrap, "--unshare-net", "--bind", "/", "/"};
}

// Runs "true" with the same base arguments Confine uses, so a missing right to create namespaces
// shows up here and not at the first engine start. The ten seconds keep a hanging bwrap from
// blocking the first caller for good.
void probe() {
  auto bwrap = base::look_path("bwrap");
  if (!bwrap) {
    g_reason = "bubblewrap (bwrap) is not installed";
    return;
  }
  auto truth = base::look_path("true");
  base::ProcessSpec invocation;
  invocation.argv = bwrap_base(*bwrap);
  invocation.argv.push_back("--");
  invocation.argv.push_back(truth ? *truth : "/bin/true");
  invocation.in = base::Stdio::Null;
  invocation.out = base::Stdio::Pipe;
  invocation.err = base::Stdio::Pipe;
  invocation.new_process_group = true;
  auto [ctx, cancel] = base::Context::Background().with_timeout(std::chrono::seconds(10));
  auto r = base::run_process(ctx, invocation);
  cancel();
  if (!r) {
    g_reason = "bubblewrap could not be run: " + r.error().message();
  } else if (!r->status.ok()) {
    std::string err(base::trim_space(r->err));
    g_reason = "bubblewrap cannot make a network namespace here (user namespaces may be off)" +
               (err.empty() ? std::string() : ": " + err);
  } else {
    g_available = true;
  }
}

}  // namespace

bool StrictAvailable() {
  std::call_once(g_probe_once, probe);
  return g_available;
}

std::string StrictUnavailableReason() {
  std::call_once(g_probe_once, probe);
  return g_reason;
}

void SetConfineHelper(std::string path) {
  std::lock_guard lock(g_helper_mu);
  g_helper = std::move(path);
}

// The checks that can fail without leaving anything behind come first and the forwarder starts
// last; after it there is no failing return, so a started forwarder is always handed to the caller
// through release. The finished prefix reads bwrap, its mounts, "--", the helper, kConfineMode,
// the socket, the ports such as 3000-3999,8080, and a last "--" after which the caller puts the
// command.
base::Result<Confinement> Confine(const std::string& profile, const base::Environ& env, const std::string& dir) {
  Confinement c;
  c.release = [] {};
  auto rules = ParseStrictProfile(profile);
  if (!rules) return base::Failf("strict mode: the sandbox profile cannot be read");
  auto bwrap = base::look_path("bwrap");
  if (!bwrap) return base::Fail(bwrap.error().wrap("strict mode"));
  std::string helper = helper_path();
  if (helper.empty()) return base::Failf("strict mode: no helper executable");
  auto fwd = start_forwarder(rules->ports);
  if (!fwd) return base::Fail(fwd.error());
  std::shared_ptr<Forwarder> f = *fwd;

  c.prefix = bwrap_base(*bwrap);
  std::string state = rules->state_dir;
  while (state.size() > 1 && state.back() == '/') state.pop_back();
  struct stat st {};
  if (!state.empty() && state != "/" && ::stat(state.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // bubblewrap carries out its mounts in argument order: the empty tmpfs first hides the folder,
    // and the binds added after it bring single paths back on top. Binds placed before it would be
    // hidden again.
    c.prefix.insert(c.prefix.end(), {"--tmpfs", state});
    // What the process is handed from inside the shielded folder stays visible to it.
    auto expose = [&](const std::string& p, bool writable) {
      // Paths outside the folder are visible anyway, and binding the folder itself would undo the
      // shield. Missing paths are skipped on the next line, since bubblewrap fails on a bind whose
      // source does not exist.
      if (p.empty() || !under(p, state) || p == state) return;
      if (::stat(p.c_str(), &st) != 0) return;
      c.prefix.insert(c.prefix.end(), {writable ? "--bind" : "--ro-bind", p, p});
    };
    for (const auto& s : rules->sockets) expose(s, true);
    // Bound before the forwarder's folder, which may lie inside it: the later, writable bind then
    // sits on top of this read-only one.
    expose(PinDir(), false);
    expose(f->dir, true);
    for (std::string_view name : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "GEMINI_CLI_HOME"})
      if (auto v = env.get(name)) expose(*v, true);
    // Stays ahead of the read-only binds below, so that a route file inside the working folder
    // ends up read-only.
    expose(dir, true);
    // The route's own files are readable, never writable.
    for (std::string_view name : {"CLAUDE_ENV_FILE", "ORVANE_AMBIENT"})
      if (auto v = env.get(name)) expose(*v, false);
  }
  c.prefix.insert(c.prefix.end(), {"--", helper, std::string(kConfineMode), f->sock, format_ports(rules->ports), "--"});
  // The closure shares ownership of the forwarder. It is to be called once, after the process has
  // ended, because each connection to an allowed port passes through it.
  c.release = [f] { stop_forwarder(f); };
  return c;
}

int ConfineMain(const std::vector<std::string>& rest) {
  auto dash = std::find(rest.begin(), rest.end(), "--");
  // The first "--" must be at index 2, right after the socket and the ports. A later "--" among
  // the command's own arguments is left alone.
  if (rest.size() < 4 || dash != rest.begin() + 2 || dash + 1 == rest.end()) {
    std::fputs("usage: __confine <forwarder socket> <ports> -- <command> [args...]\n", stderr);
    return 2;
  }
  const std::string sock = rest[0];
  std::vector<int> ports = parse_ports(rest[1]);

  // Thousands of ports may be allowed; each needs a listener.
  rlimit rl{};
  // With a listener for IPv4 and one for IPv6, 3000 ports need 6000 descriptors, more than the
  // usual soft limit. The command inherits the raised limit.
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  std::vector<std::pair<int, int>> listeners;  // fd, port
  for (int port : ports) {
    // Both families are served because a client asking for localhost may try either address. Where
    // one cannot be bound, for instance without IPv6, it is skipped and the rest still work.
    for (int family : {AF_INET, AF_INET6}) {
      int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      int rc;
      if (family == AF_INET) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      } else {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(uint16_t(port));
        sa.sin6_addr = in6addr_loopback;
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      }
      if (rc != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        continue;
      }
      listeners.emplace_back(fd, port);
    }
  }

  // The command gets the default signal handling; this process outlives it and ends with
  // its status, so stop signals meant for the group are the command's to handle.
  std::vector<std::string> cmd(dash + 1, rest.end());
  // The pointers lead into the strings of cmd, which must stay unchanged until the spawn; the null
  // pointer ends the list.
  std::vector<char*> argv;
  for (auto& a : cmd) argv.push_back(a.data());
  argv.push_back(nullptr);
  // An ignored signal stays ignored across exec, so without these attributes the command would
  // inherit the SIG_IGN settings made below.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // Set before the spawn, so there is no moment when a signal to the group could end this process
  // and leave the command without its listeners.
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(s, SIG_IGN);
  pid_t child = -1;
  int rc = ::posix_spawnp(&child, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number instead of setting errno. 127 is what shells report for
  // a command that cannot be started.
  if (rc != 0) {
    std::fprintf(stderr, "confine: %s: %s\n", argv[0], std::strerror(rc));
    return 127;
  }
  // Only the command keeps the standard streams, so its readers see their end with it.
  if (int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    for (int i = 0; i <= 2; ++i) ::dup2(null, i);
    ::close(null);
  }
  // A pidfd becomes readable when the child exits, so poll can wait without a limit. Where the
  // kernel has none, the value is -1 and poll wakes every 200 milliseconds to look for the exit.
  int pidfd = int(::syscall(SYS_pidfd_open, child, 0));

  std::vector<pollfd> fds;
  // The first entries match listeners index by index, which the accept loop relies on; the pidfd
  // goes last, beyond that loop's range.
  for (auto& [fd, port] : listeners) fds.push_back({fd, POLLIN, 0});
  if (pidfd >= 0) fds.push_back({pidfd, POLLIN, 0});
  for (;;) {
    int n = ::poll(fds.data(), nfds_t(fds.size()), pidfd >= 0 ? -1 : 200);
    if (n < 0 && errno != EINTR) break;
    int status = 0;
    // Checked before new connections are taken, so the command's end is noticed in the same round.
    // A death by signal is reported as shells do it: SIGKILL, 9, gives 137.
    if (::waitpid(child, &status, WNOHANG) == child) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + WTERMSIG(status);
    }
    // After an interrupted poll n is negative and revents may still hold the previous round's
    // values, so they are not looked at.
    for (size_t i = 0; i < listeners.size() && n > 0; ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      int c = ::accept4(listeners[i].first, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      int port = listeners[i].second;
      if (!base::try_go([c, port, sock] {
        int up = connect_unix(sock);
        if (up < 0) {
          ::close(c);
          return;
        }
        // One Unix socket carries the connections of all ports, so the first line, such as
        // "3000\n", tells serve_forward which one is meant. It must be sent before any byte of the
        // client.
        std::string head = std::to_string(port) + "\n";
        if (::send(up, head.data(), head.size(), MSG_NOSIGNAL) != ssize_t(head.size())) {
          ::close(c);
          ::close(up);
          return;
        }
        relay(c, up);
      }))
        ::close(c);
    }
  }
  // Reached when poll itself fails: no more connections are accepted, but the command's status is
  // still awaited and returned.
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace zvt::executor
