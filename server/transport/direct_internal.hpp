// Internal pieces of the direct server, shared by its .cpp files and tests.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/safe_path.hpp"
#include "server/transport/direct.hpp"
#include "server/transport/http.hpp"

namespace zvt::transport::direct {

// One answer: a text body, or a range of an open file.
struct Resp {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  base::Fd file;  // when valid, the body is [off, off+len) of this file
  uint64_t off = 0, len = 0;
  bool head = false;   // headers only
  bool close = false;  // end the connection afterwards (request body left unread)

  void set(std::string name, std::string value);
  std::optional<std::string> get(std::string_view name) const;
  void del(std::string_view name);
  uint64_t bodySize() const { return file.valid() ? len : body.size(); }
};

Resp text(int status, std::string body);

// The request's path, percent-decoded, without the query.
std::string requestPath(const HttpRequest& r);
// The first value of a query parameter, decoded; "" when missing.
std::string queryParam(const HttpRequest& r, std::string_view name);

// A file answer as the standard file serving gives it: content type from the name,
// Last-Modified and If-Modified-Since, a single byte range, HEAD.
Resp serveFile(const HttpRequest& r, base::Fd fd, const struct stat& st, std::string_view name);
std::string contentTypeOf(std::string_view name);

struct WebConfig {
  std::string root;
  std::string token;
  std::function<bool(const PeerSocket&)> ownUser;
};
// The web client's files (GET and HEAD only), with the page key for the desktop app's
// own page, wrapped in the gzip rule.
Resp webUI(const WebConfig& cfg, const HttpRequest& r, const PeerSocket& peer);
bool compressibleExt(std::string_view path);
// Compresses an answer with status 200 or 404 when the request allows it.
void gzipWeb(const HttpRequest& r, std::string_view path, Resp& resp);

struct MediaConfig {
  std::string token;
  std::string mediaKey;  // empty in insecure mode
  PathResolver resolveRead, resolveWrite;
  ApprovalSink approval;
  UploadNote note;
  const DirectSettings* settings = nullptr;
  int64_t now() const;
};

Resp handleFile(const MediaConfig& cfg, const HttpRequest& r);
Resp handleApproval(const MediaConfig& cfg, const HttpRequest& r);

// An upload in three steps: checks that need no file system, then the folder, then the
// body's content stored under its name.
struct Upload {
  std::string folder;  // resolved uploads folder
  std::string name;    // file name
  base::Fd dir;        // the folder, opened without following links
  base::Fd tmp;        // the temporary file the content streams into
  std::string tmpName;
};
std::optional<Resp> uploadCheck(const MediaConfig& cfg, const HttpRequest& r, Upload& up);
std::optional<Resp> uploadPrepare(const MediaConfig& cfg, const HttpRequest& r, Upload& up);
// The content is in up.tmp (opened already when sealed): closes it and renames it into place.
Resp uploadFinish(const MediaConfig& cfg, Upload& up);
// Removes the temporary file, if any.
void uploadAbandon(Upload& up);

// Creates ".upload-<random>" in the folder with O_EXCL and O_NOFOLLOW, mode 0600.
base::Result<std::pair<base::Fd, std::string>> createUploadTemp(int dirfd);

}  // namespace zvt::transport::direct
