/*
 * Moves bytes from a pipe to a log file in a blocking loop, keeping its own count of the log's
 * length so that it can rename a full log between two chunks and start another.
 */
#include "vmhelper/console.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>
#include <vector>

namespace zvt::vmhelper {

int console_open(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

void console_copy(int pipe_read, int first, const std::string& path, int64_t max) {
  int64_t size = first >= 0 ? ::lseek(first, 0, SEEK_END) : 0;
  // lseek fails on something that cannot seek, such as a pipe; the count then starts at 0.
  if (size < 0) size = 0;
  int fd = first;
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t n = ::read(pipe_read, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // With 4194204 bytes logged and a max of 4194304, a chunk of 200 rotates first; one of 100
    // lands exactly on max and does not.
    if (fd >= 0 && size + n > max) {
      ::close(fd);
      fd = -1;
      (void)std::rename(path.c_str(), (path + ".1").c_str());
      size = 0;
    }
    if (fd < 0) {
      fd = console_open(path);
      // Without a log this chunk is dropped; the next one tries again.
      if (fd < 0) continue;
    }
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(fd, buf.data() + off, size_t(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      off += w;
    }
    size += n;
  }
}

void start_console_copier(int pipe_read, int first, std::string path) {
  std::thread([pipe_read, first, path = std::move(path)] { console_copy(pipe_read, first, path); }).detach();
}

}  // namespace zvt::vmhelper
