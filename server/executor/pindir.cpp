#include "server/executor/pindir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/file.hpp"

namespace zvt::executor {

namespace {
std::mutex g_mu;
std::string g_dir;  // guarded by g_mu
}  // namespace

void SetPinDir(const std::string& dir) {
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name.starts_with("zvt-")) ::unlink(base::path_join(dir, name).c_str());
    }
    ::closedir(d);
  }
  std::lock_guard lock(g_mu);
  g_dir = dir;
}

std::string PinDir() {
  std::string dir;
  {
    std::lock_guard lock(g_mu);
    dir = g_dir;
  }
  if (dir.empty() || !base::make_dirs(dir, 0700)) return {};
  return dir;
}

base::Result<std::string> WritePrivateTemp(std::string_view prefix, std::string_view suffix,
                                           std::string_view data) {
  std::string dir = PinDir();
  if (dir.empty()) {
    const char* t = std::getenv("TMPDIR");
    dir = (t != nullptr && *t != '\0') ? t : "/tmp";
  }
  std::string path = base::path_join(dir, std::string(prefix) + "XXXXXX" + std::string(suffix));
  int fd = ::mkostemps(path.data(), int(suffix.size()), O_CLOEXEC);  // creates the file 0600
  if (fd < 0) return base::Fail(base::ErrnoError("temporary file", errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return base::Fail(base::ErrnoError("temporary file", err));
    }
    off += size_t(n);
  }
  ::close(fd);
  return path;
}

}  // namespace zvt::executor
