// The keep folder: part files, the manifest and the done markers. Every name is opened
// below a descriptor of the folder, never through a link, so a folder or file swapped for
// a link cannot send the hook's writes or deletions anywhere else.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <boost/json.hpp>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/safe_path.hpp"
#include "server/window/memory/compactkeep.hpp"

namespace zvt::window {

namespace json = boost::json;

namespace {

constexpr std::string_view kManifest = "manifest.json";
constexpr std::string_view kManifestTmp = ".manifest.tmp";
constexpr int64_t kManifestAheadMs = 60'000, kManifestAgeMs = 1'800'000;
constexpr size_t kManifestMax = 4096;

base::Error errnoError(std::string_view what) { return base::Error(std::string(what) + ": " + std::strerror(errno)); }

// Only a folder inside "compactkeep" is ever a keep folder.
bool keepFolderName(const std::string& dir) {
  return !dir.empty() && base::base_name(base::dir_name(dir)) == "compactkeep" && base::base_name(dir) != "." &&
         base::base_name(dir) != ".." && !base::base_name(dir).empty();
}

base::Result<base::Fd> openKeepDir(const std::string& dir) {
  if (!keepFolderName(dir)) return std::unexpected(base::Error("keep: not a keep folder: " + dir));
  base::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(errnoError("keep: open folder"));
  return fd;
}

// A decimal number of one or more digits, nothing else.
bool digitsOnly(std::string_view s) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The names this step writes: the manifest, its temporary file, part-N.txt and done-N.
bool ownName(std::string_view n) {
  if (n == kManifest || n == kManifestTmp) return true;
  if (n.starts_with("part-") && n.ends_with(".txt")) return digitsOnly(n.substr(5, n.size() - 9));
  if (n.starts_with("done-")) return digitsOnly(n.substr(5));
  return false;
}

base::Result<void> writeAt(int dfd, const std::string& name, std::string_view data) {
  base::Fd f(::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!f.valid()) return std::unexpected(errnoError("keep: create " + name));
  while (!data.empty()) {
    ssize_t n = ::write(f.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(errnoError("keep: write " + name));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::optional<std::string> readAt(int dfd, const std::string& name, size_t max) {
  base::Fd f(::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st{};
  if (!f.valid() || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max) return std::nullopt;
  }
  return out;
}

std::string partName(int64_t n) { return "part-" + std::to_string(n) + ".txt"; }
std::string doneName(int64_t n) { return "done-" + std::to_string(n); }

int64_t unixMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string keepPartPath(const std::string& dir, int64_t n) { return base::path_join(dir, partName(n)); }
std::string keepDonePath(const std::string& dir, int64_t n) { return base::path_join(dir, doneName(n)); }

base::Result<void> WriteCompactKeep(const std::string& dir, const std::string& sessionId,
                                    const std::vector<std::string>& parts, std::chrono::system_clock::time_point now) {
  if (!keepFolderName(dir)) return std::unexpected(base::Error("keep: not a keep folder: " + dir));
  std::error_code ec;
  std::filesystem::create_directories(base::dir_name(base::dir_name(dir)), ec);
  (void)::mkdir(base::dir_name(dir).c_str(), 0700);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errnoError("keep: make folder"));
  base::Fd fd = ZVT_TRY(openKeepDir(dir));
  (void)::fchmod(fd.get(), 0700);

  // The old manifest goes first, so no reader pairs it with the new parts.
  (void)::unlinkat(fd.get(), std::string(kManifest).c_str(), 0);
  if (DIR* d = ::fdopendir(::dup(fd.get()))) {
    std::vector<std::string> names;
    while (auto* e = ::readdir(d))
      if (ownName(e->d_name)) names.emplace_back(e->d_name);
    ::closedir(d);
    for (auto& n : names) (void)::unlinkat(fd.get(), n.c_str(), 0);
  }

  for (size_t i = 0; i < parts.size(); ++i) ZVT_TRYV(writeAt(fd.get(), partName(int64_t(i) + 1), parts[i]));

  std::string manifest;
  base::JsonWriter w(manifest);
  w.begin_object();
  w.field("v", 1);
  if (!sessionId.empty()) w.field("sessionId", sessionId);
  w.field("createdMs", unixMs(now));
  w.field("parts", static_cast<int64_t>(parts.size()));
  w.end_object();
  ZVT_TRYV(writeAt(fd.get(), std::string(kManifestTmp), manifest));
  if (::renameat(fd.get(), std::string(kManifestTmp).c_str(), fd.get(), std::string(kManifest).c_str()) != 0)
    return std::unexpected(errnoError("keep: rename manifest"));
  return {};
}

KeepPart ReadCompactKeepPart(const std::string& dir, int64_t n, std::chrono::system_clock::time_point now) {
  KeepPart out;
  auto fd = openKeepDir(dir);
  if (!fd) return out;
  auto text = readAt(fd->get(), std::string(kManifest), kManifestMax);
  if (!text) return out;
  json::error_code ec;
  json::value v = json::parse(*text, ec);
  if (ec || !v.is_object()) return out;
  const auto& o = v.get_object();
  auto* created = o.if_contains("createdMs");
  auto* parts = o.if_contains("parts");
  if (created == nullptr || !created->is_int64() || parts == nullptr || !parts->is_int64()) return out;
  out.parts = parts->get_int64();
  int64_t age = unixMs(now) - created->get_int64();
  if (age < -kManifestAheadMs || age > kManifestAgeMs || n < 1 || n > out.parts) return out;
  auto part = readAt(fd->get(), partName(n), size_t{64} << 20);
  if (!part) return out;
  out.text = std::move(*part);
  out.found = true;
  return out;
}

void MarkCompactKeepPartDone(const std::string& dir, int64_t n) {
  auto fd = openKeepDir(dir);
  if (!fd) return;
  base::Fd f(::openat(fd->get(), doneName(n).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
}

bool CompactKeepPartDone(const std::string& dir, int64_t n) {
  auto fd = openKeepDir(dir);
  if (!fd) return false;
  struct stat st{};
  return ::fstatat(fd->get(), doneName(n).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace zvt::window
