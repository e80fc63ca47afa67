// What the node runtime reads of /proc: whether a pid still runs the pinned core, and whether
// a listening socket belongs to a core's process group.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "base/file.hpp"
#include "server/egress/xray_pool.hpp"

namespace zvt::egress {

namespace {

std::string readLink(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The process group of a pid from /proc/<pid>/stat; -1 when unreadable.
pid_t pgrpOf(pid_t pid) {
  auto st = base::read_placed(fmt::format("/proc/{}/stat", pid), 4096);
  if (!st) return -1;
  // The name in parentheses may hold blanks and parentheses; fields follow the last ')'.
  size_t close = st->rfind(')');
  if (close == std::string::npos) return -1;
  int fields = 0;
  pid_t pg = -1;
  for (size_t i = close + 1; i < st->size(); ++i) {
    if ((*st)[i] == ' ') {
      ++fields;
      if (fields == 3) {
        pg = static_cast<pid_t>(std::strtol(st->c_str() + i + 1, nullptr, 10));
        break;
      }
    }
  }
  return pg;
}

// The inodes of sockets listening on 127.0.0.1:port (or any address) in /proc/net/tcp.
std::set<unsigned long> listeningInodes(int port) {
  std::set<unsigned long> out;
  auto t = base::read_placed("/proc/net/tcp", 64 << 20);
  if (!t) return out;
  std::string want_lo = fmt::format("0100007F:{:04X}", port), want_any = fmt::format("00000000:{:04X}", port);
  size_t pos = t->find('\n');
  while (pos != std::string::npos && pos + 1 < t->size()) {
    size_t end = t->find('\n', pos + 1);
    std::string line = t->substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
    pos = end;
    char local[64], remote[64], state[8];
    unsigned long inode = 0;
    int uid = 0;
    // sl local remote st tx:rx tr:tm retrnsmt uid timeout inode
    if (std::sscanf(line.c_str(), " %*s %63s %63s %7s %*s %*s %*s %d %*s %lu", local, remote, state, &uid,
                    &inode) != 5)
      continue;
    if (std::string_view(state) != "0A") continue;
    if (want_lo == local || want_any == local) out.insert(inode);
  }
  return out;
}

bool holdsSocket(pid_t pid, const std::set<unsigned long>& inodes) {
  std::string dir = fmt::format("/proc/{}/fd", pid);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string l = readLink(dir + "/" + e->d_name);
    unsigned long ino = 0;
    if (std::sscanf(l.c_str(), "socket:[%lu]", &ino) == 1 && inodes.count(ino)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

bool listenerOwnedByGroup(int port, pid_t pgid) {
  auto inodes = listeningInodes(port);
  if (inodes.empty()) return false;
  if (holdsSocket(pgid, inodes)) return true;
  // A core that starts helpers keeps them in its own process group.
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    char* endp = nullptr;
    long pid = std::strtol(e->d_name, &endp, 10);
    if (endp == e->d_name || *endp != '\0' || pid == pgid) continue;
    if (pgrpOf(static_cast<pid_t>(pid)) == pgid && holdsSocket(static_cast<pid_t>(pid), inodes)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

bool isNodeProc(pid_t pid, const std::string& exe, const std::vector<std::vector<std::string>>& args) {
  if (pid <= 1 || ::kill(pid, 0) != 0) return false;
  struct stat st{};
  if (::stat(fmt::format("/proc/{}", pid).c_str(), &st) != 0 || st.st_uid != ::getuid()) return false;
  auto cmd = base::read_placed(fmt::format("/proc/{}/cmdline", pid), 1 << 20);
  if (!cmd) return false;
  // argv[0] is the executable and an argument follows: "exe run ...".
  size_t nul = cmd->find('\0');
  if (nul == std::string::npos || cmd->substr(0, nul) != exe || nul + 1 >= cmd->size()) return false;
  if (!args.empty()) {
    bool ours = false;
    for (const auto& want : args) {
      std::string joined;
      for (const auto& w : want) joined += w + '\0';
      ours = ours || cmd->substr(nul + 1) == joined;
    }
    if (!ours) return false;
  }
  std::string link = readLink(fmt::format("/proc/{}/exe", pid));
  std::string canon;
  if (char* r = ::realpath(exe.c_str(), nullptr)) {
    canon = r;
    std::free(r);
  }
  // A core started before the file was replaced reads "<path> (deleted)".
  for (const std::string& want : {exe, canon}) {
    if (want.empty()) continue;
    if (link == want || link == want + " (deleted)") return true;
  }
  return false;
}

void killNodePid(pid_t pid) {
  if (pid <= 1) return;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace zvt::egress
