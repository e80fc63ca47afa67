// The query strings and signatures of the media endpoints (/file, /upload, /approval). The
// first byte picks the endpoint, the method and whether the request is signed as a paired
// client signs it; the rest is the query string. An unsigned request is always refused; a
// signed one reaches the endpoint's own checks, and an accepted upload lands in its folder
// under its checked name.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/file.hpp"
#include "server/transport/direct_internal.hpp"
#include "server/transport/media.hpp"

using namespace zvt;
using namespace zvt::transport;

namespace {

constexpr int64_t kNow = 1'800'000'000;

struct Fixture {
  std::string root, up;
  DirectSettings settings;
  direct::MediaConfig cfg;
  std::string lastApproval;

  Fixture() {
    char tmpl[] = "/tmp/zvt-media-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    root = tmpl;
    up = root + "/up";
    if (!base::write_file_atomic(root + "/a.txt", "hello", 0600)) std::abort();
    settings.nowUnix = [] { return kNow; };
    cfg.token = std::string(32, 't');
    cfg.mediaKey = deriveMediaKey(cfg.token);
    cfg.settings = &settings;
    cfg.resolveRead = [this](const std::string& p) -> base::Result<std::string> {
      if (p == "a.txt" || p == "/a.txt") return root + "/a.txt";
      return base::Failf("outside");
    };
    cfg.resolveWrite = [this](const std::string&) -> base::Result<std::string> { return up; };
    cfg.approval = [this](const std::string& id, const std::string& behavior) { lastApproval = id + behavior; };
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fx = new Fixture();
  if (size == 0) return 0;
  const uint8_t sel = data[0];
  const std::string query(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const char* const kPaths[] = {"/file", "/upload", "/approval", "/file"};
  const std::string path = kPaths[sel & 3];
  const bool post = sel & 4;
  const bool sign = sel & 8;

  HttpRequest r;
  r.method = post ? "POST" : "GET";
  r.remote = "127.0.0.1:40000";
  r.headers = {{"Host", "127.0.0.1:8080"}};
  r.target = path + "?" + query;
  (void)direct::requestPath(r);
  auto fieldsOf = [&] {
    if (path == "/file") return std::vector<std::string>{"file", direct::queryParam(r, "path")};
    if (path == "/upload") return std::vector<std::string>{"upload", direct::queryParam(r, "dir"), direct::queryParam(r, "name")};
    return std::vector<std::string>{"approval", direct::queryParam(r, "toolUseId"), direct::queryParam(r, "behavior")};
  };
  std::vector<std::string> fields = fieldsOf();
  if (sign) {
    const std::string exp = std::to_string(kNow + 10);
    r.target = path + "?exp=" + exp + "&auth=" + mediaSignature(fx->cfg.token, fields, exp) + "&" + query;
    // A target that does not parse has no parameters at all; it cannot pass.
    const bool parses = direct::queryParam(r, "exp") == exp && fieldsOf() == fields;
    if (parses != mediaAuthOK(fx->cfg.token, fieldsOf(), direct::queryParam(r, "exp"), direct::queryParam(r, "auth"), kNow)) {
      fprintf(stderr, "a correctly signed request was judged wrongly\n");
      std::abort();
    }
  } else if (mediaAuthOK(fx->cfg.token, fields, direct::queryParam(r, "exp"), direct::queryParam(r, "auth"), kNow)) {
    fprintf(stderr, "an unsigned request was accepted\n");
    std::abort();
  }

  if (path == "/file") {
    direct::Resp out = direct::handleFile(fx->cfg, r);
    if (!sign && out.status != 403) std::abort();
    if (out.status == 200 && !mediaOpen(fx->cfg.mediaKey, out.body)) std::abort();
  } else if (path == "/approval") {
    fx->lastApproval.clear();
    direct::Resp out = direct::handleApproval(fx->cfg, r);
    if (!sign && (out.status != 403 || !fx->lastApproval.empty())) std::abort();
  } else {
    direct::Upload up;
    auto refused = direct::uploadCheck(fx->cfg, r, up);
    if (!sign && (!refused || refused->status != 403)) std::abort();
    if (refused) return 0;
    if (up.name.empty() || up.name == "." || up.name == ".." || up.name.find_first_of("/\\") != std::string::npos)
      std::abort();
    if (direct::uploadPrepare(fx->cfg, r, up)) return 0;
    if (!base::write_all(up.tmp.get(), "data")) std::abort();
    direct::Resp done = direct::uploadFinish(fx->cfg, up);
    if (done.status == 200) {
      // Stored in the uploads folder itself, under the checked name.
      const std::string stored = fx->up + "/" + up.name;
      struct stat st {};
      if (::lstat(stored.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fprintf(stderr, "the upload is not where it was said to be: %s\n", stored.c_str());
        std::abort();
      }
      ::unlink(stored.c_str());
    }
  }
  return 0;
}
