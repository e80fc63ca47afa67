#include "base/safe_path.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/file.hpp"
#include "base/strings.hpp"

namespace zvt::base {

std::string clean_path(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    i = j + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(c);
      }
      continue;
    }
    parts.push_back(c);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

bool path_within(std::string_view p, std::string_view root) {
  if (root == "/") return !p.empty() && p.front() == '/';
  if (p == root) return true;
  return p.size() > root.size() && p.substr(0, root.size()) == root && p[root.size()] == '/';
}

std::string nearest_real_path(const std::string& p) {
  if (!c_safe(p)) return "";
  std::string cur = p, tail;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(cur.c_str(), buf) != nullptr) {
      std::string r = buf;
      return tail.empty() ? r : clean_path(r + "/" + tail);
    }
    if (cur == "/" || cur.empty()) return {};
    std::string name = base_name(cur);
    tail = tail.empty() ? name : name + "/" + tail;
    cur = dir_name(cur);
  }
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Error sys_error(std::string_view what, int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  Error e(fmt::format("{}: {}", what, text));
  if (err == ENOENT) return e.with_id(ErrNotExist);
  if (err == EEXIST) return e.with_id(ErrExist);
  return e;
}

namespace {

std::vector<std::string_view> components(std::string_view rel) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view c = rel.substr(i, j - i);
    i = j + 1;
    if (c.empty() || c == ".") continue;
    out.push_back(c);
  }
  return out;
}

Result<Fd> startOf(int dirfd, std::string_view rel) {
  const bool abs = !rel.empty() && rel.front() == '/';
  int fd = -1;
  if (abs || dirfd < 0) {
    fd = ::open(abs ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  } else {
    fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  }
  if (fd < 0) return Fail(sys_error(abs ? "open /" : "open .", errno));
  return Fd(fd);
}

Result<Fd> stepDir(const Fd& cur, std::string_view c, std::string_view whole) {
  if (c == "..") return Failf("open {}: path climbs out with ..", whole);
  if (!c_safe(c)) return Fail(sys_error(fmt::format("open {}", whole), EINVAL));
  std::string name(c);
  int fd = ::openat(cur.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(sys_error(fmt::format("open {}", whole), errno));
  return Fd(fd);
}

}  // namespace

Result<Fd> open_dir_nofollow(int dirfd, std::string_view rel) {
  Fd cur = ZVT_TRY(startOf(dirfd, rel));
  for (std::string_view c : components(rel)) cur = ZVT_TRY(stepDir(cur, c, rel));
  return cur;
}

Result<Fd> open_at_nofollow(int dirfd, std::string_view name, int flags, mode_t mode) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return Failf("open {}: not a single path component", name);
  }
  if (!c_safe(name)) return Fail(sys_error(fmt::format("open {}", name), EINVAL));
  std::string n(name);
  int fd = ::openat(dirfd, n.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(sys_error(fmt::format("open {}", name), errno));
  return Fd(fd);
}

Result<Fd> open_nofollow(std::string_view abs, int flags, mode_t mode) {
  std::string c = clean_path(abs);
  if (c.empty() || c.front() != '/') return Failf("open {}: not an absolute path", abs);
  if (c == "/") return open_dir_nofollow(c);
  size_t slash = c.rfind('/');
  std::string_view dir = std::string_view(c).substr(0, slash == 0 ? 1 : slash);
  Fd d = ZVT_TRY(open_dir_nofollow(dir));
  return open_at_nofollow(d.get(), std::string_view(c).substr(slash + 1), flags, mode);
}

Result<Fd> make_dirs_nofollow(int dirfd, std::string_view rel, mode_t mode) {
  Fd cur = ZVT_TRY(startOf(dirfd, rel));
  for (std::string_view c : components(rel)) {
    if (c == "..") return Failf("mkdir {}: path climbs out with ..", rel);
    if (!c_safe(c)) return Fail(sys_error(fmt::format("mkdir {}", rel), EINVAL));
    std::string name(c);
    if (::mkdirat(cur.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(sys_error(fmt::format("mkdir {}", rel), errno));
    }
    cur = ZVT_TRY(stepDir(cur, c, rel));
  }
  return cur;
}

Status remove_tree_at(int dirfd, const std::string& name, const std::string& shown) {
  // A NUL would remove the entry named before it.
  if (!c_safe(name)) return Fail(sys_error("remove " + shown, EINVAL));
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(sys_error("lstat " + shown, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    auto sub = open_at_nofollow(dirfd, name, O_RDONLY | O_DIRECTORY);
    if (!sub) {
      if (sub.error().is(ErrNotExist)) return Ok();
      return Fail(sub.error());
    }
    int fd2 = ::fcntl(sub->get(), F_DUPFD_CLOEXEC, 0);
    if (fd2 < 0) return Fail(sys_error("open " + shown, errno));
    DIR* dir = ::fdopendir(fd2);
    if (dir == nullptr) {
      int e = errno;
      ::close(fd2);
      return Fail(sys_error("open " + shown, e));
    }
    std::vector<std::string> names;
    while (dirent* ent = ::readdir(dir)) {
      std::string_view n = ent->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(dir);
    for (const auto& n : names) ZVT_TRYV(remove_tree_at(sub->get(), n, shown + "/" + n));
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return Fail(sys_error("remove " + shown, errno));
    }
    return Ok();
  }
  if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) return Fail(sys_error("remove " + shown, errno));
  return Ok();
}

}  // namespace zvt::base
