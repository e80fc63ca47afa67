#include "base/lines.hpp"

#include "base/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace zvt::base {

bool for_each_line(const std::string& path, size_t max_line, const std::function<bool(std::string_view)>& fn) {
  auto placed = open_placed(path);
  if (!placed) return false;
  int fd = placed->fd.release();
  std::vector<char> buf(64 * 1024);
  std::string line;
  bool go = true;
  while (go) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t start = 0;
    for (size_t i = 0; go && i < static_cast<size_t>(n); ++i) {
      if (buf[i] != '\n') continue;
      line.append(buf.data() + start, i - start);
      start = i + 1;
      if (line.size() > max_line) {
        go = false;
        break;
      }
      go = fn(line);
      line.clear();
    }
    if (!go) break;
    line.append(buf.data() + start, static_cast<size_t>(n) - start);
    if (line.size() > max_line) go = false;
  }
  if (go && !line.empty()) fn(line);
  ::close(fd);
  return true;
}

}  // namespace zvt::base
