// Files: atomic replacement and whole-file reads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/safe_path.hpp"

namespace zvt::base {

// Writes data to a unique temporary file in path's folder, syncs it, renames it over path
// and syncs the folder. The file gets `mode`. On any failure the temporary file is removed
// and path is left as it was.
Status write_file_atomic(const std::string& path, std::string_view data, mode_t mode = 0600);
// The same without either sync: a killed process never leaves the file torn, but a machine
// that loses power soon after may come back without it (or with it empty). Only for a file
// whose loss costs nothing that is not made again or written synced later.
Status replace_file_unsynced(const std::string& path, std::string_view data, mode_t mode = 0600);
// The same with a temporary name of the caller's pattern in path's folder, whose last
// "XXXXXX" is replaced by random characters (".shares-XXXXXX.tmp").
Status write_file_atomic_as(const std::string& path, std::string_view pattern, std::string_view data,
                            mode_t mode = 0600);
// The same through the fixed temporary file `tmp` (in path's folder): a stale one is removed
// first and the new one is created exclusively, so a link planted there is never followed.
Status write_file_via(const std::string& path, const std::string& tmp, std::string_view data, mode_t mode = 0600);

// Writes all of data to fd, going on after interrupted and partial writes; any other failure
// (EAGAIN included) ends it. 0, or the errno of the failed write (EIO for one that took nothing).
int write_all_errno(int fd, std::string_view data);
// For an append to a line file opened for reading too: true when the file holds bytes and
// the last is no line break (a write cut short), so the next line must begin with one.
bool last_line_open(int fd);
// The same as a Status worded "write: <system text>".
Status write_all(int fd, std::string_view data);

// Whether a name is one of write_file_atomic's temporary files.
bool is_atomic_temp_name(std::string_view name);
// Removes the temporary files of write_file_atomic that an ended process left in `dir`
// (regular files of this user only, not in sub-folders); the number removed. Only for a
// folder no other process is writing into.
int remove_atomic_temps(const std::string& dir);

// The whole file; a missing file is an error carrying ErrNotExist.
Result<std::string> read_file(const std::string& path);

// A path that an agent, the user or a cloned repository can place may be a fifo, a device, a
// link or a huge file. Every read of such a path goes through these: the path is opened
// without blocking and without taking a terminal, only a regular file (checked on the opened
// descriptor) is read, and never more than a stated bound.
enum class Links { Follow, Refuse };  // Refuse: a link as the last component is not opened
inline constexpr ErrorId ErrNotRegular{"not a regular file"};
inline constexpr ErrorId ErrTooLarge{"file too large"};
struct PlacedFile {
  Fd fd;              // blocking again, at offset 0
  uint64_t size = 0;  // at opening
};
// Errors: "open <path>: <system text>" (ErrNotExist when missing), "<path>: not a regular
// file" (ErrNotRegular).
Result<PlacedFile> open_placed(const std::string& path, Links links = Links::Follow);
// The whole file; one longer than `max` bytes is "<path>: larger than <max> bytes"
// (ErrTooLarge), even when it grew after opening.
Result<std::string> read_placed(const std::string& path, size_t max, Links links = Links::Follow);
// At most the first `max` bytes; `cut` says the file went on.
struct PlacedHead {
  std::string data;
  bool cut = false;
};
Result<PlacedHead> read_placed_head(const std::string& path, size_t max, Links links = Links::Follow);
// The same reads from an opened descriptor (a file opened below a confined folder).
Result<std::string> read_placed_fd(int fd, const std::string& shown, size_t max);

// The same opening as a stdio stream for readers that seek and read lines themselves (their
// own bound); nullptr with errno set (EINVAL for one that is not a regular file).
std::FILE* fopen_placed(const std::string& path, Links links = Links::Follow);
// The bound of a settings or state file of ours read whole.
inline constexpr size_t kStateFileMax = size_t{16} << 20;

// Reads a regular file's last `tail` bytes line by line: `line` gets each line without its
// "\n", empty ones left out, the last even without a "\n". A longer file is read from one byte
// before its tail and the line that byte lies in is dropped, so a line that begins exactly
// where the tail does is read whole. A fifo, device or folder is neither read nor waited on.
struct TailRead {
  bool read = false;  // a regular file was read
  bool cut = false;   // its start was left out
};
TailRead read_tail_lines(const std::string& path, uint64_t tail, const std::function<void(std::string_view)>& line,
                         size_t buffer = size_t{1} << 20);

// mkdir -p with `mode` for the folders it creates.
Status make_dirs(const std::string& path, mode_t mode = 0700);

std::string dir_name(std::string_view path);
std::string base_name(std::string_view path);
std::string path_join(std::string_view a, std::string_view b);
// The user's home folder ($HOME, else the password database); empty when unknown.
std::string home_dir();

}  // namespace zvt::base
