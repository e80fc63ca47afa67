/*
 * Turns a configured listen address into a port and looks for the server behind it from the
 * outside. The port travels as text; portListening and the /proc search parse it themselves and
 * answer false or 0 outside 1 to 65535. A pid is asked of lsof first and of the /proc tables
 * second, and a separate check of the pid's name decides whether it is this program. No result is
 * kept between calls.
 */
#include "zvt/portproc.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <set>
#include <vector>

#include "base/strings.hpp"
#include "zvt/service.hpp"

namespace zvt::cli {

namespace {

// Accepts only text that is a number from end to end: "", "80x" and an overflowing value all give
// -1. "-5" still parses as -5, so callers compare with positive values rather than test for -1.
long parseNumber(std::string_view s, int base = 10) {
  long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size()) return -1;
  return v;
}

bool nameIsOurs(std::string name) {
  name = base::ascii_lower(base::trim_space(name));
  // Only the last path component counts, so /opt/zvt/bin/python is judged as python.
  if (size_t cut = name.find_last_of("/\\"); cut != std::string::npos) name = name.substr(cut + 1);
  return name.find("zvt") != std::string::npos || name.find("quorrel") != std::string::npos ||
         name.find("kiln_gate") != std::string::npos;
}

}  // namespace

std::string portOfAddr(const std::string& addr) {
  std::string port;
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find("]:");
    if (close == std::string::npos || addr.find(']', close + 1) != std::string::npos) return "7280";
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.find(':');
    // A second colon means an IPv6 address without brackets or a malformed one, so the default is
    // used; "host:9000" gives "9000".
    if (colon == std::string::npos || addr.find(':', colon + 1) != std::string::npos) return "7280";
    port = addr.substr(colon + 1);
  }
  return port.empty() ? "7280" : port;
}

std::string serverPort(const Config& c) { return portOfAddr(c.Addr); }

bool portListening(const std::string& port) {
  long n = parseNumber(port);
  if (n <= 0 || n > 65535) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(n));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    // Writable only means that the connect has finished, well or badly; SO_ERROR tells which. A
    // timeout leaves ok false.
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 500) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

pid_t pidOnPortProc(const std::string& port, const std::string& proc_root) {
  long want = parseNumber(port);
  if (want <= 0 || want > 65535) return 0;
  std::set<std::string> inodes;
  // A socket bound to an IPv6 address, even one that also takes IPv4 clients, is listed only in
  // tcp6.
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc_root + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      for (auto part : base::split(line, ' ')) {
        if (!part.empty()) f.emplace_back(part);
      }
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
      if (f.size() < 10 || f[3] != "0A") continue;
      size_t colon = f[1].rfind(':');
      // The table holds ports in hex: 1C70 is 7280.
      if (colon == std::string::npos || parseNumber(std::string_view(f[1]).substr(colon + 1), 16) != want) continue;
      if (f[9] != "0") inodes.insert("socket:[" + f[9] + "]");
    }
  }
  if (inodes.empty()) return 0;
  std::vector<pid_t> pids;
  if (DIR* d = ::opendir(proc_root.c_str())) {
    while (dirent* e = ::readdir(d)) {
      long pid = parseNumber(e->d_name);
      if (pid > 0) pids.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(d);
  }
  // Several processes can share one socket after a fork; sorting makes the lowest pid win instead
  // of the directory order.
  std::sort(pids.begin(), pids.end());
  for (pid_t pid : pids) {
    const std::string fds = proc_root + "/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(fds.c_str());
    if (!d) continue;  // another user's process
    bool found = false;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char buf[128];
      ssize_t n = ::readlinkat(::dirfd(d), e->d_name, buf, sizeof buf);
      if (n > 0 && inodes.count(std::string(buf, static_cast<size_t>(n)))) {
        found = true;
        break;
      }
    }
    ::closedir(d);
    if (found) return pid;
  }
  return 0;
}

pid_t pidOnPort(const std::string& port) {
  if (auto out = runOutput("lsof", {"-nP", "-ti", "tcp:" + port, "-sTCP:LISTEN"})) {
    for (auto line : base::split(*out, '\n')) {
      long v = parseNumber(base::trim_space(line));
      if (v > 0 && v <= 0x7fffffff) return static_cast<pid_t>(v);
    }
  }
  return pidOnPortProc(port);
}

bool isQuorrelProcess(pid_t pid) {
  if (pid <= 0) return false;
  auto out = runOutput("ps", {"-p", std::to_string(pid), "-o", "comm="});
  if (!out) return false;
  if (nameIsOurs(*out)) return true;
  // Below 15 characters the name was not cut, so the answer is final. At 15, "my-long-wrapper-zvt"
  // shows up as "my-long-wrapper" and has lost the part that matters.
  if (base::trim_space(*out).size() < 15) return false;
  char buf[PATH_MAX];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  std::string exe(buf, static_cast<size_t>(n));
  // Linux adds this suffix to the link once the running file has been unlinked.
  if (exe.size() > 10 && exe.compare(exe.size() - 10, 10, " (deleted)") == 0) exe.resize(exe.size() - 10);
  return nameIsOurs(exe);
}

}  // namespace zvt::cli
