// The pinned core's store: the digests compiled in, where the download comes from, and the
// fetch that verifies the zip and the program inside it before it is put in the state folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/statefile.hpp"
#include "base/strings.hpp"
#include "base/workers.hpp"
#include "server/egress/xray_pool.hpp"

namespace zvt::egress {

using base::Error;
using base::Result;
using base::Status;

namespace {

// The all-null row that closes kPins keeps the array non-empty when no pins are generated, and it
// is where the loop in loadPinnedAssets stops, so a real row must have a key.
struct PinRow {
  const char* key;
  const char* zip;
  const char* zipSHA;
  const char* bin;
  const char* binSHA;
};
// Generated at configure time from ZVT_XRAY_PINS; empty without pins.
constexpr PinRow kPins[] = {
#include "xray_pins.inc"
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Digests are compared as plain strings with Hasher's output, so only its form is accepted: 64
// characters of lower-case hex. 63 characters, or one 'A' among them, fails.
bool isDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Rows as the pins file holds them: key zip zipSHA bin binSHA, blanks between, '#' comments.
xrayAssets parsePins(std::string_view text) {
  xrayAssets out;
  for (auto line : base::split(text, '\n')) {
    std::string_view l = base::trim_space(line);
    if (l.empty() || l.front() == '#') continue;
    auto f = splitList(l);
    if (f.size() != 5) continue;
    xrayAsset a{f[1], f[2], f[3], f[4]};
    // A row that fails a check is skipped without an error, and its platform then counts as having
    // no pin. When two rows share a key, the later one replaces the earlier.
    if (isDigest(a.zipSHA) && isDigest(a.binSHA) && !a.zip.empty() && !a.bin.empty()) out[f[0]] = a;
  }
  return out;
}

class Hasher {
 public:
  Hasher() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Hasher() { EVP_MD_CTX_free(ctx_); }
  void add(const char* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  // Finalises the digest, so call it once, after the last add().
  std::string hex() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, d, &len);
    std::string out;
    for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", d[i]);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// The id lets callers test for ErrNodeDownload, while the text carries the name and the cause,
// such as "...could not be downloaded: checksum mismatch".
Error downloadErr(const Error& cause) {
  return Error(ErrNodeDownload, fmt::format("{}: {}", ErrNodeDownload.name, cause.message()));
}

// Removes a temporary file when the step that made it ends, whatever its outcome.
struct TempFile {
  std::string path;
  int fd = -1;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

Result<int> makeTemp(TempFile& t, const std::string& dir, const char* prefix, const char* suffix) {
  std::string tmpl = base::path_join(dir, std::string(prefix) + "XXXXXX" + suffix);
  // mkstemps needs the suffix length to find the XXXXXX before it, and writes the chosen name back
  // into tmpl. On failure `t` stays untouched, so its destructor has nothing to close or unlink.
  int fd = ::mkstemps(tmpl.data(), static_cast<int>(std::strlen(suffix)));
  if (fd < 0) return base::Fail(base::ErrnoError("create " + tmpl, errno));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  t.path = tmpl;
  t.fd = fd;
  return fd;
}

}  // namespace

Error sentinel(const base::ErrorId& id) { return Error(id, id.name); }

xrayAssets loadPinnedAssets() {
  std::string text;
  // The compiled rows are turned into text so that they pass the same checks as a pins file. A row
  // whose digest is empty comes out short of a valid field and is dropped by parsePins.
  for (const PinRow* r = kPins; r->key != nullptr; ++r)
    text += fmt::format("{} {} {} {} {}\n", r->key, r->zip, r->zipSHA, r->bin, r->binSHA);
  xrayAssets out = parsePins(text);
#ifdef ZVT_TEST_HOOKS
  // Test builds only: the end-to-end tests pin a stand-in core.
  if (const char* f = std::getenv("ZVT_TEST_XRAY_PINS"); f != nullptr && *f != '\0') {
    auto t = base::read_placed(f, 1 << 20);
    // An unreadable file gives an empty table, not the compiled rows, so a test with a wrong path
    // sees an unsupported platform instead of quietly using the real pins.
    out = t ? parsePins(*t) : xrayAssets{};
  }
#endif
  return out;
}

bool testHooksBuilt() {
#ifdef ZVT_TEST_HOOKS
  return true;
#else
  return false;
#endif
}

// The static is filled at the first call, so a later change of the environment shows only through
// loadPinnedAssets, which reads again each time.
const xrayAssets& pinnedAssets() {
  static const xrayAssets rows = loadPinnedAssets();
  return rows;
}

// asset() looks this string up as it is, so it must match the first field of a pins row exactly.
std::string buildKey() {
#if defined(__APPLE__)
  std::string os = "darwin";
#elif defined(_WIN32)
  std::string os = "windows";
#else
  std::string os = "linux";
#endif
#if defined(__x86_64__)
  return os + "/amd64";
#elif defined(__aarch64__)
  return os + "/arm64";
#else
  return os + "/other";
#endif
}

std::vector<std::string> xraySources() {
  std::vector<std::string> hosts{ZVT_XRAY_MIRROR, ZVT_XRAY_RELEASE_HOST};
  if (const char* env = std::getenv("ZVT_XRAY_SOURCES"); env != nullptr && *env != '\0') {
    auto parts = base::split(env, ',');
    // The variable replaces both built-in hosts, and position matters: the first entry gets the
    // /pkg path, the second the release path. A missing or empty entry turns that source off, and
    // entries after the second are ignored.
    hosts.assign(2, "");
    for (size_t i = 0; i < parts.size() && i < 2; ++i) hosts[i] = std::string(base::trim_space(parts[i]));
  }
  const std::string paths[2] = {fmt::format("/pkg/xray/{}/", kXrayRelease),
                                fmt::format("/XTLS/Xray-core/releases/download/{}/", kXrayRelease)};
  std::vector<std::string> out;
  for (size_t i = 0; i < 2; ++i) {
    std::string h = hosts[i];
    while (!h.empty() && h.back() == '/') h.pop_back();
    if (!h.empty()) out.push_back(h + paths[i]);
  }
  return out;
}

std::string mirrorHost(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority() || u->encoded_host().empty()) return "?";
  return std::string(u->encoded_host_and_port());
}

std::string fileSHA(const std::string& path) {
  // The program file lies in the state folder: a FIFO or device put there must not hang us.
  auto placed = base::open_placed(path);
  if (!placed) return "";
  const int fd = placed->fd.get();
  Hasher h;
  // The extra byte tells a file of exactly 80 MiB from a longer one that starts with the same
  // bytes: the longer one is hashed over one byte more and so does not match.
  int64_t left = (80ll << 20) + 1;
  char buf[65536];
  while (left > 0) {
    ssize_t n = ::read(fd, buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)));
    if (n < 0 && errno == EINTR) continue;
    // The empty result cannot equal a digest that passed isDigest, so ensureBin treats a file it
    // cannot read like a missing one and fetches it.
    if (n < 0) return "";
    if (n == 0) break;
    h.add(buf, static_cast<size_t>(n));
    left -= n;
  }
  return h.hex();
}

std::optional<xrayAsset> xrayPool::asset() const {
  auto it = assets_.find(key_);
  if (it == assets_.end()) return std::nullopt;
  return it->second;
}

// The release is part of the folder, so programs of two releases do not overwrite each other. The
// suffix follows the program's name in the row, not the platform of this build.
std::string xrayPool::binFile(const std::string& home, const xrayAsset& a) {
  std::string name = a.bin.ends_with(".exe") ? "orvane-xray.exe" : "orvane-xray";
  return base::path_join(base::path_join(home, fmt::format("bin/xray-{}", kXrayRelease)), name);
}

void xrayPool::SetNodeFetch(std::function<std::shared_ptr<HttpTransport>()> fn) {
  std::lock_guard lk(fetchMu_);
  fetch_ = std::move(fn);
}

// Looks only at what this run has confirmed. A program left by an earlier run counts once
// ensureBin has hashed it.
bool xrayPool::NodeReady() {
  std::lock_guard lk(binMu_);
  return !binPath_.empty();
}

// The captured pointer keeps the pool alive while the task runs, so the pool must be owned by a
// shared_ptr. The limit ends only this wait; a download under way has its own timeout, and its
// outcome stays in the pool for the next ensureBin.
void xrayPool::PrefetchNodes() {
  base::go([self = shared_from_this()] {
    auto [ctx, cancel] = base::Context::Background().with_timeout(self->o_.prefetch_limit);
    (void)self->ensureCore(ctx);
    cancel();
  });
}

Result<xrayCore> xrayPool::ensureCore(const base::Context& ctx) {
  if (asset()) {
    // With a pin for this platform, a failed download is returned as it is; a packaged core is not
    // tried in its place.
    std::string path = ZVT_TRY(ensureBin(ctx));
    // The version is read from the release name: "v26.11.9" gives 26, 11 and 9. The family keeps
    // its default, and an empty package marks the pinned download.
    xrayCore c{.path = path};
    (void)std::sscanf(kXrayRelease.data(), "v%d.%d.%d", &c.major, &c.minor, &c.patch);
    return c;
  }
  if (home().empty()) return base::Fail(sentinel(ErrNodeNotSetUp));
  return distroCore();
}

Result<std::string> xrayPool::ensureBin(const base::Context& ctx) {
  // home_ belongs to mu_, which must not be held together with binMu_, so the folder is read
  // before the lock below.
  std::string home = this->home();
  if (home.empty()) return base::Fail(sentinel(ErrNodeNotSetUp));
  auto a = asset();
  if (!a) return base::Fail(sentinel(ErrNodesUnsupported));
  std::string path = binFile(home, *a);
  for (;;) {
    std::shared_ptr<Signal> wait;
    {
      std::lock_guard lk(binMu_);
      if (!binPath_.empty()) return binPath_;
      // The disk is checked before the remembered failure, so a good file that appears meanwhile
      // is taken at once. After a match binPath_ answers and the file is not hashed again in this
      // run.
      if (fileSHA(path) == a->binSHA) {
        binPath_ = path;
        return path;
      }
      if (!fetching_) {
        // For 30 s by default a failure is answered from memory: 29 s after it callers get the
        // same error, at 31 s a new fetch starts.
        if (binErr_ && now() - binErrAt_ < o_.fail_memo) return base::Fail(*binErr_);
        fetching_ = std::make_shared<Signal>();
        // The download belongs to the pool, not to the caller that started it, so it takes copies
        // and no caller's context. It keeps its own `sig` because fetching_ is cleared before the
        // signal fires.
        base::go([self = shared_from_this(), a = *a, path, sig = fetching_] {
          Status st = self->download(a, path);
          {
            std::lock_guard lk(self->binMu_);
            if (st) {
              self->binPath_ = path;
              self->binErr_.reset();
            } else {
              self->binErr_ = st.error();
              self->binErrAt_ = self->now();
            }
            // Cleared under the same lock that stored the outcome, so nobody sees a finished fetch
            // without its result. Firing comes after the lock is released, as the woken callers
            // take binMu_ themselves.
            self->fetching_.reset();
          }
          sig->fire();
        });
      }
      wait = fetching_;
    }
    // When the caller's context ends first, only its wait ends. The download goes on, and a later
    // call joins it or finds the program.
    if (!wait->wait(ctx)) return base::Fail(sentinel(ErrNodeDownloading));
    std::lock_guard lk(binMu_);
    if (!binPath_.empty()) return binPath_;
    if (binErr_) return base::Fail(*binErr_);
  }
}

// Tries the sources in order and stops at the first that delivers a verified program. The returned
// error holds the cause of the last source only; those before it are in the log. With no sources
// the cause is "no source".
Status xrayPool::download(const xrayAsset& a, const std::string& path) {
  if (Status st = base::make_dirs(base::dir_name(path), 0755); !st) return base::Fail(downloadErr(st.error()));
  Error last("no source");
  for (const auto& base : sources_) {
    Status st = fetchFrom(base + a.zip, path, a);
    if (st) {
      base::logf("nodes: Xray {} downloaded from {} and verified", kXrayRelease, mirrorHost(base));
      return base::Ok();
    }
    base::logf("nodes: could not get Xray {} from {}: {}", kXrayRelease, mirrorHost(base), st.error().message());
    last = st.error();
  }
  return base::Fail(downloadErr(last));
}

// Fetches one archive into a temporary file, checks it, unpacks the program into a second one and
// checks that too. `path` is touched only by the final rename, so a failure at any step leaves
// what was there.
Status xrayPool::fetchFrom(const std::string& url, const std::string& path, const xrayAsset& a) {
  std::shared_ptr<HttpTransport> tr;
  {
    // The callback runs under fetchMu_, so it must not call SetNodeFetch itself.
    std::lock_guard lk(fetchMu_);
    if (fetch_) tr = fetch_();
  }
  if (!tr) {
    HttpTransportOptions ho;
    ho.keep_alive = false;
    tr = make_http_transport(std::nullopt, ho);
  }
  // One time limit covers the redirects and the whole body of this source.
  auto [ctx, cancel] = base::Context::Background().with_timeout(o_.fetch_timeout);
  struct Release {
    base::CancelFunc f;
    ~Release() { f(); }
  } release{cancel};

  std::unique_ptr<HttpResponse> resp;
  std::string at = url;
  for (int hops = 0;; ++hops) {
    HttpRequest req;
    req.url = at;
    auto r = tr->RoundTrip(ctx, req);
    if (!r) return base::Fail(Error(netDetail(r.error())));
    resp = std::move(*r);
    int s = resp->status;
    // Ten redirects are followed. An eleventh, or one without a usable Location, falls through to
    // the status check and is reported as, say, "HTTP 302".
    if ((s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && hops < 10) {
      std::string loc;
      for (auto& [k, v] : resp->headers)
        if (base::ascii_lower(k) == "location") loc = v;
      if (!loc.empty()) {
        auto b = boost::urls::parse_uri(at);
        auto ref = boost::urls::parse_uri_reference(loc);
        boost::urls::url dest;
        // Resolving against the current address allows relative targets: "/real/x.zip" replaces
        // the whole path and keeps the host.
        if (b && ref && boost::urls::resolve(*b, *ref, dest)) {
          resp->abort();
          at = std::string(dest.buffer());
          continue;
        }
      }
    }
    break;
  }
  // The hook holds a bare pointer to the response. It is declared after `resp` and so destroyed
  // before it.
  auto abort_hook = ctx.on_done([r = resp.get()] { r->abort(); });
  if (resp->status != 200) return base::Fail(Error(fmt::format("HTTP {}", resp->status)));

  std::string dir = base::dir_name(path);
  TempFile zipf;
  if (auto fd = makeTemp(zipf, dir, "dl-", ".zip"); !fd) return base::Fail(fd.error());
  Hasher zh;
  int64_t got = 0;
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto n = resp->read(buf.data(), buf.size());
    if (!n) return base::Fail(Error(ctx.done() ? "timed out" : netDetail(n.error())));
    if (*n == 0) break;
    // At most one byte over the limit is taken, enough to notice the excess without storing the
    // rest. An archive of exactly zip_limit bytes passes.
    size_t take = std::min<int64_t>(static_cast<int64_t>(*n), o_.zip_limit + 1 - got);
    zh.add(buf.data(), take);
    if (Status w = base::write_all(zipf.fd, std::string_view(buf.data(), take)); !w)
      return base::Fail(Error(netDetail(w.error())));
    got += static_cast<int64_t>(take);
    if (got > o_.zip_limit) return base::Fail(Error("too big"));
  }
  // Checked before libzip opens the file, so only an archive with the pinned digest is parsed.
  if (zh.hex() != a.zipSHA) return base::Fail(Error("checksum mismatch"));

  int zerr = 0;
  zip_t* za = zip_open(zipf.path.c_str(), ZIP_RDONLY, &zerr);
  if (za == nullptr) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, zerr);
    Error e(zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return base::Fail(e);
  }
  struct ZipClose {
    zip_t* z;
    ~ZipClose() { zip_discard(z); }
  } zclose{za};
  zip_int64_t prog = -1, lic = -1;
  zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr) continue;
    // Whole names are compared, so "sub/xray" does not match "xray".
    if (a.bin == name) prog = i;
    if (std::string_view(name) == "LICENSE") lic = i;
  }
  if (prog < 0) return base::Fail(Error("program missing in the package"));

  TempFile binf;
  if (auto fd = makeTemp(binf, dir, "bin-", ""); !fd) return base::Fail(fd.error());
  zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(prog), 0);
  if (zf == nullptr) return base::Fail(Error(zip_strerror(za)));
  Hasher bh;
  int64_t bgot = 0;
  // Errors are kept here instead of returned, so that the entry and the descriptor are closed on
  // one path below.
  std::optional<Error> copyErr;
  for (;;) {
    zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
    if (n < 0) {
      copyErr = Error(zip_file_strerror(zf));
      break;
    }
    if (n == 0) break;
    size_t take = std::min<int64_t>(n, o_.bin_limit + 1 - bgot);
    bh.add(buf.data(), take);
    if (Status w = base::write_all(binf.fd, std::string_view(buf.data(), take)); !w) {
      copyErr = w.error();
      break;
    }
    bgot += static_cast<int64_t>(take);
    if (bgot > o_.bin_limit) break;
  }
  zip_fclose(zf);
  int cfd = binf.fd;
  // Cleared first so that the destructor does not close the number again, which another thread may
  // have been given by then. The program must be closed for writing before it is run, as Linux
  // refuses to execute it otherwise.
  binf.fd = -1;
  if (::close(cfd) != 0 && !copyErr) copyErr = base::ErrnoError("close " + binf.path, errno);
  if (copyErr) return base::Fail(*copyErr);
  if (bgot > o_.bin_limit || bh.hex() != a.binSHA) return base::Fail(Error("program checksum mismatch"));
  // mkstemps creates the file as 0600. Setting the mode before the rename means the program is
  // executable from the moment it appears under its final name.
  if (::chmod(binf.path.c_str(), 0755) != 0) return base::Fail(base::ErrnoError("chmod " + binf.path, errno));
  // The quarantine attribute exists only on macOS; nothing marks a download here.

  if (lic >= 0) {
    if (zip_file_t* lf = zip_fopen_index(za, static_cast<zip_uint64_t>(lic), 0)) {
      std::string text;
      bool ok = true;
      // A longer licence is cut at license_limit. One that cannot be read or written does not fail
      // the download.
      while (static_cast<int64_t>(text.size()) < o_.license_limit) {
        zip_int64_t n = zip_fread(lf, buf.data(),
                                  std::min<size_t>(buf.size(), static_cast<size_t>(o_.license_limit) - text.size()));
        if (n < 0) ok = false;
        if (n <= 0) break;
        text.append(buf.data(), static_cast<size_t>(n));
      }
      zip_fclose(lf);
      if (ok) (void)base::write_file_atomic(base::path_join(dir, "LICENSE"), text, 0644);
    }
  }
  // Both names are in one folder, so the rename replaces an old program in one step. Clearing the
  // path then leaves the destructor nothing to unlink.
  if (::rename(binf.path.c_str(), path.c_str()) != 0) return base::Fail(base::ErrnoError("rename " + path, errno));
  binf.path.clear();
  return base::Ok();
}

}  // namespace zvt::egress
