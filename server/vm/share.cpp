/*
 * Decides whether a host folder may be mounted in the guest and writes the settings that tell the
 * guest about it. At boot, checkBootShare calls checkShareWithin, which runs the current checker
 * on a thread of its own; checkShareDirNow resolves the path there and hands the result to
 * shareRefusal. The rules compare text only, so they hold only for paths whose links are already
 * resolved. The checker and the time limit are process-wide and unlocked, so change them only
 * while no check is being started.
 */
#include "server/vm/share.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/safe_path.hpp"
#include "base/strings.hpp"

namespace zvt::vm {

namespace {

// Only A to Z change. Bytes of UTF-8 names pass through and the length stays the same.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

constexpr std::string_view kNoList = "没有权限读这个文件夹";

std::chrono::milliseconds gCheckLimit{8000};

}  // namespace

const std::vector<std::string>& shareRules() {
  static const std::vector<std::string> rules = {"/bin",  "/boot", "/dev",  "/etc", "/lib",  "/lib32", "/lib64",
                                                 "/opt",  "/proc", "/root", "/run", "/sbin", "/snap",  "/srv",
                                                 "/sys",  "/tmp",  "/usr",  "/var"};
  return rules;
}

const std::vector<std::string>& wholeFolders() {
  static const std::vector<std::string> whole = {"/", "/home", "/mnt", "/media", "/run/media"};
  return whole;
}

std::chrono::milliseconds& shareCheckLimit() { return gCheckLimit; }

bool within(std::string_view path, std::string_view folder) {
  const std::string p = lower(path), f = lower(folder);
  if (p == f) return true;
  // A folder ending in "/" already carries its separator, which is what makes "/x" lie within "/".
  if (f.ends_with('/')) return p.starts_with(f);
  // The separator test keeps siblings apart: "/home/uv" starts with "/home/u", but its next
  // character is "v", not "/".
  return p.size() > f.size() && p.starts_with(f) && p[f.size()] == '/';
}

std::string realPath(const std::string& path) {
  if (path.empty()) return "";
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr) return buf;
  return base::clean_path(path);
}

std::optional<Problem> shareRefusal(const std::string& real, const std::string& home, const std::string& machine,
                                    const std::vector<std::string>& system) {
  const std::string r = lower(real);
  bool whole = !home.empty() && r == lower(home);
  // Equality, not within: "/mnt" is refused while "/mnt/disk" goes on to the next rules. This must
  // come first, since "/run/media" itself would slip through the exception for removable volumes
  // below.
  for (const std::string& w : wholeFolders()) whole = whole || r == lower(w);
  if (whole) return Problem{"不能把整个 %s 共享进虚拟机,选里面具体的一个文件夹", {real}};
  // Folders inside the home folder skip the system list, so "/root/p" passes when home is "/root".
  // A home of "/" would exempt every path, so it counts as no home.
  if (home.empty() || home == "/" || !within(real, home)) {
    for (const std::string& s : system) {
      // Removable volumes are mounted below /run/media; the rest of /run is the system's.
      if (lower(s) == "/run" && within(real, "/run/media")) continue;
      if (within(real, s)) return Problem{"%s 是系统文件夹,不能共享进虚拟机", {real}};
    }
  }
  if (machine.empty()) return std::nullopt;
  // Checked both ways, because sharing a parent such as "/home/u/.zvt" would expose
  // "/home/u/.zvt/vm" just as well.
  if (within(real, machine) || within(machine, real))
    return Problem{"这个文件夹里有虚拟机自己的文件(磁盘、配对密钥),不能共享进虚拟机", {}};
  const std::string state = base::dir_name(machine);
  // The parent of the machine folder is off limits too, unless the home folder lies inside it:
  // then this rule would refuse everything the user owns.
  if (within(real, state) && !(!home.empty() && within(home, state)))
    return Problem{"这个文件夹是 Orvane 自己的数据目录(里面有这台电脑的配对密钥),不能共享进虚拟机", {}};
  return std::nullopt;
}

shareCheck checkShareDirNow(const std::string& raw, const std::string& machine,
                            const std::vector<std::string>& system) {
  shareCheck c;
  std::string path(base::trim_space(raw));
  const std::string home = base::home_dir();
  // With no home known, "~" stays as it is and fails the full path test next. "~name" is not
  // expanded either.
  if (!home.empty()) {
    if (path == "~")
      path = home;
    else if (path.starts_with("~/"))
      path = home + "/" + path.substr(2);
  }
  if (!path.starts_with("/")) {
    c.P = Problem{"共享文件夹要写完整的路径", {}};
    return c;
  }
  // realpath would stop at a NUL and share the folder before it.
  if (!base::c_safe(path)) {
    c.P = Problem{"找不到这个文件夹", {}};
    return c;
  }
  // From here on a refusal carries the cleaned path; the ones above leave Path empty.
  c.Path = base::clean_path(path);
  char buf[PATH_MAX];
  struct stat st {};
  int err = 0;
  std::string real;
  if (::realpath(c.Path.c_str(), buf) == nullptr) {
    err = errno;
  } else {
    real = buf;
    if (::stat(real.c_str(), &st) != 0) err = errno;
  }
  if (err != 0) {
    // EACCES does not tell whether the folder exists, so Gone stays false and a boot gives the
    // general note instead of saying the folder is missing.
    if (err == EACCES) {
      c.P = Problem{std::string(kNoList), {}};
    } else {
      c.P = Problem{"找不到这个文件夹", {}};
      c.Gone = true;
    }
    return c;
  }
  if (!S_ISDIR(st.st_mode)) {
    c.P = Problem{"这是一个文件,不是文件夹", {}};
    return c;
  }
  // Home and machine are resolved as well. If home were reached through a link, the resolved
  // folder would not start with the unresolved home and would be judged as lying outside it.
  if (auto p = shareRefusal(real, home.empty() ? "" : realPath(home), realPath(machine), system)) {
    c.P = std::move(p);
    return c;
  }
  DIR* d = ::opendir(real.c_str());
  if (d == nullptr) {
    c.P = Problem{std::string(kNoList), {}};
    return c;
  }
  // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells the
  // two apart.
  errno = 0;
  const bool listed = ::readdir(d) != nullptr || errno == 0;
  ::closedir(d);
  if (!listed) {
    c.P = Problem{std::string(kNoList), {}};
    return c;
  }
  c.Real = real;
  return c;
}

ShareChecker checkShareDir = checkShareDirNow;

shareCheck checkShareWithin(const std::string& path, const std::string& machine) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<shareCheck> r;
  };
  // Shared ownership, because after a timeout this function returns while the thread may still be
  // running and will later lock the mutex and store its result.
  auto slot = std::make_shared<Slot>();
  std::thread([slot, path, machine, check = checkShareDir, system = shareRules()] {
    // Runs without the lock. wait_for has to take the mutex again before it can return, so a check
    // holding it would defeat the time limit.
    shareCheck r = check(path, machine, system);
    std::lock_guard lk(slot->mu);
    slot->r = std::move(r);
    slot->cv.notify_all();
  }).detach();
  std::unique_lock lk(slot->mu);
  // The predicate covers a result stored before the wait begins, as well as spurious wakeups.
  if (!slot->cv.wait_for(lk, gCheckLimit, [&] { return slot->r.has_value(); })) {
    shareCheck late;
    late.P = Problem{"这个文件夹半天读不出来。它是不是在没接好的外置盘或者网络盘上?", {}};
    return late;
  }
  return std::move(*slot->r);
}

bootShare checkBootShare(const std::optional<protocol::VMShare>& share, const std::string& machine) {
  if (!share || share->path.empty()) return {};
  const shareCheck c = checkShareWithin(share->path, machine);
  // Gone comes first because a missing folder sets both Gone and P.
  if (c.Gone) return {std::nullopt, "", Problem{"共享文件夹 %s 不在了,这次开机没有挂上", {share->path}}};
  if (c.P) {
    base::logf("vm: the shared folder cannot be shared now ({}); not mounting it this time", c.P->Key);
    return {std::nullopt, "", Problem{"共享文件夹 %s 这次开机没有挂上:它现在不能共享了,请重新选一个", {share->path}}};
  }
  return {share, c.Real, std::nullopt};
}

std::string dataEnv(const std::optional<protocol::VMShare>& share) {
  // An empty path counts as no share, and the read-only flag is then written as 0 whatever the
  // setting says.
  const bool on = share && !share->path.empty();
  std::string out = "# Orvane shared folder settings (written by the host; edits here get overwritten)\n";
  out += std::string("ORVANE_DATA=") + (on ? "1" : "0") + "\n";
  out += std::string("ORVANE_DATA_RO=") + (on && share->readOnly ? "1" : "0") + "\n";
  out += "ORVANE_DATA_TAG=" + std::string(kDataTag) + "\n";
  out += "ORVANE_DATA_MOUNT=" + std::string(kDataMount) + "\n";
  return out;
}

base::Status writeDataEnv(const std::string& shareFolder, const std::optional<protocol::VMShare>& share) {
  return writeFileAtomic(base::path_join(shareFolder, "data.env"), dataEnv(share), 0644);
}

}  // namespace zvt::vm
