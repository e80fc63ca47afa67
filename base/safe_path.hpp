// Paths cleaned lexically, and descriptors opened one component at a time without ever
// following a symbolic link, so that a folder swapped for a link between a check and the
// use cannot lead anywhere else.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zvt::base {

// Lexical clean: collapses "//", "." and ".." and drops a trailing "/". "" becomes ".";
// ".." at the start of a relative path stays, at the start of an absolute one is dropped.
std::string clean_path(std::string_view p);

// P equals root or lies below it ("/" contains every absolute path).
bool path_within(std::string_view p, std::string_view root);

// The real path of `p`, or of its nearest existing ancestor with the rest joined on and
// cleaned, so a path not made yet still resolves through the links above it; empty when
// nothing on the way resolves.
std::string nearest_real_path(const std::string& p);

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

// The folder at `rel` below the open folder `dirfd` ("" or "." is the folder itself; an
// absolute `rel` walks from "/" whatever `dirfd` is). Every component is opened with
// O_NOFOLLOW, so a symbolic link anywhere on the way fails (ELOOP or ENOTDIR); ".." is
// refused. The error carries errno's text.
Result<Fd> open_dir_nofollow(int dirfd, std::string_view rel);
inline Result<Fd> open_dir_nofollow(std::string_view abs) { return open_dir_nofollow(-1, abs); }

// Opens the entry `name` (one component) of `dirfd` with O_NOFOLLOW added to `flags`.
Result<Fd> open_at_nofollow(int dirfd, std::string_view name, int flags, mode_t mode = 0);

// The entry at the absolute path `abs`: its folder is walked as above, then the last
// component is opened with `flags` | O_NOFOLLOW.
Result<Fd> open_nofollow(std::string_view abs, int flags, mode_t mode = 0);

// mkdir -p of `rel` below `dirfd`, never through a symbolic link; returns the last folder.
Result<Fd> make_dirs_nofollow(int dirfd, std::string_view rel, mode_t mode);

// Removes the entry `name` of `dirfd` and everything below it without following any link
// (a link is removed itself, never its target); a missing entry counts as removed. `shown`
// names the entry in errors.
Status remove_tree_at(int dirfd, const std::string& name, const std::string& shown);

// The entry exists already (EEXIST).
inline constexpr ErrorId ErrExist{"file already exists"};

// errno of a failed call as an error: "<what>: <system text>", carrying ErrNotExist for
// ENOENT and ErrExist for EEXIST.
Error sys_error(std::string_view what, int err);

}  // namespace zvt::base
