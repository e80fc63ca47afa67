// The media endpoints of the direct server: /file, /upload and /approval.
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/safe_path.hpp"
#include "base/strings.hpp"
#include "server/transport/direct_internal.hpp"
#include "server/transport/media.hpp"

namespace zvt::transport::direct {

int64_t MediaConfig::now() const {
  if (settings != nullptr && settings->nowUnix) return settings->nowUnix();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

bool signedOK(const MediaConfig& cfg, const HttpRequest& r, std::vector<std::string> fields) {
  const int64_t skew = cfg.settings != nullptr ? cfg.settings->signatureSkew : 300;
  return mediaAuthOK(cfg.token, fields, queryParam(r, "exp"), queryParam(r, "auth"), cfg.now(), skew);
}

// The last element of a name by the base-name rule: trailing slashes dropped, then what
// follows the last slash; "" becomes ".", slashes only become "/".
std::string lastElement(std::string_view name) {
  if (name.empty()) return ".";
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (name == "/") return "/";
  size_t p = name.rfind('/');
  return std::string(p == std::string_view::npos ? name : name.substr(p + 1));
}

}  // namespace

Resp handleFile(const MediaConfig& cfg, const HttpRequest& r) {
  const std::string path = queryParam(r, "path");
  if (!sameOriginOK(r, cfg.token) || !signedOK(cfg, r, {"file", path})) return text(403, "forbidden");
  if (path.empty()) return text(400, "missing path");
  if (!cfg.resolveRead) return text(403, "forbidden");
  auto real = cfg.resolveRead(path);
  if (!real) return text(403, "forbidden");
  // The resolved path has no links left; opening it without following any keeps a
  // folder swapped for a link in the meantime from leading elsewhere.
  auto fd = base::open_nofollow(*real, O_RDONLY | O_NONBLOCK);
  if (!fd) return text(404, "not found");
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || S_ISDIR(st.st_mode)) return text(404, "not found");
  if (!S_ISREG(st.st_mode)) return text(404, "not found");
  const uint64_t maxSize = cfg.settings != nullptr ? cfg.settings->fileMax : (1ULL << 30);
  if (static_cast<uint64_t>(st.st_size) > maxSize) return text(413, "file too large");
  if (cfg.mediaKey.empty()) return serveFile(r, std::move(*fd), st, *real);

  std::string content(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < content.size()) {
    ssize_t n = ::pread(fd->get(), content.data() + got, content.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text(500, "read failed");
    got += static_cast<size_t>(n);
  }
  if (queryParam(r, "gz") == "1") {
    if (auto z = deflateRaw(content); z && z->size() < content.size()) content = std::move(*z);
  }
  auto sealed = mediaSeal(cfg.mediaKey, content);
  if (!sealed) return text(500, "seal failed");
  Resp out;
  out.set("Content-Type", "application/octet-stream");
  out.body = std::move(*sealed);
  return out;
}

Resp handleApproval(const MediaConfig& cfg, const HttpRequest& r) {
  const std::string id = queryParam(r, "toolUseId");
  const std::string behavior = queryParam(r, "behavior");
  if (!sameOriginOK(r, cfg.token) || !signedOK(cfg, r, {"approval", id, behavior})) return text(403, "forbidden");
  if (r.method != "POST") return text(405, "method not allowed");
  if (id.empty() || (behavior != "allow" && behavior != "deny")) return text(400, "bad params");
  // Without a sink the question cannot be waiting, and a decision for such a question
  // is dropped.
  if (cfg.approval) cfg.approval(id, behavior);
  Resp out;
  out.status = 204;
  return out;
}

base::Result<std::pair<base::Fd, std::string>> createUploadTemp(int dirfd) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char rnd[8];
    if (RAND_bytes(rnd, sizeof rnd) != 1) return base::Failf("create temp: no random bytes");
    std::string name = ".upload-";
    for (unsigned char c : rnd) name += fmt::format("{:02x}", c);
    auto fd = base::open_at_nofollow(dirfd, name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd) return std::pair{std::move(*fd), name};
    if (!fd.error().is(base::ErrExist)) return base::Fail(fd.error());
  }
  return base::Failf("create temp: no free name");
}

std::optional<Resp> uploadCheck(const MediaConfig& cfg, const HttpRequest& r, Upload& up) {
  const std::string dir = queryParam(r, "dir");
  const std::string name = queryParam(r, "name");
  if (!sameOriginOK(r, cfg.token) || !signedOK(cfg, r, {"upload", dir, name})) return text(403, "forbidden");
  if (r.method != "POST") return text(405, "method not allowed");
  up.name = lastElement(name);
  if (dir.empty() || up.name == "." || up.name == ".." || up.name.find_first_of("/\\") != std::string::npos ||
      !base::c_safe(up.name) || !base::c_safe(dir)) {
    return text(400, "bad params");
  }
  return std::nullopt;
}

std::optional<Resp> uploadPrepare(const MediaConfig& cfg, const HttpRequest& r, Upload& up) {
  if (!cfg.resolveWrite) return text(403, "forbidden");
  auto folder = cfg.resolveWrite(base::path_join(queryParam(r, "dir"), "uploads"));
  if (!folder) return text(403, "forbidden");
  up.folder = *folder;
  const std::string target = base::path_join(up.folder, up.name);
  if (base::dir_name(target) != up.folder) return text(403, "forbidden");
  auto d = base::make_dirs_nofollow(-1, up.folder, 0755);
  if (!d) return text(500, "mkdir failed");
  up.dir = std::move(*d);
  auto tmp = createUploadTemp(up.dir.get());
  if (!tmp) return text(500, "create failed");
  up.tmp = std::move(tmp->first);
  up.tmpName = std::move(tmp->second);
  return std::nullopt;
}

void uploadAbandon(Upload& up) {
  up.tmp = base::Fd();
  if (!up.tmpName.empty() && up.dir.valid()) ::unlinkat(up.dir.get(), up.tmpName.c_str(), 0);
  up.tmpName.clear();
}

Resp uploadFinish(const MediaConfig& cfg, Upload& up) {
  if (::close(up.tmp.release()) != 0) {
    uploadAbandon(up);
    return text(500, "write failed");
  }
  if (::renameat(up.dir.get(), up.tmpName.c_str(), up.dir.get(), up.name.c_str()) != 0) {
    uploadAbandon(up);
    return text(500, "rename failed");
  }
  up.tmpName.clear();
  if (cfg.note) cfg.note(up.folder, up.name);
  Resp out;
  out.set("Content-Type", "application/json");
  out.body = "{\"path\":";
  base::append_json_string(out.body, base::path_join(up.folder, up.name));
  out.body += "}";
  return out;
}

}  // namespace zvt::transport::direct
