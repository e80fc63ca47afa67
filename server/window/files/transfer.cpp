// Reading and writing text files, chunked downloads and resumable chunked uploads.
//
// Every file is opened beneath its resolved folder without following a symbolic link, and
// reads open with O_NONBLOCK and refuse anything but a regular file, so a named pipe
// planted under the root cannot hold the session's reading task.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/safe_path.hpp"
#include "base/strings.hpp"
#include "server/uploads/uploads.hpp"
#include "server/window/files/files.hpp"
#include "server/window/files/files_internal.hpp"

namespace zvt::window {

using namespace files_internal;

namespace {

constexpr std::string_view kOutside = "这个位置在「浏览目录」允许的范围之外,无法读写。";
constexpr std::string_view kReadFailed = "读取失败:文件不存在或没有权限。";
constexpr std::string_view kCannotOpen = "无法打开这个文件(可能没有权限)。";
constexpr size_t kTextCap = 524288;     // 512 KiB of text
constexpr size_t kBinaryProbe = 8192;   // a zero byte in here makes a file binary
constexpr int64_t kChunk = 262144;      // download chunk
constexpr size_t kPutChunkMax = 263168;  // an upload chunk after decoding, with 1 KiB of slack
using uploads::kPartPrefix;


// Opens a regular file for reading beneath its resolved folder; pipes, devices and
// sockets are refused without waiting on them.
base::Result<base::Fd> openRegularForRead(const std::string& resolved) {
  base::Fd fd = ZVT_TRY(base::open_nofollow(resolved, O_RDONLY | O_NONBLOCK));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::sys_error("stat " + resolved, errno));
  if (!S_ISREG(st.st_mode)) return base::Failf("{} is not a regular file", resolved);
  return fd;
}

// Reads up to `n` bytes at `offset`; an error other than the end of the file fails.
base::Result<std::string> readAt(int fd, int64_t offset, size_t n) {
  std::string buf(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf.data() + got, n - got, offset + int64_t(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::sys_error("read", errno));
    }
    if (r == 0) break;
    got += size_t(r);
  }
  buf.resize(got);
  return buf;
}

// One lock per partial file, so that two uploads of one name into one folder take turns
// chunk by chunk instead of appending into each other.
class PartLocks {
 public:
  std::shared_ptr<std::mutex> lockFor(const std::string& path) {
    std::lock_guard l(mu_);
    for (auto it = locks_.begin(); it != locks_.end();) it = it->second.expired() ? locks_.erase(it) : std::next(it);
    auto& weak = locks_[path];
    auto strong = weak.lock();
    if (!strong) {
      strong = std::make_shared<std::mutex>();
      weak = strong;
    }
    return strong;
  }

  // Who began the upload of a partial file (a client id), so that a chunk of another
  // client's upload of the same name is refused rather than appended. Called under the
  // part's lock; an empty owner is not tracked.
  bool mayContinue(const std::string& path, const std::string& owner) {
    std::lock_guard l(mu_);
    auto it = owners_.find(path);
    if (owner.empty() || it == owners_.end()) return true;  // unknown after a restart: taken as the client's
    return it->second == owner;
  }
  void begin(const std::string& path, const std::string& owner) {
    std::lock_guard l(mu_);
    if (owner.empty()) owners_.erase(path);
    else owners_[path] = owner;
  }
  void end(const std::string& path) {
    std::lock_guard l(mu_);
    owners_.erase(path);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
  std::map<std::string, std::string> owners_;
};

PartLocks& partLocks() {
  static PartLocks locks;
  return locks;
}

protocol::Outbound putOk(const std::string& reqId, int64_t offset, bool eof, std::string path = {}) {
  protocol::Outbound f;
  f.type = "filePutOk";
  f.reqId = reqId;
  f.offset = offset;
  f.eof = eof;
  f.path = std::move(path);
  return f;
}

}  // namespace

std::string mimeByExt(std::string_view path) {
  std::string_view last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".png", "image/png"},        {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},      {".gif", "image/gif"},
      {".bmp", "image/bmp"},        {".svg", "image/svg+xml"},
      {".heic", "image/heic"},      {".webp", "image/webp"},
      {".mp4", "video/mp4"},        {".m4v", "video/mp4"},
      {".mov", "video/quicktime"},  {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},       {".m4a", "audio/mp4"},
      {".wav", "audio/wav"},        {".pdf", "application/pdf"},
      {".zip", "application/zip"},  {".doc", "application/msword"},
      {".docx", "application/msword"}, {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.ms-excel"}, {".ppt", "application/vnd.ms-powerpoint"},
      {".pptx", "application/vnd.ms-powerpoint"},
  };
  auto it = kTypes.find(base::ascii_lower(last.substr(dot)));
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

void Files::ReadFile(const Reply& reply, const std::string& reqId, const std::string& path) const {
  auto r = resolveWithinRoot(path);
  if (!r) return reply(errorK(reqId, kOutside));
  protocol::Outbound f;
  f.type = "fileContent";
  f.reqId = reqId;
  f.path = *r;
  struct stat st {};
  if (::stat(r->c_str(), &st) != 0) {
    if (errno == ENOENT) return reply(f);  // a new file
    return reply(errorK(reqId, kReadFailed));
  }
  if (S_ISDIR(st.st_mode)) return reply(errorK(reqId, "这是一个文件夹,不是文件。"));
  auto fd = openRegularForRead(*r);
  if (!fd) return reply(errorK(reqId, kCannotOpen));
  // A read error after opening keeps what was read.
  std::string data = readAt(fd->get(), 0, kTextCap + 1).value_or(std::string());
  const bool truncated = data.size() > kTextCap;
  if (truncated) data.resize(kTextCap);
  if (std::string_view(data).substr(0, kBinaryProbe).find('\0') != std::string_view::npos) {
    f.binary = true;
    f.mime = mimeByExt(*r);
    f.data = "[binary file, open with system viewer]";
    return reply(f);
  }
  f.data = std::move(data);
  f.truncated = truncated;
  reply(f);
}

void Files::WriteFile(const Reply& reply, const std::string& reqId, const std::string& path,
                      const std::string& text) const {
  auto r = resolveWriteWithinRoot(path);
  if (!r) return reply(errorK(reqId, kOutside));
  auto dir = base::make_dirs_nofollow(-1, base::dir_name(*r), 0755);
  if (!dir) return reply(errorK(reqId, "创建目录失败:%s", {dir.error().message()}));
  // Opened without truncating, so that something other than a regular file is refused
  // before anything is changed; an existing file keeps its mode.
  auto fd = base::open_at_nofollow(dir->get(), base::base_name(*r), O_WRONLY | O_CREAT | O_NONBLOCK, 0644);
  if (!fd) return reply(errorK(reqId, "写入失败:%s", {fd.error().message()}));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return reply(errorK(reqId, "写入失败:%s", {*r + " is not a regular file"}));
  }
  base::Status written = ::ftruncate(fd->get(), 0) == 0 ? base::write_all(fd->get(), text)
                                                         : base::Fail(base::sys_error("truncate " + *r, errno));
  if (written && ::close(fd->release()) != 0) written = base::Fail(base::sys_error("close " + *r, errno));
  if (!written) return reply(errorK(reqId, "写入失败:%s", {written.error().message()}));
  protocol::Outbound f;
  f.type = "fileContent";
  f.reqId = reqId;
  f.path = *r;
  f.data = text;
  reply(f);
}

void Files::FileRead(const Reply& reply, const std::string& reqId, const std::string& path, int64_t offset,
                     int64_t length) const {
  auto r = ResolveMediaRead(path);
  if (!r) return reply(errorK(reqId, "文件在允许范围之外"));
  auto fd = base::open_nofollow(*r, O_RDONLY | O_NONBLOCK);
  if (!fd) return reply(errorK(reqId, kCannotOpen));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return reply(errorK(reqId, "不是可读的文件"));
  if (offset < 0 || offset > st.st_size) return reply(errorK(reqId, "偏移量超出范围"));
  const int64_t n = length >= 1 && length <= kChunk ? length : kChunk;
  auto data = readAt(fd->get(), offset, size_t(n));
  if (!data) return reply(errorK(reqId, kReadFailed));
  protocol::Outbound f;
  f.type = "fileData";
  f.reqId = reqId;
  f.path = path;
  f.offset = offset;
  f.size = st.st_size;
  f.eof = offset + int64_t(data->size()) >= st.st_size;
  f.data = base::base64_encode(*data);
  reply(f);
}

void Files::FilePut(const Reply& reply, const std::string& reqId, const std::string& dir, const std::string& rawName,
                    int64_t offset, const std::string& data, bool eof, const std::string& owner) const {
  std::string name = rawName;
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  // The ledger's own name would replace the ledger.
  if (dir.empty() || name.empty() || name == "." || name == ".." || name.find('\\') != std::string::npos ||
      !base::c_safe(name) || name == uploads::kListName) {
    return reply(errorK(reqId, "上传文件名不合法"));
  }
  auto target = ResolveWrite(base::path_join(dir, "uploads"));
  if (!target) return reply(errorK(reqId, "上传目录在允许范围之外"));
  auto folder = base::make_dirs_nofollow(-1, *target, 0755);
  if (!folder) return reply(errorK(reqId, "创建目录失败"));
  auto chunk = base::base64_decode(data);
  if (!chunk || chunk->size() > kPutChunkMax) return reply(errorK(reqId, "数据块不对"));
  const std::string part = std::string(kPartPrefix) + name;
  const int dfd = folder->get();

  const std::string partPath = base::path_join(*target, part);
  auto lock = partLocks().lockFor(partPath);
  std::lock_guard hold(*lock);
  base::Result<base::Fd> fd = base::Failf("unopened");
  if (offset == 0) {
    fd = base::open_at_nofollow(dfd, part, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0644);
    partLocks().begin(partPath, owner);
  } else {
    struct stat st {};
    if (offset < 0 || !partLocks().mayContinue(partPath, owner) ||
        ::fstatat(dfd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_size < offset) {
      return reply(errorK(reqId, "偏移量对不上 —— 请从 0 重新上传"));
    }
    if (!S_ISREG(st.st_mode)) return reply(errorK(reqId, "打开失败"));
    // Already received: the client goes on from what the file holds.
    if (st.st_size > offset) return reply(putOk(reqId, st.st_size, false));
    fd = base::open_at_nofollow(dfd, part, O_WRONLY | O_APPEND | O_NONBLOCK);
  }
  struct stat opened {};
  if (!fd || ::fstat(fd->get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return reply(errorK(reqId, "打开失败"));
  auto dropPart = [&] {
    ::unlinkat(dfd, part.c_str(), 0);
    partLocks().end(partPath);
  };
  if (!base::write_all(fd->get(), *chunk) || ::close(fd->release()) != 0) {
    dropPart();
    return reply(errorK(reqId, "写入失败"));
  }
  const int64_t held = offset + int64_t(chunk->size());
  if (!eof) return reply(putOk(reqId, held, false));
  if (::renameat(dfd, part.c_str(), dfd, name.c_str()) != 0) {
    dropPart();
    return reply(errorK(reqId, "收尾失败"));
  }
  partLocks().end(partPath);
  uploads::Note(*target, name);
  reply(putOk(reqId, held, true, base::path_join(*target, name)));
}

}  // namespace zvt::window
