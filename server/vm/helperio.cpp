// How the server observes and starts the helper: its lock, status file, log, the loopback
// ports it forwards, the guest server's answer, and the spawn itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <boost/json.hpp>

#include "base/file.hpp"
#include "base/process.hpp"
#include "base/safe_path.hpp"
#include "base/strings.hpp"
#include "server/vm/jsonindent.hpp"
#include "server/vm/manager.hpp"

namespace zvt::vm {

namespace json = boost::json;

bool lockHeld(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno != ENOENT;
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  if (!held) ::flock(fd, LOCK_UN);
  ::close(fd);
  return held;
}

std::optional<HelperStatus> readStatus(const std::string& path) {
  auto text = base::read_placed(path, kHelperFileMax, base::Links::Refuse);
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  json::value v = json::parse(*text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  auto str = [&](std::string_view k) {
    auto p = o.if_contains(k);
    return p && p->is_string() ? std::string(p->get_string()) : std::string();
  };
  auto num = [](const json::value* p) -> int64_t {
    if (!p) return 0;
    if (p->is_int64()) return p->get_int64();
    if (p->is_uint64()) return int64_t(p->get_uint64());
    return 0;
  };
  HelperStatus s;
  s.state = str("state");
  if (s.state.empty()) return std::nullopt;
  s.pid = num(o.if_contains("pid"));
  s.at = num(o.if_contains("at"));
  s.why = str("why");
  s.error = str("error");
  if (auto p = o.if_contains("ports"); p && p->is_object())
    for (const auto& kv : p->get_object()) s.ports[std::string(kv.key())] = num(&kv.value());
  return s;
}

std::string lastLogLine(const std::string& path) {
  constexpr size_t kTail = 8192;
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return "";
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  off_t from = st.st_size > off_t(kTail) ? st.st_size - off_t(kTail) : 0;
  std::string buf(kTail, '\0');
  ssize_t n = ::pread(fd.get(), buf.data(), kTail, from);
  if (n <= 0) return "";
  buf.resize(size_t(n));
  auto lines = base::split(base::trim_space(buf), '\n');
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view l = base::trim_space(*it);
    if (l.empty()) continue;
    constexpr std::string_view kPrefix = "orvane-vm: ";
    // The message, without the helper's prefix or the spaces after it.
    if (l.starts_with(kPrefix)) l = base::trim_space(l.substr(kPrefix.size()));
    return std::string(l);
  }
  return "";
}

void trimLog(const std::string& path, int64_t limit) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= limit) return;
  (void)::truncate(path.c_str(), 0);
}

namespace {

int listenLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool portFree(int port) {
  if (port <= 0 || port > 65535) return false;
  int fd = listenLoopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

base::Result<int> freePort() {
  int fd = listenLoopback(0);
  if (fd < 0) return base::Fail(base::ErrnoError("listen 127.0.0.1:0", errno));
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return int(ntohs(a.sin_port));
}

bool pingGuest(int port, std::chrono::milliseconds timeout) {
  if (port <= 0 || port > 65535) return false;
  const auto end = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    return int(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count()));
  };
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, left()) <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err) return false;
  }
  const std::string req = "GET /zvt-ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\nAccept-Encoding: identity\r\n\r\n";
  size_t sent = 0;
  while (sent < req.size()) {
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, left()) <= 0) return false;
    ssize_t n = ::send(fd.get(), req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += size_t(n);
  }
  // The head and at most 4096 bytes of the body.
  constexpr size_t kBody = 4096, kHead = 16384;
  std::string in;
  size_t bodyAt = std::string::npos;
  for (;;) {
    if (bodyAt != std::string::npos && in.size() - bodyAt >= kBody) break;
    if (bodyAt == std::string::npos && in.size() > kHead) return false;
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, left()) <= 0) {
      if (bodyAt == std::string::npos) return false;
      break;
    }
    char buf[4096];
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0) return false;
    if (n == 0) break;
    in.append(buf, size_t(n));
    if (bodyAt == std::string::npos)
      if (auto h = in.find("\r\n\r\n"); h != std::string::npos) bodyAt = h + 4;
  }
  if (bodyAt == std::string::npos) return false;
  std::string_view status = std::string_view(in).substr(0, in.find("\r\n"));
  auto sp = status.find(' ');
  if (sp == std::string_view::npos || status.substr(sp + 1, 3) != "200") return false;
  std::string_view body = std::string_view(in).substr(bodyAt, kBody);
  return body.find("\"quorrel\":true") != std::string_view::npos;
}

bool isHelperProcess(pid_t pid, const std::string& runJson) {
  if (pid <= 0) return false;
  auto text = base::read_placed("/proc/" + std::to_string(pid) + "/cmdline", 1 << 16);
  if (!text) return false;
  std::vector<std::string_view> args = base::split(*text, '\0');
  while (!args.empty() && args.back().empty()) args.pop_back();
  return args.size() == 3 && args[1] == "run" && args[2] == runJson;
}

bool HelperExit::waitFor(std::chrono::milliseconds d) {
  std::unique_lock l(mu);
  return cv.wait_for(l, d, [&] { return done; });
}

base::Result<Spawned> spawnHelper(const std::string& helper, const std::string& runJson, const std::string& log) {
  // O_NOFOLLOW: a link planted as the log is never written through.
  base::Fd out(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out.valid()) return base::Fail(base::ErrnoError("open " + log, errno));
  base::ProcessSpec invocation;
  invocation.program = helper;
  invocation.argv = {helper, "run", runJson};
  invocation.dir = std::filesystem::path(runJson).parent_path().string();
  invocation.new_session = true;
  invocation.in = base::Stdio::Null;
  invocation.out = base::Stdio::Fd;
  invocation.err = base::Stdio::Fd;
  invocation.out_fd = out.get();
  invocation.err_fd = out.get();
  auto p = base::Process::start(invocation);
  if (!p) return base::Fail(p.error());
  Spawned s;
  s.pid = p->pid();
  s.exited = std::make_shared<HelperExit>();
  std::thread([proc = std::move(*p), ex = s.exited]() mutable {
    (void)proc.wait(base::Context::Background());
    std::lock_guard l(ex->mu);
    ex->done = true;
    ex->cv.notify_all();
  }).detach();
  return s;
}

std::string encodeHelperConfig(const HelperConfig& c) {
  json::object o;
  o["cpus"] = c.cpus;
  o["memoryMB"] = c.memoryMB;
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) o[k] = v;
  };
  put("disk", c.disk);
  put("seed", c.seed);
  put("efiVars", c.efiVars);
  put("machineId", c.machineId);
  put("mac", c.mac);
  put("share", c.share);
  put("shareTag", c.shareTag);
  json::array f;
  for (const auto& x : c.forwards) f.push_back(json::object{{"hostPort", x.hostPort}, {"guestPort", x.guestPort}});
  o["forwards"] = std::move(f);
  if (c.timePort) o["timePort"] = c.timePort;
  if (c.awakePort) o["awakePort"] = c.awakePort;
  if (c.egressPort) o["egressPort"] = c.egressPort;
  put("egressPortFile", c.egressPortFile);
  put("egressKeyFile", c.egressKeyFile);
  put("data", c.data);
  put("dataTag", c.dataTag);
  if (c.dataReadOnly) o["dataReadOnly"] = true;
  put("console", c.console);
  put("status", c.status);
  put("lock", c.lock);
  return indentJSON(o);
}

}  // namespace zvt::vm
