/*
 * Opens the server log, finds its last telling line and writes the banner and version texts.
 * openLog moves an oversized file away before it opens, so the descriptor belongs to the new file.
 * lastLogLine knows a banner by the rule startBanner begins it with, so the two must change
 * together.
 */
#include "app/core/serverlog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "zvt/version.hpp"
#include "zvt/version_stamp.hpp"

namespace orvane {

namespace base = zvt::base;

base::Result<base::Fd> openLog(const std::string& path) {
  struct stat st{};
  // Exactly 20971520 bytes still stays; one more rotates. A failed stat, as on a first start,
  // skips the rotation.
  if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kLogRotateSize) {
    const std::string old = path + ".1";
    ::unlink(old.c_str());
    ::rename(path.c_str(), old.c_str());
  }
  // Without blocking, so a fifo in its place cannot hang the launch; only a regular file is
  // the log.
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd.valid()) return base::Fail(base::ErrnoError("open " + path, errno));
  struct stat opened{};
  // Asks the descriptor, not the path, so the answer is about the very file that was opened.
  if (::fstat(fd.get(), &opened) != 0) return base::Fail(base::ErrnoError("stat " + path, errno));
  if (!S_ISREG(opened.st_mode)) return base::Fail(base::ErrnoError("open " + path, EINVAL));
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::optional<std::string> lastLogLine(const std::string& path) {
  std::vector<std::string> lines;
  (void)base::read_tail_lines(path, 8192, [&](std::string_view line) { lines.emplace_back(line); });
  // A failed read is ignored above and leaves no lines, so a missing log ends in nullopt too.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view l = *it;
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r')) l.remove_suffix(1);
    if (l.empty() || l.starts_with("────")) continue;
    std::string valid = base::to_valid_utf8(l);
    // The cut counts characters: 300 of three bytes each come back as 720 bytes.
    return std::string(base::truncate_runes(valid, 240));
  }
  return std::nullopt;
}

std::string bannerTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
  return buf;
}

std::string startBanner(bool chinese, std::chrono::system_clock::time_point now) {
  return "\n──── Orvane " + appVersion() + " · " + (chinese ? "启动服务" : "starting the service") + " · " +
         bannerTime(now) + " ────\n";
}

std::string appVersion() {
  const std::string label = zvt::cli::kBuildLabel;
  const std::string rev = zvt::cli::kBuildRevision;
  // A label or a revision alone is enough for a version.
  if (label.empty() && rev.empty()) return "?";
  return zvt::cli::Version();
}

std::string appBuild() {
  const std::string rev = zvt::cli::kBuildRevision;
  if (rev.empty()) return "?";
  // substr stops at the end, so a shorter revision comes back whole.
  return rev.substr(0, 12);
}

}  // namespace orvane
