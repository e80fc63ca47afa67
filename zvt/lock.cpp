#include "zvt/lock.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"

namespace zvt::cli {

namespace {

pid_t parse_pid(std::string_view s) {
  s = base::trim_space(s);
  long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v <= 0 || v > 0x7fffffff) return 0;
  return static_cast<pid_t>(v);
}

std::string port_of(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return "7280";
  return addr.substr(colon + 1);
}

bool dir_exists(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::string instanceStateDir(const std::string& name) {
  std::string home = base::home_dir();
  if (home.empty()) return ".";
  return base::dir_name(home + "/.kiln-gate-" + name + "/windows.json");
}

std::pair<std::string, std::string> daemonPaths(const Config& c) {
  std::string dir = c.StatePath.empty() ? "." : base::dir_name(c.StatePath);
  if (dir.empty()) dir = ".";
  return {base::path_join(dir, "zvt.pid"), base::path_join(dir, "zvt.log")};
}

pid_t readPid(const std::string& path) {
  auto text = base::read_placed(path, base::kStateFileMax);
  if (!text) return 0;
  return parse_pid(*text);
}

base::Status checkStateFiles(const std::string& store) {
  if (store.empty()) return base::Ok();
  const std::string dir = base::dir_name(store);
  std::vector<std::string> paths{store};
  for (const char* name : {"config.json", "groups.json", "shares.json", "cursors.json", "push-devices.json",
                           "engines.json", "sshhosts.json", "daemon.json"})
    paths.push_back(base::path_join(dir, name));
  for (const auto& p : paths) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) continue;  // missing, or a link to nothing: read as absent
    if (!S_ISREG(st.st_mode)) return base::Fail(base::ErrNotRegular, p + ": not a regular file");
  }
  return base::Ok();
}

pid_t lockHolder(const std::string& lock_path) { return readPid(lock_path); }

bool processAlive(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0) return false;
  // A zombie still answers kill(pid, 0) but has ended.
  if (auto stat = base::read_file("/proc/" + std::to_string(pid) + "/stat")) {
    size_t close = stat->rfind(')');
    if (close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z') return false;
  }
  return true;
}

base::Status writePidFile(const std::string& path, pid_t pid) {
  return base::write_file_atomic(path, std::to_string(pid), 0644);
}

std::string freeInstanceName(const std::string& base_name) {
  const std::string base = base_name.empty() ? "work" : base_name;
  for (int i = 1; i <= 20; ++i) {
    std::string cand = i == 1 ? base : fmt::format("{}-{}", base, i);
    if (!validInstanceName(cand)) break;
    if (!dir_exists(instanceStateDir(cand))) return cand;
  }
  return base + "-2";
}

std::string freePortNear(const std::string& port) {
  long n = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (ec != std::errc() || p != port.data() + port.size() || n <= 0 || n > 65499) n = 7280;
  for (long cand = n + 1; cand <= n + 50; ++cand) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(cand));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    if (ok) return std::to_string(cand);
  }
  return std::to_string(n + 1);
}

std::string secondInstanceHint(const Config& c, const std::string& state_dir, pid_t holder) {
  std::string pid_part = holder > 0 ? fmt::format(" (pid {})", holder) : "";
  std::string text = fmt::format(
      "\nAnother Quorrel daemon{} is already using the configuration directory {}.\n"
      "Two daemons sharing one directory share one pairing and one relay room: they kick each\n"
      "other off and cut your phone's replies short.\n"
      "Stop it first (zvt stop), or give the second one its own identity and port:\n"
      "    zvt start -instance {} -addr 0.0.0.0:{}\n",
      pid_part, state_dir, freeInstanceName(c.Instance), freePortNear(port_of(c.Addr)));
  return std::string(base::trim_space(text));
}

base::Result<ReleaseFunc> acquireInstanceLock(const Config& c) {
  ReleaseFunc nothing = [] {};
  if (c.StatePath.empty()) return nothing;
  const std::string dir = base::dir_name(c.StatePath);
  if (dir.empty() || dir == ".") return nothing;
  if (auto st = base::make_dirs(dir, 0700); !st) return base::Fail(st.error().wrap("state directory " + dir));
  return lockFile(c, dir, base::path_join(dir, "zvt.lock"));
}

namespace {

// The open file is still the one the path names.
bool sameFile(int fd, const std::string& path) {
  struct stat a{}, b{};
  return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

base::Result<ReleaseFunc> lockFile(const Config& c, const std::string& dir, const std::string& path,
                                   const std::function<void()>& opened) {
  // A releasing holder removes the file it locked; a lock won on such a removed file would
  // be shared with whoever creates the next one, so the lock counts only while the path
  // still names the locked file.
  for (int attempt = 0;; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno).wrap("lock file " + path));
    if (opened) opened();
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      ::close(fd);
      if (e == EWOULDBLOCK) return base::Fail(base::Error(secondInstanceHint(c, dir, lockHolder(path))));
      return base::Fail(base::ErrnoError("flock", e).wrap("lock " + path));
    }
    if (!sameFile(fd, path)) {
      ::close(fd);
      if (attempt < 8) continue;
      return base::Failf("lock {}: the lock file keeps being replaced", path);
    }
    const std::string pid = std::to_string(::getpid());
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
      base::vlogf("lock: could not record pid in {}: {}", path, std::strerror(errno));
    }
    // Removed while still locked, and only when it is still our file, so that a server
    // starting meanwhile finds its lock stale and tries again.
    ReleaseFunc release = [fd, path] {
      if (sameFile(fd, path)) ::unlink(path.c_str());
      ::flock(fd, LOCK_UN);
      ::close(fd);
    };
    return release;
  }
}

namespace {

// Files of the state folder that hold keys, tokens or passwords (or terminal output, which may).
constexpr const char* kSecretFiles[] = {"token",         "roomid",         "roomtoken",    "daemon.json",
                                        "engines.json",  "providers.json", "proxies.json", "remotes.json",
                                        "sshhosts.json", "cloud.json",     "push-devices.json", "localterms.json"};

// Sets `mode` on a folder or file of this user (never through a link); true when it changed.
bool tighten(int dirfd, const std::string& name, const std::string& shown, mode_t mode) {
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  bool changed = false;
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) &&
      (st.st_mode & 0777 & ~mode) != 0 && ::fchmod(fd, mode) == 0) {
    base::logf("state: {} was open to other users (mode {:04o}); now {:04o}", shown, st.st_mode & 0777, mode);
    changed = true;
  }
  ::close(fd);
  return changed;
}

}  // namespace

void secureStateDir(const std::string& dir) {
  if (dir.empty() || dir == ".") return;
  (void)tighten(AT_FDCWD, dir, dir, 0700);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  for (const char* name : kSecretFiles) (void)tighten(dfd, name, base::path_join(dir, name), 0600);
  // The conversation records are private too; made here so that they start out so.
  for (const char* name : {"transcripts", "chatlogs", "logs"}) {
    if (::mkdirat(dfd, name, 0700) != 0 && errno == EEXIST) (void)tighten(dfd, name, base::path_join(dir, name), 0700);
  }
  ::close(dfd);
  if (int n = base::remove_atomic_temps(dir); n > 0) {
    base::logf("state: removed {} temporary files left by an earlier run", n);
  }
}

}  // namespace zvt::cli
