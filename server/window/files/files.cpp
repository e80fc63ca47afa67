#include "server/window/files/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "base/file.hpp"
#include "base/safe_path.hpp"
#include "base/strings.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/core/manager.hpp"
#include "server/window/files/files_internal.hpp"

namespace zvt::window {

namespace {

constexpr std::string_view kOutside = "这个位置在「浏览目录」允许的范围之外,无法读写。";

}  // namespace

namespace files_internal {

base::Result<std::string> realPath(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return base::Fail(base::sys_error(fmt::format("realpath {}", p), errno));
  std::string out(r);
  std::free(r);
  return out;
}

base::Result<std::vector<DirItem>> readDir(const std::string& folder) {
  base::Fd d = ZVT_TRY(base::open_dir_nofollow(folder));
  int fd = ::openat(d.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::sys_error(fmt::format("open {}", folder), errno));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::sys_error(fmt::format("open {}", folder), e));
  }
  std::vector<DirItem> out;
  errno = 0;
  while (dirent* ent = ::readdir(dir)) {
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    DirItem it;
    it.name = std::string(name);
    struct stat st {};
    if (::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      it.statOk = true;
      it.mode = st.st_mode;
      it.size = st.st_size;
      it.mtime = st.st_mtim.tv_sec;
    } else if (ent->d_type == DT_DIR) {
      it.mode = S_IFDIR;
    } else if (ent->d_type == DT_LNK) {
      it.mode = S_IFLNK;
    }
    out.push_back(std::move(it));
    errno = 0;
  }
  int e = errno;
  ::closedir(dir);
  if (e != 0) return base::Fail(base::sys_error(fmt::format("readdir {}", folder), e));
  return out;
}

bool existsNoFollow(int dirfd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

base::Status renameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to) {
  if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return base::Ok();
  int e = errno;
  // Some file systems lack the flag; the caller has checked the name already.
  if (e == EINVAL || e == ENOSYS || e == ENOTSUP) {
    if (::renameat(fromDir, from.c_str(), toDir, to.c_str()) == 0) return base::Ok();
    e = errno;
  }
  return base::Fail(base::sys_error(fmt::format("rename {} {}", from, to), e));
}

protocol::Outbound errorK(const std::string& reqId, std::string_view key, i18n::Args args) {
  return protocol::ErrorK(reqId, "", std::string(key), std::move(args));
}

protocol::Outbound errorText(const std::string& reqId, const std::string& text) {
  protocol::Outbound f;
  f.type = "error";
  f.reqId = reqId;
  f.message = text;
  return f;
}

}  // namespace files_internal

using namespace files_internal;

Files::Files(std::string browseRoot, FileHooks hooks, ArchiveLimits limits)
    : root_(std::move(browseRoot)), hooks_(std::move(hooks)), limits_(limits) {}

Files filesOf(const Manager& m, FileHooks hooks) { return Files(m.browseRoot, std::move(hooks)); }

std::string Files::home() const { return hooks_.home.empty() ? base::home_dir() : hooks_.home; }

// ---------------------------------------------------------------------------------------
// Path guards

namespace {

// The system's calls end a path at its first NUL: "victim\0.bak" would act on "victim".
bool holdsNul(std::string_view s) { return !base::c_safe(s); }
// A new entry's name: no NUL and no control characters either.
bool holdsControl(std::string_view s) { return !base::c_safe(s, true); }

}  // namespace

base::Result<std::string> Files::resolveWithinRoot(const std::string& path) const {
  if (holdsNul(path)) return base::Failf("path holds a NUL character");
  const std::string cleaned = base::clean_path(path);
  auto full = realPath(cleaned);
  if (full) {
    if (!base::path_within(*full, root_)) return base::Failf("path escapes browse root");
    return full;
  }
  if (!full.error().is(base::ErrNotExist)) return full;
  std::string cur = cleaned;
  std::string tail;
  for (;;) {
    std::string parent = base::dir_name(cur);
    if (parent == cur) return full;
    std::string last = base::base_name(cur);
    tail = tail.empty() ? last : last + "/" + tail;
    auto rp = realPath(parent);
    if (rp) {
      if (!base::path_within(*rp, root_)) return base::Failf("path escapes browse root");
      return base::path_join(*rp, tail);
    }
    if (!rp.error().is(base::ErrNotExist)) return rp;
    cur = parent;
  }
}

base::Result<std::string> Files::resolveWriteWithinRoot(const std::string& path) const {
  if (path.empty() || path.front() != '/') return base::Failf("path must be an absolute path");
  if (holdsNul(path)) return base::Failf("path holds a NUL character");
  const std::string cleaned = base::clean_path(path);
  std::string prefix = cleaned;
  for (;;) {
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) == 0 || prefix == "/") break;
    prefix = base::dir_name(prefix);
  }
  std::string resolved = ZVT_TRY(realPath(prefix));
  if (!base::path_within(resolved, root_)) return base::Failf("escapes root");
  std::string rest = cleaned.substr(prefix.size());
  std::string joined = base::clean_path(base::path_join(resolved, rest));
  if (!base::path_within(joined, root_)) return base::Failf("escapes root");
  return joined;
}

base::Result<std::string> Files::resolveEntryWithinRoot(const std::string& path) const {
  if (holdsNul(path)) return base::Failf("path holds a NUL character");
  const std::string cleaned = base::clean_path(path);
  const std::string parent = base::dir_name(cleaned);
  if (parent == cleaned) return resolveWithinRoot(cleaned);  // "/" or "."
  auto rp = resolveWithinRoot(parent);
  if (!rp) {
    // Only the root itself has its folder outside the root.
    auto full = resolveWithinRoot(cleaned);
    if (full && *full == root_) return full;
    return rp;
  }
  return base::path_join(*rp, base::base_name(cleaned));
}

std::string Files::resolveDirOrRoot(const std::string& path) const {
  auto r = resolveWithinRoot(path.empty() ? root_ : path);
  if (r && isDir(*r)) return *r;
  auto rr = resolveWithinRoot(root_);
  if (rr && isDir(*rr)) return *rr;
  return "";
}

base::Result<std::string> Files::validateDir(const std::string& dir) const {
  if (dir.empty() || dir.front() != '/') return base::Failf("directory must be an absolute path");
  auto r = resolveWithinRoot(dir);
  if (!r) return base::Failf("directory is outside the allowed range");
  if (!isDir(*r)) return base::Failf("directory does not exist or is not a folder");
  return r;
}

std::vector<std::string> Files::transcriptReadRoots() const {
  std::vector<std::string> out;
  const std::string h = home();
  if (!h.empty()) out.push_back(base::path_join(h, ".claude/projects"));
  if (hooks_.codexRoots) {
    for (const auto& c : hooks_.codexRoots()) out.push_back(base::path_join(c, "sessions"));
  }
  return out;
}

base::Result<std::string> Files::ResolveMediaRead(const std::string& path) const {
  if (holdsNul(path)) return base::Failf("path escapes allowed roots");
  if (auto r = resolveWithinRoot(path)) return r;
  if (hooks_.resolveInTransferDir) {
    if (auto r = hooks_.resolveInTransferDir(path)) return r;
  }
  if (hooks_.resolveInMemLib) {
    if (auto r = hooks_.resolveInMemLib(path)) return r;
  }
  std::string resolved = ZVT_TRY(realPath(base::clean_path(path)));
  for (const auto& root : transcriptReadRoots()) {
    auto rr = realPath(root);
    if (!rr) continue;
    if (base::path_within(resolved, *rr)) return resolved;
  }
  return base::Failf("path escapes allowed roots");
}

base::Result<std::string> Files::ResolveWrite(const std::string& path) const {
  auto first = resolveWriteWithinRoot(path);
  if (first) return first;
  if (hooks_.resolveInTransferDir) {
    if (auto r = hooks_.resolveInTransferDir(path)) return r;
  }
  if (hooks_.resolveInMemLib) {
    if (auto r = hooks_.resolveInMemLib(path)) return r;
  }
  return first;
}

// ---------------------------------------------------------------------------------------
// Predicates

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string uniquePath(const std::string& path, int tries) {
  struct stat st {};
  auto taken = [&](const std::string& p) { return !(::lstat(p.c_str(), &st) != 0 && errno == ENOENT); };
  if (!taken(path)) return path;
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  std::string stem = path, ext;
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    stem = path.substr(0, dot);
    ext = path.substr(dot);
  }
  for (int n = 1; n <= tries; ++n) {
    std::string p = fmt::format("{}-{}{}", stem, n, ext);
    if (!taken(p)) return p;
  }
  return "";
}

bool isMacOSPackage(std::string_view name) {
  static constexpr std::string_view kEnds[] = {".photoslibrary", ".photolibrary", ".migratedphotolibrary",
                                               ".aplibrary",     ".musiclibrary", ".tvlibrary",
                                               ".imovielibrary", ".theater",      ".fcpbundle",
                                               ".logicx"};
  std::string lower = base::ascii_lower(name);
  for (auto e : kEnds) {
    if (lower.size() >= e.size() && std::string_view(lower).substr(lower.size() - e.size()) == e) return true;
  }
  return false;
}

bool isMacOSProtectedDir(const std::string& path, const std::string& home) {
  if (home.empty()) return false;
  static constexpr std::string_view kNames[] = {"Desktop", "Documents", "Downloads", "Pictures",
                                                "Movies",  "Music",     "Library"};
  for (auto n : kNames) {
    if (path == base::path_join(home, n)) return true;
  }
  return false;
}

bool neverListed(std::string_view name) {
  static constexpr std::string_view kNames[] = {".git", "dist", ".next", "build", ".DS_Store", "node_modules"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// ---------------------------------------------------------------------------------------
// Folder operations

namespace {

// canGoUp and parent of a listed folder.
std::pair<bool, std::string> upOf(const std::string& folder, const std::string& root) {
  if (folder == root) return {false, folder};
  std::string parent = base::dir_name(folder);
  if (base::path_within(parent, root)) return {true, parent};
  return {false, folder};
}

}  // namespace

void Files::ListDir(const Reply& reply, const std::string& reqId, const std::string& path) const {
  const std::string folder = resolveDirOrRoot(path);
  if (folder.empty()) return reply(errorK(reqId, "目录无法访问"));
  auto items = readDir(folder);
  if (!items) return reply(errorText(reqId, items.error().message()));
  const std::string h = home();
  std::vector<protocol::DirEntry> entries;
  for (const auto& it : *items) {
    if (!S_ISDIR(it.mode) || neverListed(it.name) || isMacOSPackage(it.name)) continue;
    std::string joined = base::path_join(folder, it.name);
    if (!resolveWithinRoot(joined)) continue;
    protocol::DirEntry e;
    e.name = it.name;
    e.path = joined;
    if (!isMacOSProtectedDir(joined, h)) {
      e.hasGit = isDir(joined + "/.git");
      e.hasClaude = isDir(joined + "/.claude");
    }
    entries.push_back(std::move(e));
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return base::ascii_lower(a.name) < base::ascii_lower(b.name);
  });
  protocol::Outbound f;
  f.type = "dirList";
  f.reqId = reqId;
  f.path = folder;
  std::tie(f.canGoUp, f.parent) = upOf(folder, root_);
  f.entries = std::move(entries);
  reply(f);
}

void Files::ListFiles(const Reply& reply, const std::string& reqId, const std::string& path) const {
  auto r = resolveWithinRoot(path.empty() ? root_ : path);
  if (!r) return reply(errorK(reqId, kOutside));
  if (!isDir(*r)) return reply(errorK(reqId, "目录无法访问"));
  auto items = readDir(*r);
  if (!items) return reply(errorText(reqId, items.error().message()));
  std::vector<protocol::FileEntry> files;
  for (const auto& it : *items) {
    const bool dir = S_ISDIR(it.mode);
    if (neverListed(it.name) || (dir && isMacOSPackage(it.name))) continue;
    protocol::FileEntry e;
    e.name = it.name;
    e.path = base::path_join(*r, it.name);
    e.isDir = dir;
    if (it.statOk) {
      if (!dir) e.size = it.size;
      e.mod = it.mtime;
    }
    files.push_back(std::move(e));
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    if (a.isDir != b.isDir) return a.isDir;
    return base::ascii_lower(a.name) < base::ascii_lower(b.name);
  });
  protocol::Outbound f;
  f.type = "fileList";
  f.reqId = reqId;
  f.path = *r;
  std::tie(f.canGoUp, f.parent) = upOf(*r, root_);
  f.files = std::move(files);
  reply(f);
}

void Files::MakeDir(const Reply& reply, const std::string& reqId, const std::string& path,
                    const std::string& name) const {
  const std::string n(base::trim_space(name));
  if (n.empty() || n.find_first_of("/\\") != std::string::npos || n.front() == '.' || holdsControl(n)) {
    return reply(errorK(reqId, "文件夹名不合法"));
  }
  auto parent = resolveWithinRoot(path.empty() ? root_ : path);
  if (!parent) return reply(errorK(reqId, kOutside));
  auto fd = base::open_dir_nofollow(*parent);
  if (!fd) return reply(errorK(reqId, "创建失败:%s", {fd.error().message()}));
  if (::mkdirat(fd->get(), n.c_str(), 0755) != 0 && errno != EEXIST) {
    auto e = base::sys_error(fmt::format("mkdir {}", base::path_join(*parent, n)), errno);
    return reply(errorK(reqId, "创建失败:%s", {e.message()}));
  }
  ListDir(reply, reqId, base::path_join(*parent, n));
}

void Files::DeletePath(const Reply& reply, const std::string& reqId, const std::string& path) const {
  auto entry = resolveEntryWithinRoot(path);
  if (!entry) return reply(errorK(reqId, kOutside));
  if (*entry == root_) return reply(errorK(reqId, "不能删除根目录"));
  const std::string parent = base::dir_name(*entry);
  auto fd = base::open_dir_nofollow(parent);
  if (!fd) {
    if (!fd.error().is(base::ErrNotExist)) return reply(errorK(reqId, "删除失败:%s", {fd.error().message()}));
  } else if (auto st = base::remove_tree_at(fd->get(), base::base_name(*entry), *entry); !st) {
    return reply(errorK(reqId, "删除失败:%s", {st.error().message()}));
  }
  ListDir(reply, reqId, parent);
}

void Files::MovePath(const Reply& reply, const std::string& reqId, const std::string& path,
                     const std::string& dir) const {
  auto src = resolveEntryWithinRoot(path);
  if (!src) return reply(errorK(reqId, "源路径不合法"));
  auto target = resolveWithinRoot(dir);
  if (!target) return reply(errorK(reqId, "目标路径不合法"));
  if (!isDir(*target)) return reply(errorK(reqId, "目标不是文件夹"));
  if (*src == root_) return reply(errorK(reqId, "不能移动根目录"));
  const std::string name = base::base_name(*src);
  const std::string dest = base::path_join(*target, name);
  if (dest == *src) return;
  auto to = base::open_dir_nofollow(*target);
  if (!to) return reply(errorK(reqId, "移动失败:%s", {to.error().message()}));
  if (existsNoFollow(to->get(), name)) return reply(errorK(reqId, "同名文件已存在"));
  auto from = base::open_dir_nofollow(base::dir_name(*src));
  if (!from) return reply(errorK(reqId, "移动失败:%s", {from.error().message()}));
  if (auto st = renameNoReplace(from->get(), name, to->get(), name); !st) {
    if (st.error().is(base::ErrExist)) return reply(errorK(reqId, "同名文件已存在"));
    return reply(errorK(reqId, "移动失败:%s", {st.error().message()}));
  }
}

void Files::RenamePath(const Reply& reply, const std::string& reqId, const std::string& path,
                       const std::string& newName) const {
  auto src = resolveEntryWithinRoot(path);
  if (!src) return reply(errorK(reqId, "路径不合法"));
  if (*src == root_) return reply(errorK(reqId, "不能重命名根目录"));
  const std::string n(base::trim_space(newName));
  if (n.empty() || n == "." || n == ".." || n.find_first_of("/\\") != std::string::npos || holdsControl(n) ||
      n.size() > 255) {
    return reply(errorK(reqId, "新名字不合法"));
  }
  const std::string parent = base::dir_name(*src);
  const std::string dest = base::path_join(parent, n);
  if (dest == *src) return;
  auto fd = base::open_dir_nofollow(parent);
  if (!fd) return reply(errorK(reqId, "重命名失败:%s", {fd.error().message()}));
  if (existsNoFollow(fd->get(), n)) return reply(errorK(reqId, "同名文件已存在"));
  if (auto st = renameNoReplace(fd->get(), base::base_name(*src), fd->get(), n); !st) {
    if (st.error().is(base::ErrExist)) return reply(errorK(reqId, "同名文件已存在"));
    return reply(errorK(reqId, "重命名失败:%s", {st.error().message()}));
  }
}

}  // namespace zvt::window
