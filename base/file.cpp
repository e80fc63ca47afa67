/*
 * Replaces whole files through a temporary one, reads files within a size limit, and holds the
 * small path helpers both need. Each replacing write checks its data against a limit, creates a
 * temporary file and hands the open descriptor to finish_replace, which owns it from then on and
 * renames the result into place. The limited reads and fopen_placed go through open_placed, which
 * turns away what is not a regular file; read_bounded then fetches one byte past the limit to
 * notice an excess. The functions share no state between calls.
 */
#include "base/file.hpp"
#include "base/statefile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/strings.hpp"

namespace zvt::base {

// Purely textual, and a trailing slash counts as the separator: "a/b" gives "a", "/a" gives "/",
// "a" gives ".", but "a/b/" gives "a/b".
std::string dir_name(std::string_view path) {
  size_t p = path.rfind('/');
  if (p == std::string_view::npos) return ".";
  if (p == 0) return "/";
  return std::string(path.substr(0, p));
}

// Trailing slashes are dropped first, so "a/b//" gives "b"; "/" stays "/" and an empty path stays
// empty.
std::string base_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t p = path.rfind('/');
  if (p == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(p + 1));
}

// An absolute second part does not replace the first: "/a" and "/b" give "/a/b". When either part
// is empty the other comes back unchanged.
std::string path_join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out.append(b);
  return out;
}

// An empty HOME counts as unset and falls back to the user database. The result is empty when
// neither source has an answer, so callers must check for that.
std::string home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw{};
  struct passwd* res = nullptr;
  std::vector<char> buf(4096);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir) return res->pw_dir;
  return {};
}

// Tells whether text appended now would run on from an unfinished line. An empty file, a
// non-regular one or a failed call answers false. pread leaves the descriptor's offset where it
// was.
bool last_line_open(int fd) {
  struct stat st {};
  char last = '\n';
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 &&
         last != '\n';
}

// Returns 0 or an errno value. write may take only part of the data, so the loop goes on with the
// rest; after a failure, some of the data may already have been written.
int write_all_errno(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that takes nothing would be retried forever.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Status write_all(int fd, std::string_view data) {
  if (int e = write_all_errno(fd, data); e != 0) return Fail(ErrnoError("write", e));
  return Ok();
}

namespace {

// Fills the open temporary file, syncs it, renames it over path and syncs the folder; the
// temporary file is removed on any failure.
Status finish_replace(int fd, const std::string& tmp, const std::string& path, std::string_view data, mode_t mode,
                      bool sync = true) {
  // The error passed in is built from errno before this body runs, so the close and unlink here
  // cannot change what is reported.
  auto fail = [&](Error e) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  // Sets the exact mode: mkostemp creates its file for the owner only, and a mode given to open is
  // narrowed by the umask.
  if (::fchmod(fd, mode) != 0) return fail(ErrnoError("chmod " + tmp, errno));
  if (auto st = write_all(fd, data); !st) return fail(st.error().wrap(tmp));
  // The data must reach the disk before the rename does; otherwise a crash could leave the final
  // name on an empty or partial file.
  if (sync && ::fsync(fd) != 0) return fail(ErrnoError("fsync " + tmp, errno));
  // The fail helper is not used from here on, because the descriptor must not be closed a second
  // time, even when close reports an error.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(ErrnoError("close " + tmp, e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(ErrnoError("rename " + path, e));
  }
  if (!sync) return Ok();
  const std::string dir = dir_name(path);
  // The rename is an entry in the folder, so it survives a crash only once the folder is synced
  // too. An error from here on is returned although path already has the new content.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Fail(ErrnoError("open " + dir, errno));
  int rc = ::fsync(dfd);
  int e = errno;
  ::close(dfd);
  if (rc != 0) return Fail(ErrnoError("fsync " + dir, e));
  return Ok();
}

}  // namespace

namespace {

// The limit is inclusive: data of exactly max bytes passes. Callers check this before they create
// a temporary file, so a refusal leaves nothing behind.
Status over_bound(const std::string& path, std::string_view data, size_t max) {
  if (data.size() <= max) return {};
  return Fail(ErrTooLarge, fmt::format("{}: larger than {} bytes", path, max));
}

}  // namespace

Status write_file_atomic(const std::string& path, std::string_view data, mode_t mode) {
  return write_file_atomic(path, data, mode, kStateFileMax);
}

Status write_file_atomic_as(const std::string& path, std::string_view suffix_pattern, std::string_view data,
                            mode_t mode) {
  return write_file_atomic_as(path, suffix_pattern, data, mode, kStateFileMax);
}

Status write_file_via(const std::string& path, const std::string& tmp, std::string_view data, mode_t mode) {
  return write_file_via(path, tmp, data, mode, kStateFileMax);
}

Status write_file_atomic(const std::string& path, std::string_view data, mode_t mode, size_t max) {
  if (!c_safe(path)) return Fail(ErrnoError("write " + path, EINVAL));
  ZVT_TRYV(over_bound(path, data, max));
  // The temporary file sits in the target's own folder because rename cannot cross file systems.
  // For "/d/x" the template is "/d/.x.tmp-XXXXXX", the shape is_atomic_temp_name recognises;
  // mkostemp fills it in place, so tmpl then holds the real name.
  std::string tmpl = path_join(dir_name(path), "." + base_name(path) + ".tmp-XXXXXX");
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("create temporary file for " + path, errno));
  return finish_replace(fd, tmpl, path, data, mode);
}

// Readers still see either the old file or the new one, but nothing waits for the disk, so a crash
// soon afterwards may lose the new content.
Status replace_file_unsynced(const std::string& path, std::string_view data, mode_t mode) {
  if (!c_safe(path)) return Fail(ErrnoError("write " + path, EINVAL));
  ZVT_TRYV(over_bound(path, data, kStateFileMax));
  std::string tmpl = path_join(dir_name(path), "." + base_name(path) + ".tmp-XXXXXX");
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("create temporary file for " + path, errno));
  return finish_replace(fd, tmpl, path, data, mode, /*sync=*/false);
}

Status write_file_atomic_as(const std::string& path, std::string_view suffix_pattern, std::string_view data,
                            mode_t mode, size_t max) {
  ZVT_TRYV(over_bound(path, data, max));
  std::string tmpl(suffix_pattern);
  // Looked for before the folder is joined on, so that a folder name containing XXXXXX cannot
  // satisfy the check.
  const size_t x = tmpl.find("XXXXXX");
  if (x == std::string::npos) return Failf("write {}: temporary name without XXXXXX", path);
  tmpl = path_join(dir_name(path), tmpl);
  // mkostemps wants the number of characters after the six it fills in: "in-XXXXXX.json" gives 5.
  // rfind finds the marker in the file name even if the folder's name contains one.
  const int suffix = static_cast<int>(tmpl.size() - tmpl.rfind("XXXXXX") - 6);
  int fd = ::mkostemps(tmpl.data(), suffix, O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("create temporary file for " + path, errno));
  return finish_replace(fd, tmpl, path, data, mode);
}

Status write_file_via(const std::string& path, const std::string& tmp, std::string_view data, mode_t mode,
                      size_t max) {
  ZVT_TRYV(over_bound(path, data, max));
  // A stale temporary file (or a link planted in its place) is removed, never followed.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Fail(ErrnoError("remove " + tmp, errno));
  // O_EXCL makes the open fail if something has taken the name again since the unlink.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(ErrnoError("create " + tmp, errno));
  return finish_replace(fd, tmp, path, data, mode);
}

bool is_atomic_temp_name(std::string_view name) {
  // "." + the file's name + ".tmp-" + the six characters mkostemp fills in.
  constexpr std::string_view kMark = ".tmp-";
  // The shortest match has 13 characters, such as ".a.tmp-Ab3dE9"; this length also keeps the two
  // substr offsets below in range.
  if (name.size() < 1 + 1 + kMark.size() + 6 || name[0] != '.') return false;
  const std::string_view tail = name.substr(name.size() - 6);
  if (name.substr(name.size() - 6 - kMark.size(), kMark.size()) != kMark) return false;
  for (char c : tail) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Call it while no replacement is under way in dir: age is not looked at, and a writer whose
// temporary file is removed fails at its rename. Returns the number removed, 0 when the folder
// cannot be opened.
int remove_atomic_temps(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  const uid_t me = ::geteuid();
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    if (!is_atomic_temp_name(e->d_name)) continue;
    struct stat st {};
    // Looks at the entry itself, so a symbolic link is not a regular file here and is left alone.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != me) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

// Reads to the end whatever the size, without asking for a regular file; read_placed is the
// variant with a limit.
Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(ErrnoError("read " + path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<PlacedFile> open_placed(const std::string& path, Links links) {
  // The system would open what lies before a NUL.
  if (!c_safe(path)) return Fail(ErrnoError("open " + path, EINVAL));
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang before its type could be
  // checked. The flag is cleared again once the file proves regular.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (links == Links::Refuse) flags |= O_NOFOLLOW;
  Fd fd(::open(path.c_str(), flags));
  if (!fd.valid()) return Fail(ErrnoError("open " + path, errno));
  struct stat st{};
  // The type is taken from the open descriptor, not the path, so the file checked is the one the
  // caller reads.
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(ErrNotRegular, path + ": not a regular file");
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return PlacedFile{std::move(fd), static_cast<uint64_t>(st.st_size)};
}

namespace {

// Reads up to max + 1 bytes so that a file longer than max is told apart from one of max.
Result<std::string> read_bounded(int fd, const std::string& shown, size_t max, uint64_t size_hint) {
  std::string out;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(size_hint, max)) + 1);
  // With max 10, files of 11 and of 25 bytes both yield 11 bytes, which callers take as too long.
  // At SIZE_MAX the addition would wrap to 0 and nothing would be read.
  const size_t want = max == SIZE_MAX ? max : max + 1;
  char buf[65536];
  while (out.size() < want) {
    const size_t n_want = std::min(sizeof buf, want - out.size());
    ssize_t n = ::read(fd, buf, n_want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read " + shown, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::string> read_placed(const std::string& path, size_t max, Links links) {
  auto f = ZVT_TRY(open_placed(path, links));
  if (f.size > max) return Fail(ErrTooLarge, fmt::format("{}: larger than {} bytes", path, max));
  return read_placed_fd(f.fd.get(), path, max);
}

// Reads from the descriptor's current offset and leaves it open for its owner; shown is used only
// in error messages.
Result<std::string> read_placed_fd(int fd, const std::string& shown, size_t max) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("stat " + shown, errno));
  if (!S_ISREG(st.st_mode)) return Fail(ErrNotRegular, shown + ": not a regular file");
  if (static_cast<uint64_t>(st.st_size) > max) {
    return Fail(ErrTooLarge, fmt::format("{}: larger than {} bytes", shown, max));
  }
  auto out = ZVT_TRY(read_bounded(fd, shown, max, static_cast<uint64_t>(st.st_size)));
  // The file may have grown since fstat, so what was really read is checked as well.
  if (out.size() > max) return Fail(ErrTooLarge, fmt::format("{}: larger than {} bytes", shown, max));
  return out;
}

Result<PlacedHead> read_placed_head(const std::string& path, size_t max, Links links) {
  auto f = ZVT_TRY(open_placed(path, links));
  auto data = ZVT_TRY(read_bounded(f.fd.get(), path, max, f.size));
  PlacedHead out;
  out.cut = data.size() > max;
  if (out.cut) data.resize(max);
  out.data = std::move(data);
  return out;
}

std::FILE* fopen_placed(const std::string& path, Links links) {
  auto f = open_placed(path, links);
  if (!f) {
    // Callers get only errno, so the error is mapped back to a number; whatever is neither
    // irregular nor absent becomes EIO.
    errno = f.error().is(ErrNotRegular) ? EINVAL : (f.error().is(ErrNotExist) ? ENOENT : EIO);
    return nullptr;
  }
  std::FILE* out = ::fdopen(f->fd.get(), "rb");
  // The stream now owns the descriptor and fclose closes it, so f must let go. If fdopen failed, f
  // keeps it.
  if (out != nullptr) f->fd.release();
  return out;
}

TailRead read_tail_lines(const std::string& path, uint64_t tail, const std::function<void(std::string_view)>& line,
                         size_t buffer) {
  TailRead out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return out;
  struct stat st{};
  const uint64_t size = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  bool skip = size > tail;
  // Starts one byte before the tail so that a line beginning exactly at the tail is kept. For
  // "ab\ncd\n" and a tail of 3, reading starts at the first newline: the empty piece before it is
  // skipped and "cd" is delivered. With a tail of 2 it starts at "cd", which is dropped.
  if (!S_ISREG(st.st_mode) || (skip && ::lseek(fd, static_cast<off_t>(size - tail - 1), SEEK_SET) < 0)) {
    ::close(fd);
    return out;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  out.read = true;
  out.cut = skip;
  std::string buf(buffer > 0 ? buffer : 1, '\0');
  std::string held;  // a line that runs past the end of the last read
  // Drops the first piece when the read began mid-file, and empty lines throughout. The view given
  // to line points into a reused buffer and holds only during the call.
  auto take = [&](std::string_view l) {
    if (skip) skip = false;
    else if (!l.empty()) line(l);
  };
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    // With a 4-byte buffer, "abcdef\n" arrives as "abcd", which is held, then "ef\n", which
    // completes it.
    for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
      if (held.empty()) {
        take(chunk.substr(0, nl));
      } else {
        held.append(chunk.substr(0, nl));
        take(held);
        held.clear();
      }
    }
    // The rest of a line being skipped is not kept, so a very long one costs no memory.
    if (!skip) held.append(chunk);
  }
  ::close(fd);
  // A last line without a newline is delivered too, unless it is the one still being skipped.
  if (!skip) take(held);
  return out;
}

Status make_dirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Ok();
  if (!c_safe(path)) return Fail(ErrnoError("mkdir " + path, EINVAL));
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Failf("mkdir {}: not a directory", path);
  }
  std::string parent = dir_name(path);
  // Recurses up to the nearest folder that exists, then creates downwards. The comparisons end the
  // climb at "/" and at a bare relative name.
  if (parent != path && parent != "." && parent != "/") ZVT_TRYV(make_dirs(parent, mode));
  // EEXIST is accepted because another process may have made the folder since the stat, and
  // because for "a/b/" the recursion has already made "a/b".
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Fail(ErrnoError("mkdir " + path, errno));
  return Ok();
}

}  // namespace zvt::base
