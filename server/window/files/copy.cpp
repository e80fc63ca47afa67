// Copying a file or a folder tree inside the browse root.
//
// The copy's name is reserved when it is chosen (created exclusively), so two copies into
// one folder never share a target, and a failed copy removes only the tree it made.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/file.hpp"
#include "base/safe_path.hpp"
#include "base/strings.hpp"
#include "server/window/files/files.hpp"
#include "server/window/files/files_internal.hpp"

namespace zvt::window {

using namespace files_internal;

namespace {

base::Status copyContents(int src, int dst, const std::string& shown) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(src, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::sys_error("read " + shown, errno));
    }
    if (n == 0) return base::Ok();
    if (int e = base::write_all_errno(dst, std::string_view(buf, size_t(n))); e != 0) {
      return base::Fail(base::sys_error("write " + shown, e));
    }
  }
}

// The regular file `name` of `srcDir` to the new file `dstName` of `dstDir` (created
// exclusively; the file-creation mask applies to `perm`).
base::Status copyFileContents(int srcDir, const std::string& name, int dstDir, const std::string& dstName,
                              mode_t perm) {
  base::Fd in = ZVT_TRY(base::open_at_nofollow(srcDir, name, O_RDONLY | O_NONBLOCK));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return base::Fail(base::sys_error("stat " + name, errno));
  if (!S_ISREG(st.st_mode)) return base::Ok();  // swapped for something else since it was listed
  base::Fd out = ZVT_TRY(base::open_at_nofollow(dstDir, dstName, O_WRONLY | O_CREAT | O_EXCL, perm));
  ZVT_TRYV(copyContents(in.get(), out.get(), name));
  if (::close(out.release()) != 0) return base::Fail(base::sys_error("close " + dstName, errno));
  return base::Ok();
}

std::vector<std::string> sortedNames(int dirfd) {
  std::vector<std::string> names;
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Fills the new folder `dst` from the folder `src`; folders get their permission bits
// once they are filled, so a read-only folder can still be copied.
base::Status copyFolder(int src, int dst, const std::string& shown) {
  for (const auto& name : sortedNames(src)) {
    struct stat st {};
    if (::fstatat(src, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::Fail(base::sys_error("lstat " + shown + "/" + name, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      if (::mkdirat(dst, name.c_str(), 0700) != 0) return base::Fail(base::sys_error("mkdir " + name, errno));
      base::Fd from = ZVT_TRY(base::open_at_nofollow(src, name, O_RDONLY | O_DIRECTORY));
      base::Fd to = ZVT_TRY(base::open_at_nofollow(dst, name, O_RDONLY | O_DIRECTORY));
      ZVT_TRYV(copyFolder(from.get(), to.get(), shown + "/" + name));
      if (::fchmod(to.get(), st.st_mode & 07777) != 0) return base::Fail(base::sys_error("chmod " + name, errno));
    } else if (S_ISREG(st.st_mode)) {
      ZVT_TRYV(copyFileContents(src, name, dst, name, st.st_mode & 07777));
    }
    // Links, devices, pipes and sockets are left out.
  }
  return base::Ok();
}

// Reserves the copy's name: the first of name, name-1, name-2, … that this copy creates
// itself (a folder, or an empty file with the source's permission bits).
base::Result<std::string> reserveCopy(int dir, const std::string& name, bool folder, mode_t perm, base::Fd& file) {
  std::string stem = name, ext;
  if (auto dot = name.rfind('.'); dot != std::string::npos) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int n = 0; n <= 999; ++n) {
    const std::string cand = n == 0 ? name : fmt::format("{}-{}{}", stem, n, ext);
    int rc = folder ? ::mkdirat(dir, cand.c_str(), 0700)
                    : ::openat(dir, cand.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
    if (rc >= 0) {
      if (!folder) file = base::Fd(rc);
      return cand;
    }
    if (errno != EEXIST) return base::Fail(base::sys_error("create " + cand, errno));
  }
  return base::Failf("no free name for a copy of {}", name);
}

// Fills the reserved entry `dstName` of `dstDir` from the entry `name` of `srcDir`.
base::Status fillCopy(int srcDir, const std::string& name, int dstDir, const std::string& dstName,
                      const struct stat& st, base::Fd out) {
  if (S_ISREG(st.st_mode)) {
    base::Fd in = ZVT_TRY(base::open_at_nofollow(srcDir, name, O_RDONLY | O_NONBLOCK));
    struct stat now {};
    if (::fstat(in.get(), &now) != 0 || !S_ISREG(now.st_mode)) return base::Failf("unsupported file type");
    ZVT_TRYV(copyContents(in.get(), out.get(), name));
    if (::close(out.release()) != 0) return base::Fail(base::sys_error("close " + dstName, errno));
    return base::Ok();
  }
  base::Fd from = ZVT_TRY(base::open_at_nofollow(srcDir, name, O_RDONLY | O_DIRECTORY));
  base::Fd to = ZVT_TRY(base::open_at_nofollow(dstDir, dstName, O_RDONLY | O_DIRECTORY));
  ZVT_TRYV(copyFolder(from.get(), to.get(), name));
  if (::fchmod(to.get(), st.st_mode & 07777) != 0) return base::Fail(base::sys_error("chmod " + dstName, errno));
  return base::Ok();
}

}  // namespace

void Files::CopyPath(const Reply& reply, const std::string& reqId, const std::string& path,
                     const std::string& dir) const {
  auto src = resolveWithinRoot(path);
  if (!src) return reply(errorK(reqId, "源路径不合法"));
  auto target = resolveWithinRoot(dir);
  if (!target) return reply(errorK(reqId, "目标路径不合法"));
  if (!isDir(*target)) return reply(errorK(reqId, "目标不是文件夹"));
  struct stat st {};
  if (::stat(src->c_str(), &st) != 0) return reply(errorK(reqId, "读取失败:文件不存在或没有权限。"));
  if ((*target + "/").starts_with(*src + "/")) return reply(errorK(reqId, "不能复制到自己里面"));
  auto fail = [&](const base::Error& e) { reply(errorK(reqId, "复制失败:%s", {e.message()})); };
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return fail(base::Error("unsupported file type"));
  const std::string name = base::base_name(*src);
  auto from = base::open_dir_nofollow(base::dir_name(*src));
  if (!from) return fail(from.error());
  auto to = base::open_dir_nofollow(*target);
  if (!to) return fail(to.error());
  base::Fd file;
  auto copy = reserveCopy(to->get(), name, S_ISDIR(st.st_mode), st.st_mode & 07777, file);
  if (!copy) return fail(copy.error());
  if (auto filled = fillCopy(from->get(), name, to->get(), *copy, st, std::move(file)); !filled) {
    (void)base::remove_tree_at(to->get(), *copy, base::path_join(*target, *copy));
    return fail(filled.error());
  }
}

}  // namespace zvt::window
