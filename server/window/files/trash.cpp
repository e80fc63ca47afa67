/*
 * Moves an item out of its place by rename, trying the desktop's own trash first and a
 * caller-supplied folder second. An empty string from the system step means "not taken" and leads
 * on to the fallback, which can also copy a regular file when rename fails. Both routes pick their
 * target through uniqueIn, which tests names without claiming them; the system route claims its
 * name by creating the info file exclusively. The caller passes in the time, so the name and the
 * deletion record of one move agree.
 */
#include "server/window/files/trash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "base/file.hpp"
#include "fmt/format.h"

namespace zvt::window {

namespace {

// localtime_r fills the caller's own struct, so concurrent calls share no static buffer.
std::tm localOf(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return tm;
}

// lstat looks at the entry itself, so a symlink whose target is gone still counts as taken and its
// name is not handed out.
bool existsNoFollow(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// Copies one regular file to a new file (mode 0600) and flushes it.
base::Status copyFileTo(const std::string& src, const std::string& dst) {
  auto placed = base::open_placed(src, base::Links::Refuse);
  if (!placed) return base::Fail(placed.error());
  // From here the descriptor is a plain int, so each later exit has to close it by hand.
  int in = placed->fd.release();
  struct stat st{};
  // The check is made on the open descriptor rather than the path, so it describes the very file
  // that will be read.
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return base::Failf("{} is not a regular file", src);
  }
  // O_EXCL makes the open fail when the name exists, so an existing file is not overwritten.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    // errno is saved first because close may change it.
    int e = errno;
    ::close(in);
    return base::Fail(base::ErrnoError("create " + dst, e));
  }
  char buf[65536];
  base::Status st2 = base::Ok();
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st2 = base::Fail(base::ErrnoError("read " + src, errno));
      break;
    }
    if (n == 0) break;
    if (int e = base::write_all_errno(out, std::string_view(buf, size_t(n))); e != 0) {
      st2 = base::Fail(base::ErrnoError("write " + dst, e));
      break;
    }
  }
  ::close(in);
  // The copy is synced before success is reported, since moveToTrash deletes the original on that
  // word. The sync is skipped after a failed copy, which keeps the first error.
  if (st2 && ::fsync(out) != 0) st2 = base::Fail(base::ErrnoError("sync " + dst, errno));
  if (::close(out) != 0 && st2) st2 = base::Fail(base::ErrnoError("close " + dst, errno));
  return st2;
}

// The freedesktop trash's info-file escaping of a path: bytes outside the unreserved set
// and "/" are percent-encoded.
std::string escapeTrashPath(const std::string& p) {
  std::string out;
  // The unsigned type keeps bytes above 127 non-negative, as isalnum requires. A space becomes
  // %20, and a two-byte UTF-8 letter becomes two escapes.
  for (unsigned char c : p) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string absolutePath(const std::string& p) {
  if (!p.empty() && p[0] == '/') return p;
  char buf[4096];
  // When the working directory can't be read, the path is returned as given, still relative.
  if (!::getcwd(buf, sizeof buf)) return p;
  return base::path_join(buf, p);
}

}  // namespace

std::string uniqueIn(const std::string& folder, const std::string& name, std::chrono::system_clock::time_point now) {
  std::string first = base::path_join(folder, name);
  if (!existsNoFollow(first)) return first;
  std::string stem = name, ext;
  // The split is at the last dot, so a taken "a.tar.gz" at 14:05:07 becomes "a.tar 140507.gz",
  // then "a.tar 140507-1.gz". Without a dot the extension stays empty.
  if (auto dot = name.rfind('.'); dot != std::string::npos) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  std::tm tm = localOf(now);
  std::string hms = fmt::format("{:02}{:02}{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string p = base::path_join(folder, stem + " " + hms + ext);
  if (!existsNoFollow(p)) return p;
  for (int n = 1;; ++n) {
    p = base::path_join(folder, fmt::format("{} {}-{}{}", stem, hms, n, ext));
    if (!existsNoFollow(p)) return p;
  }
}

// On Linux the system trash is the freedesktop home trash: the item goes to files/ and an
// info file records where it came from and when. Only a trash that already exists is
// used, as the desktop's own trash would be; the item must be on the same file system.
std::string moveToSystemTrash(const std::string& path, std::chrono::system_clock::time_point now) {
  std::string home = base::home_dir();
  if (home.empty()) return "";
  std::string dataHome;
  // A relative XDG_DATA_HOME is ignored in favour of the default below the home folder.
  if (const char* x = ::getenv("XDG_DATA_HOME"); x && x[0] == '/') {
    dataHome = x;
  } else {
    dataHome = base::path_join(home, ".local/share");
  }
  std::string trash = base::path_join(dataHome, "Trash");
  struct stat st{};
  if (::stat(trash.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  std::string files = base::path_join(trash, "files"), info = base::path_join(trash, "info");
  if (!base::make_dirs(files, 0700) || !base::make_dirs(info, 0700)) return "";

  std::string name = base::base_name(path);
  // The info file is created first and exclusively: it reserves the name.
  std::string target, infoPath;
  int fd = -1;
  for (int tries = 0; tries < 1000 && fd < 0; ++tries) {
    // uniqueIn looks in files/ alone, so an info file left without its item would give the same
    // target again. The try number changes the name: "a.txt", then "a.txt.1".
    target = uniqueIn(files, tries == 0 ? name : fmt::format("{}.{}", name, tries), now);
    infoPath = base::path_join(info, base::base_name(target) + ".trashinfo");
    fd = ::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Only a taken name is worth another try; other errors would meet the next name too.
    if (fd < 0 && errno != EEXIST) return "";
  }
  if (fd < 0) return "";
  std::tm tm = localOf(now);
  std::string body = fmt::format("[Trash Info]\nPath={}\nDeletionDate={:04}-{:02}-{:02}T{:02}:{:02}:{:02}\n",
                                 escapeTrashPath(absolutePath(path)), tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // A short write counts as failure, so the item is not moved with half a record.
  bool wrote = ::write(fd, body.data(), body.size()) == ssize_t(body.size());
  ::close(fd);
  // Rename fails across file systems. The info file is then removed, so no record stays behind for
  // an item that did not arrive.
  if (!wrote || ::rename(path.c_str(), target.c_str()) != 0) {
    ::unlink(infoPath.c_str());
    return "";
  }
  return target;
}

base::Result<std::string> moveToTrash(const std::string& path, const std::string& ownTrash,
                                      std::chrono::system_clock::time_point now) {
  if (std::string moved = moveToSystemTrash(path, now); !moved.empty()) return moved;
  if (ownTrash.empty()) return base::Fail(base::Error("没有地方放(系统废纸篓放不进去,也没有电脑端的回收站)"));
  if (auto st = base::make_dirs(ownTrash, 0700); !st) return base::Fail(st.error());
  std::tm tm = localOf(now);
  std::string stamp = fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string target = uniqueIn(ownTrash, stamp + "-" + base::base_name(path), now);
  // The copy handles regular files alone, so a folder on another file system ends with both errors
  // in the message.
  if (::rename(path.c_str(), target.c_str()) != 0) {
    base::Error renameErr = base::ErrnoError("rename", errno);
    if (auto c = copyFileTo(path, target); !c) {
      ::unlink(target.c_str());
      return base::Fail(base::Error(fmt::format("改名失败({}),复制也失败({})", renameErr.message(), c.error().message())));
    }
    ::unlink(path.c_str());
  }
  (void)base::write_file_atomic(target + ".from.txt", absolutePath(path) + "\n", 0600);
  return target;
}

}  // namespace zvt::window
