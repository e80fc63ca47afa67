#include "server/egress/xray.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/file.hpp"
#include "base/statefile.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"
#include "base/workers.hpp"
#include "server/egress/xray_pool.hpp"

namespace zvt::egress {

using base::Error;
using base::Result;
using base::Status;

namespace {

// Read and written at one bound.
constexpr size_t kPidsFileMax = size_t{1} << 20;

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
    if (isDigest(a.zipSHA) && isDigest(a.binSHA) && !a.zip.empty() && !a.bin.empty()) out[f[0]] = a;
  }
  return out;
}

class Hasher {
 public:
  Hasher() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Hasher() { EVP_MD_CTX_free(ctx_); }
  void add(const char* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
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

Error downloadErr(const Error& cause) {
  return Error(ErrNodeDownload, fmt::format("{}: {}", ErrNodeDownload.name, cause.message()));
}
Error startErr(std::string_view why) {
  return Error(ErrNodeStart, fmt::format("{}: {}", ErrNodeStart.name, why));
}
Error sentinel(const base::ErrorId& id) { return Error(id, id.name); }

const DialError kVPN{&ErrUnreachable, "the connection to the node went through a VPN on this computer"};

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
  int fd = ::mkstemps(tmpl.data(), static_cast<int>(std::strlen(suffix)));
  if (fd < 0) return base::Fail(base::ErrnoError("create " + tmpl, errno));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  t.path = tmpl;
  t.fd = fd;
  return fd;
}


}  // namespace

// ---- the executable store ----

xrayAssets loadPinnedAssets() {
  std::string text;
  for (const PinRow* r = kPins; r->key != nullptr; ++r)
    text += fmt::format("{} {} {} {} {}\n", r->key, r->zip, r->zipSHA, r->bin, r->binSHA);
  xrayAssets out = parsePins(text);
#ifdef ZVT_TEST_HOOKS
  // Test builds only: the end-to-end tests pin a stand-in core.
  if (const char* f = std::getenv("ZVT_TEST_XRAY_PINS"); f != nullptr && *f != '\0') {
    auto t = base::read_placed(f, 1 << 20);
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

const xrayAssets& pinnedAssets() {
  static const xrayAssets rows = loadPinnedAssets();
  return rows;
}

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
  int64_t left = (80ll << 20) + 1;
  char buf[65536];
  while (left > 0) {
    ssize_t n = ::read(fd, buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    if (n == 0) break;
    h.add(buf, static_cast<size_t>(n));
    left -= n;
  }
  return h.hex();
}

// ---- Signal ----

void Signal::fire() {
  std::lock_guard lk(mu_);
  fired_ = true;
  cv_.notify_all();
}
bool Signal::fired() {
  std::lock_guard lk(mu_);
  return fired_;
}
bool Signal::wait(const base::Context& ctx) {
  auto cb = ctx.on_done([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return fired_ || ctx.done(); });
  return fired_;
}
bool Signal::wait_until(Clock::time_point until) {
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, until, [&] { return fired_; });
}

// ---- the pool ----

xrayPool::xrayPool(xrayOptions o, xrayAssets assets, std::vector<std::string> sources, std::string key)
    : o_(std::move(o)),
      assets_(std::move(assets)),
      sources_(std::move(sources)),
      key_(std::move(key)),
      via_([this] {
        viaOptions v = o_.via;
        if (!v.now) v.now = o_.now;
        return v;
      }()) {}

xrayPool::~xrayPool() {
  std::lock_guard lk(wake_->mu);
  wake_->gone = true;
  wake_->cv.notify_all();
}

std::string xrayPool::home() {
  std::lock_guard lk(mu_);
  return home_;
}

size_t xrayPool::procCount() {
  std::lock_guard lk(mu_);
  return procs_.size();
}

std::vector<pid_t> xrayPool::pidsForTest() {
  std::lock_guard lk(mu_);
  return {pids_.begin(), pids_.end()};
}

std::optional<xrayAsset> xrayPool::asset() const {
  auto it = assets_.find(key_);
  if (it == assets_.end()) return std::nullopt;
  return it->second;
}

std::string xrayPool::binFile(const std::string& home, const xrayAsset& a) {
  std::string name = a.bin.ends_with(".exe") ? "orvane-xray.exe" : "orvane-xray";
  return base::path_join(base::path_join(home, fmt::format("bin/xray-{}", kXrayRelease)), name);
}

void xrayPool::SetNodeFetch(std::function<std::shared_ptr<HttpTransport>()> fn) {
  std::lock_guard lk(fetchMu_);
  fetch_ = std::move(fn);
}

bool xrayPool::NodeReady() {
  std::lock_guard lk(binMu_);
  return !binPath_.empty();
}

void xrayPool::PrefetchNodes() {
  base::go([self = shared_from_this()] {
    auto [ctx, cancel] = base::Context::Background().with_timeout(self->o_.prefetch_limit);
    (void)self->ensureCore(ctx);
    cancel();
  });
}

std::string xrayOptions::defaultDpkgDir() {
#ifdef ZVT_TEST_HOOKS
  if (const char* d = std::getenv("ZVT_TEST_DPKG_DIR"); d != nullptr && *d != '\0') return d;
#endif
  return ZVT_DPKG_ADMIN_DIR;
}

void xrayPool::logOnce(const std::string& line) {
  if (logged_.insert(line).second) base::logf("{}", line);
}

Result<xrayCore> xrayPool::ensureCore(const base::Context& ctx) {
  if (asset()) {
    std::string path = ZVT_TRY(ensureBin(ctx));
    xrayCore c{.path = path};
    (void)std::sscanf(kXrayRelease.data(), "v%d.%d.%d", &c.major, &c.minor, &c.patch);
    return c;
  }
  if (home().empty()) return base::Fail(sentinel(ErrNodeNotSetUp));
  return distroCore();
}

// The packaged core; looked for again after the failure memo, so one installed while the
// server runs is found without a restart. Never downloaded, upgraded or written here.
Result<xrayCore> xrayPool::distroCore() {
  std::lock_guard lk(binMu_);
  if (distro_) {
    // An upgrade (or anyone) replaced the file: it is checked again before it runs.
    if (fileStamp(distro_->path) == distro_->stamp) return *distro_;
    logOnce(fmt::format("nodes: the core at {} changed since it was checked; checking it again", distro_->path));
    distro_.reset();
    binPath_.clear();
    binErr_.reset();
  }
  if (binErr_ && now() - binErrAt_ < o_.fail_memo) return base::Fail(*binErr_);
  const char* pathVar = std::getenv("PATH");
  auto version = [this](const std::string& exe, bool xrayName) -> std::string {
    base::ProcessSpec invocation;
    invocation.program = exe;
    invocation.argv = {exe, xrayName ? "version" : "-version"};
    invocation.env = base::Environ::from_list(xrayEnv());
    invocation.dir = "/";
    invocation.new_process_group = true;
    invocation.in = base::Stdio::Null;
    auto [ctx, cancel] = base::Context::Background().with_timeout(o_.version_limit);
    auto out = base::run_process(ctx, invocation);
    cancel();
    return out ? out->out : std::string();
  };
  distroFinding f = findDistroCore(o_.dpkg_dir, pathVar ? pathVar : "", version);
  for (auto& [path, why] : f.refused) logOnce(fmt::format("nodes: not using the core at {}: {}", path, why));
  if (!f.core) {
    logOnce("nodes: no core installed by a package was found (install the package v2ray, or xray); nodes are not "
            "supported on this computer");
    binErr_ = sentinel(ErrNodesUnsupported);
    binErrAt_ = now();
    return base::Fail(*binErr_);
  }
  logOnce(fmt::format("nodes: using {} at {} from the package {}", f.core->label(), f.core->path, f.core->package));
  distro_ = f.core;
  binPath_ = f.core->path;
  binErr_.reset();
  return *distro_;
}

Result<std::string> xrayPool::ensureBin(const base::Context& ctx) {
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
      if (fileSHA(path) == a->binSHA) {
        binPath_ = path;
        return path;
      }
      if (!fetching_) {
        if (binErr_ && now() - binErrAt_ < o_.fail_memo) return base::Fail(*binErr_);
        fetching_ = std::make_shared<Signal>();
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
            self->fetching_.reset();
          }
          sig->fire();
        });
      }
      wait = fetching_;
    }
    if (!wait->wait(ctx)) return base::Fail(sentinel(ErrNodeDownloading));
    std::lock_guard lk(binMu_);
    if (!binPath_.empty()) return binPath_;
    if (binErr_) return base::Fail(*binErr_);
  }
}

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

Status xrayPool::fetchFrom(const std::string& url, const std::string& path, const xrayAsset& a) {
  std::shared_ptr<HttpTransport> tr;
  {
    std::lock_guard lk(fetchMu_);
    if (fetch_) tr = fetch_();
  }
  if (!tr) {
    HttpTransportOptions ho;
    ho.keep_alive = false;
    tr = make_http_transport(std::nullopt, ho);
  }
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
    if ((s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && hops < 10) {
      std::string loc;
      for (auto& [k, v] : resp->headers)
        if (base::ascii_lower(k) == "location") loc = v;
      if (!loc.empty()) {
        auto b = boost::urls::parse_uri(at);
        auto ref = boost::urls::parse_uri_reference(loc);
        boost::urls::url dest;
        if (b && ref && boost::urls::resolve(*b, *ref, dest)) {
          resp->abort();
          at = std::string(dest.buffer());
          continue;
        }
      }
    }
    break;
  }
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
    size_t take = std::min<int64_t>(static_cast<int64_t>(*n), o_.zip_limit + 1 - got);
    zh.add(buf.data(), take);
    if (Status w = base::write_all(zipf.fd, std::string_view(buf.data(), take)); !w)
      return base::Fail(Error(netDetail(w.error())));
    got += static_cast<int64_t>(take);
    if (got > o_.zip_limit) return base::Fail(Error("too big"));
  }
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
  binf.fd = -1;
  if (::close(cfd) != 0 && !copyErr) copyErr = base::ErrnoError("close " + binf.path, errno);
  if (copyErr) return base::Fail(*copyErr);
  if (bgot > o_.bin_limit || bh.hex() != a.binSHA) return base::Fail(Error("program checksum mismatch"));
  if (::chmod(binf.path.c_str(), 0755) != 0) return base::Fail(base::ErrnoError("chmod " + binf.path, errno));
  // The quarantine attribute exists only on macOS; nothing marks a download here.

  if (lic >= 0) {
    if (zip_file_t* lf = zip_fopen_index(za, static_cast<zip_uint64_t>(lic), 0)) {
      std::string text;
      bool ok = true;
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
  if (::rename(binf.path.c_str(), path.c_str()) != 0) return base::Fail(base::ErrnoError("rename " + path, errno));
  binf.path.clear();
  return base::Ok();
}

// ---- processes ----

void xrayProc::kill() {
  std::lock_guard lk(kill_mu);
  pid_t p = pid.load();
  if (p <= 0 || exited) return;
  ::kill(-p, SIGKILL);
  ::kill(p, SIGKILL);
}

void xrayProc::stop() {
  stopping.store(true);
  kill();
}

std::vector<std::string> xrayEnv(const base::Environ& env) {
  std::vector<std::string> out;
  for (const char* name : {"PATH", "SystemRoot", "windir", "TEMP", "TMP", "TMPDIR"})
    if (auto v = env.get(name)) out.push_back(fmt::format("{}={}", name, *v));
  return out;
}

std::string nodeKey(const Node& n) {
  std::string j = node_json(n);
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(j.data(), j.size(), d, &len, EVP_sha256(), nullptr);
  std::string out;
  for (int i = 0; i < 12; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

void xrayPool::notePidLocked(pid_t pid, bool add) {
  if (add) pids_.insert(pid);
  else pids_.erase(pid);
  if (home_.empty()) return;
  // The folder is made here, never the state folder above it.
  std::string dir = base::path_join(home_, "xray");
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return;
  std::string out;
  base::JsonWriter w(out);
  w.begin_array();
  for (pid_t p : pids_) w.int64(p);
  w.end_array();
  (void)base::write_file_atomic(base::path_join(dir, "pids.json"), out, 0600, kPidsFileMax);
}

void xrayPool::notePid(pid_t pid, bool add) {
  std::lock_guard lk(mu_);
  notePidLocked(pid, add);
}

void xrayPool::reapLeftovers() {
  std::string home;
  {
    std::lock_guard lk(mu_);
    home = home_;
  }
  auto a = asset();
  if (home.empty()) return;
  // Without a pin the children ran a packaged core. Its path is shared with whatever else
  // runs it (a user's own v2ray service), so a reused pid counts only with our arguments.
  std::vector<std::string> exes{"/usr/bin/xray", "/usr/bin/v2ray"};
  std::vector<std::vector<std::string>> args{coreArgs(xrayCore{.family = coreFamily::xray}),
                                             coreArgs(xrayCore{.family = coreFamily::v2ray})};
  if (a) {
    exes = {binFile(home, *a)};
    args.clear();
  }
  std::string file = base::path_join(home, "xray/pids.json");
  auto text = base::read_placed(file, kPidsFileMax, base::Links::Refuse);
  if (!text) return;
  std::vector<int64_t> pids;
  boost::system::error_code ec;
  auto v = boost::json::parse(*text, ec);
  if (!ec && v.is_array()) {
    for (const auto& e : v.as_array()) {
      if (!e.is_int64()) {
        pids.clear();
        break;
      }
      pids.push_back(e.as_int64());
    }
  }
  for (int64_t p : pids)
    for (const auto& exe : exes)
      if (p > 1 && p <= INT32_MAX && isNodeProc(static_cast<pid_t>(p), exe, args)) {
        killNodePid(static_cast<pid_t>(p));
        break;
      }
  std::lock_guard lk(mu_);
  // What this run has launched already stays listed; normally that is nothing.
  notePidLocked(0, false);
}

void xrayPool::SetNodeHome(const std::string& dir) {
  {
    std::lock_guard lk(mu_);
    home_ = dir;
  }
  reapLeftovers();
}

void xrayPool::trimLocked(const std::string& keep) {
  while (procs_.size() > o_.max_procs) {
    auto victim = procs_.end();
    for (auto it = procs_.begin(); it != procs_.end(); ++it) {
      if (it->first == keep || it->second->active.load() > 0) continue;
      if (victim == procs_.end() || it->second->last.load() < victim->second->last.load()) victim = it;
    }
    if (victim == procs_.end()) return;
    ProcPtr p = victim->second;
    procs_.erase(victim);
    base::go([p] { p->stop(); });
  }
}

void xrayPool::startJanitorLocked() {
  if (janitor_) return;
  janitor_ = true;
  base::go([weak = weak_from_this(), wake = wake_, every = o_.janitor_every] {
    for (;;) {
      {
        std::unique_lock lk(wake->mu);
        int kicks = wake->kicks;
        wake->cv.wait_for(lk, every, [&] { return wake->gone || wake->kicks != kicks; });
        if (wake->gone) return;
      }
      auto self = weak.lock();
      if (!self || !self->janitorTick()) return;
    }
  });
}

// One round of the janitor; false once the pool is empty and the janitor ends.
bool xrayPool::janitorTick() {
  std::lock_guard lk(mu_);
  int64_t t = now().time_since_epoch().count();
  int64_t idle = std::chrono::duration_cast<std::chrono::nanoseconds>(o_.idle).count();
  for (auto it = procs_.begin(); it != procs_.end();) {
    ProcPtr p = it->second;
    if (p->ready.fired() && p->active.load() == 0 && t - p->last.load() > idle) {
      it = procs_.erase(it);
      base::go([p] { p->stop(); });
    } else {
      ++it;
    }
  }
  if (!procs_.empty()) return true;
  janitor_ = false;
  return false;
}

void xrayPool::start(ProcPtr p, xrayCore core) {
  const std::string& exe = core.path;
  struct Ready {
    xrayProc* p;
    ~Ready() { p->ready.fire(); }
  } ready{p.get()};
  auto fail = [&](Error e) {
    p->err = std::move(e);
    p->failed = true;
  };

  int port = 0;
  {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      int e = errno;
      if (fd >= 0) ::close(fd);
      fail(startErr(base::ErrnoError("listen 127.0.0.1:0", e).message()));
      p->done.fire();
      return;
    }
    port = ntohs(a.sin_port);
    ::close(fd);
  }
  std::string user = base::random_hex(8), pass = base::random_hex(16);
  p->socks = Upstream{"socks5", "127.0.0.1", port, user, pass, {}};

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    fail(startErr(base::ErrnoError("pipe", errno).message()));
    p->done.fire();
    return;
  }
  base::ProcessSpec invocation;
  invocation.program = exe;
  invocation.argv = {exe};
  for (auto& a : coreArgs(core)) invocation.argv.push_back(a);
  invocation.env = base::Environ::from_list(xrayEnv());
  invocation.dir = base::dir_name(exe);
  invocation.new_process_group = true;
  invocation.in = base::Stdio::Pipe;
  invocation.out = base::Stdio::Fd;
  invocation.err = base::Stdio::Fd;
  invocation.out_fd = out[1];
  invocation.err_fd = out[1];
  auto proc = base::Process::start(invocation);
  ::close(out[1]);
  if (!proc) {
    ::close(out[0]);
    fail(startErr(proc.error().message()));
    p->done.fire();
    return;
  }
  // The document holds the node's secrets: it goes to the child's standard input only.
  configDialect dialect = coreDialect(core);
  dialect.verifyPEM = o_.verify_pem;
  std::string doc = xrayConfig(port, user, pass, p->bind, p->node, dialect);
  int in = proc->take_stdin();
  base::go([in, doc = std::move(doc)] {
    (void)base::write_no_sigpipe(in, doc.data(), doc.size());
    ::close(in);
  });
  base::go([fd = out[0], p] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p->logs->Write(std::string_view(buf, static_cast<size_t>(n)));
    }
    ::close(fd);
    p->outEnded.fire();
  });

  pid_t pid = proc->pid();
  p->pid.store(pid);
  notePid(pid, true);
  base::go([self = shared_from_this(), p, pr = std::make_shared<base::Process>(std::move(*proc)), pid] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
      std::lock_guard lk(p->kill_mu);
      p->exited = true;
    }
    (void)pr->wait(base::Context::Background());
    self->notePid(pid, false);
    // Its last lines say why it ended; a helper it left may hold the pipe open, so not for long.
    p->outEnded.wait_until(Clock::now() + std::chrono::milliseconds(500));
    p->done.fire();
  });

  if (p->stopping.load()) {
    p->kill();
    fail(startErr("stopped"));
    return;
  }
  Clock::time_point deadline = Clock::now() + o_.ready_limit;
  while (Clock::now() < deadline) {
    if (p->done.fired()) {
      fail(startErr(p->logs->lastFailure()));
      return;
    }
    auto [dctx, cancel] = base::Context::Background().with_timeout(o_.ready_dial);
    auto c = dial_tcp(dctx, fmt::format("127.0.0.1:{}", port));
    cancel();
    if (c) {
      (*c)->close();
      // Something answers on the port; it counts only when the listening socket is the child's.
      if (listenerOwnedByGroup(port, pid)) {
        p->touch(now());
        return;
      }
    }
    if (p->done.wait_until(Clock::now() + o_.ready_poll)) continue;
  }
  fail(startErr("not listening"));
  p->stop();
}

Result<ProcPtr> xrayPool::ensure(const base::Context& ctx0, bool ownDeadline, const Node& node) {
  if (Status st = node.Check(); !st) return base::Fail(st.error());
  base::Context ctx = ctx0;
  base::CancelFunc cancel = [] {};
  if (!ownDeadline) std::tie(ctx, cancel) = ctx0.with_timeout(o_.ensure_limit);
  struct Release {
    base::CancelFunc& f;
    ~Release() { f(); }
  } release{cancel};

  xrayCore exe = ZVT_TRY(ensureCore(ctx));
  if (coreGap gap = gapOf(exe, node); !gap.missing.empty())
    return base::Fail(Error(ErrNodeCoreLacks, fmt::format("{}: {} lacks {}; install {}", ErrNodeCoreLacks.name,
                                                          gap.core, gap.missing, gap.install)));
  std::string nkey = nodeKey(node);
  nodeVia via = via_.get(ctx, nkey, node);
  const DialError timedOut{&ErrUnreachable, "timed out"};
  if (ctx.done()) return Fail(timedOut);
  std::string key = via.Bind.empty() ? nkey : nkey + "@" + via.Bind;
  ProcPtr p;
  for (int attempt = 0; attempt < o_.attempts; ++attempt) {
    {
      std::lock_guard lk(mu_);
      auto it = procs_.find(key);
      if (it != procs_.end() && it->second->done.fired()) {
        procs_.erase(it);
        it = procs_.end();
      }
      if (it == procs_.end()) {
        p = std::make_shared<xrayProc>();
        p->key = key;
        p->nkey = nkey;
        p->node = node;
        p->bind = via.Bind;
        p->logs = std::make_shared<ringLog>(o_.now);
        p->touch(now());
        procs_[key] = p;
        trimLocked(key);
        startJanitorLocked();
        base::go([self = shared_from_this(), p, exe] { self->start(p, exe); });
      } else {
        p = it->second;
      }
      p->tunneled.store(via.Tunnel && via.Bind.empty());
    }
    if (!p->ready.wait(ctx)) return Fail(timedOut);
    if (!p->failed) return p;
    std::lock_guard lk(mu_);
    if (auto it = procs_.find(key); it != procs_.end() && it->second == p) procs_.erase(it);
  }
  return base::Fail(p->err);
}

void xrayPool::StopNodes() {
  std::vector<ProcPtr> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [k, p] : procs_) all.push_back(p);
    procs_.clear();
  }
  {
    std::lock_guard lk(wake_->mu);
    ++wake_->kicks;
    wake_->cv.notify_all();
  }
  for (auto& p : all) p->stop();
  Clock::time_point until = Clock::now() + o_.stop_wait;
  for (auto& p : all)
    if (!p->done.wait_until(until)) break;
}

base::Error xrayPool::NodeFailure(Clock::time_point since, const base::Error& err, const Node& node) {
  std::string nkey = nodeKey(node);
  ProcPtr best;
  {
    std::lock_guard lk(mu_);
    for (auto& [k, p] : procs_)
      if (p->nkey == nkey && (!best || p->last.load() > best->last.load())) best = p;
  }
  if (!best) return err;
  if (best->tunneled.load()) return kVPN.error();
  if (auto d = best->logs->failure(since)) return d->error();
  return err;
}

std::optional<coreGap> xrayPool::coreGapFor(const Node& node) {
  std::lock_guard lk(binMu_);
  if (!distro_) return std::nullopt;
  coreGap g = gapOf(*distro_, node);
  if (g.missing.empty()) return std::nullopt;
  return g;
}

// ---- connections through a node ----

namespace {

class nodeConn final : public Stream {
 public:
  nodeConn(StreamPtr inner, ProcPtr p, Clock::time_point since, const xrayOptions& o)
      : inner_(std::move(inner)),
        p_(std::move(p)),
        since_(since),
        tries_(o.first_byte_tries),
        wait_(o.first_byte_wait),
        now_(o.now) {}
  ~nodeConn() override { close(); }

  bool on_first_byte(std::function<void(const Error*)> hook) override {
    std::lock_guard lk(mu_);
    hook_ = std::move(hook);
    return true;
  }

  Result<size_t> read(char* b, size_t n) override {
    auto r = inner_->read(b, n);
    if (r && *r > 0) {
      bool first = false;
      {
        std::lock_guard lk(mu_);
        first = !got_;
        got_ = true;
      }
      if (first) report(nullptr);
    } else if (n > 0) {
      bool look;
      {
        std::lock_guard lk(mu_);
        look = !got_ && !closed_ && hook_ && !done_;
      }
      if (look) {
        std::optional<DialError> why;
        for (int i = 0; i < tries_ && !why; ++i) {
          why = p_->logs->failure(since_);
          if (!why) std::this_thread::sleep_for(wait_);
        }
        DialError d = why ? (p_->tunneled.load() ? kVPN : *why) : DialError{&ErrRefused, "the node closed the connection"};
        Error e = d.error();
        report(&e);
      }
    }
    return r;
  }

  base::Status write(std::string_view b) override { return inner_->write(b); }
  base::Status wait_readable() override { return inner_->wait_readable(); }
  bool readable_now() override { return inner_->readable_now(); }
  bool can_close_write() const override { return inner_->can_close_write(); }
  base::Status close_write() override { return closeWrite(*inner_); }
  void close() override {
    bool first = false;
    {
      std::lock_guard lk(mu_);
      first = !closed_;
      closed_ = true;
    }
    if (first) {
      p_->active.fetch_sub(1);
      p_->touch(now_ ? now_() : Clock::now());
    }
    inner_->close();
  }
  void set_deadline(std::optional<Clock::time_point> at) override { inner_->set_deadline(at); }
  std::string local_addr() const override { return inner_->local_addr(); }
  std::string remote_addr() const override { return inner_->remote_addr(); }

 private:
  void report(const Error* e) {
    std::function<void(const Error*)> h;
    {
      std::lock_guard lk(mu_);
      if (!hook_ || done_) return;
      done_ = true;
      h = hook_;
    }
    h(e);
  }

  StreamPtr inner_;
  ProcPtr p_;
  Clock::time_point since_;
  int tries_;
  Clock::duration wait_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  bool got_ = false, done_ = false, closed_ = false;
  std::function<void(const Error*)> hook_;
};

}  // namespace

Result<StreamPtr> xrayPool::dialNode(const base::Context& ctx, std::string_view addr, const Node& node) {
  auto p = ensure(ctx, false, node);
  if (!p) {
    if (DialError::from(p.error())) return base::Fail(p.error());
    return Fail(DialError{&ErrUnreachable, nodeErrDetail(p.error())});
  }
  ProcPtr proc = *p;
  proc->active.fetch_add(1);
  Clock::time_point since = now();
  proc->touch(since);
  auto s = proc->socks.Dial(ctx, addr);
  if (!s) {
    proc->active.fetch_sub(1);
    return Fail(DialError{&ErrUnreachable, "the component for nodes is not answering"});
  }
  return StreamPtr(std::make_unique<nodeConn>(std::move(*s), proc, since, o_));
}

// ---- the captured log ----

void ringLog::Write(std::string_view b) {
  std::lock_guard lk(mu_);
  part_.append(b);
  size_t start = 0;
  for (size_t nl; (nl = part_.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = part_.substr(start, std::min(nl - start, kLineMax));
    lines_.push_back({now_ ? now_() : Clock::now(), std::move(line)});
    while (lines_.size() > kLines) lines_.pop_front();
  }
  part_.erase(0, start);
  if (part_.size() > kPartMax) part_.clear();
}

std::optional<DialError> ringLog::failure(Clock::time_point since) {
  std::lock_guard lk(mu_);
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    if (it->at < since - std::chrono::seconds(1)) break;
    if (auto d = classifyXray(it->text)) return d;
  }
  return std::nullopt;
}

std::string ringLog::lastFailure() {
  std::lock_guard lk(mu_);
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    if (it->text.find("address already in use") != std::string::npos) return "port in use";
    if (it->text.find("Failed to start") != std::string::npos) return "bad configuration";
  }
  return "exited";
}

std::vector<std::string> ringLog::linesForTest() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (auto& l : lines_) out.push_back(l.text);
  return out;
}

std::string ringLog::partForTest() {
  std::lock_guard lk(mu_);
  return part_;
}

std::optional<DialError> classifyXray(std::string_view line) {
  auto has = [&](std::string_view s) { return line.find(s) != std::string_view::npos; };
  if (has("REALITY: received real certificate") || has("REALITY: processed invalid connection"))
    return DialError{&ErrLoginRejected, "the node rejected the REALITY key"};
  if (!has("failed to process outbound traffic") && !has("failed to dial")) return std::nullopt;
  if (has("connection refused")) return DialError{&ErrUnreachable, "connection refused"};
  if (has("no such host") || has("lookup ")) return DialError{&ErrUnreachable, "cannot resolve the proxy host"};
  if (has("i/o timeout") || has("deadline exceeded") || has("timed out")) return DialError{&ErrUnreachable, "timed out"};
  if (has("unknown authority") || has("self-signed") || has("self signed"))
    return DialError{&ErrWrongType, "the proxy's certificate is not trusted (self-signed)"};
  if (has("x509") || has("certificate")) return DialError{&ErrWrongType, "the proxy's certificate is not trusted"};
  if (has("tls:") || has("handshake")) return DialError{&ErrWrongType, "TLS handshake failed"};
  if (has("network is unreachable") || has("no route")) return DialError{&ErrUnreachable, "network unreachable"};
  if (has("failed to find an available destination")) return DialError{&ErrUnreachable, "connection failed"};
  return std::nullopt;
}

std::string nodeErrDetail(const Error& err) {
  for (const base::ErrorId* id : {&ErrNodeNotSetUp, &ErrNodesUnsupported, &ErrNodeDownload, &ErrNodeDownloading,
                                  &ErrNodeStart})
    if (err.is(*id)) return id->name;
  // Which feature is missing and what to install is the point of this one.
  if (err.is(ErrNodeCoreLacks)) return err.message();
  return "the node settings are not usable";
}

// ---- the process-wide pool ----

namespace {

std::mutex g_pool_mu;
std::shared_ptr<xrayPool>& poolSlot() {
  static std::shared_ptr<xrayPool> p;
  return p;
}

void installDialer() {
  set_node_dialer([](const base::Context& ctx, std::string_view target, const Node& n) {
    return thePool()->dialNode(ctx, target, n);
  });
}

// The hook is in place as soon as the node runtime is part of the program.
const bool g_dialer_installed = (installDialer(), true);

}  // namespace

std::shared_ptr<xrayPool> thePool() {
  std::lock_guard lk(g_pool_mu);
  auto& p = poolSlot();
  if (!p) p = std::make_shared<xrayPool>(xrayOptions{}, pinnedAssets(), xraySources());
  return p;
}

void setPoolForTest(std::shared_ptr<xrayPool> p) {
  std::lock_guard lk(g_pool_mu);
  poolSlot() = std::move(p);
}

void SetNodeHome(const std::string& dir) {
  (void)g_dialer_installed;
  installDialer();
  thePool()->SetNodeHome(dir);
}
void StopNodes() { thePool()->StopNodes(); }
void PrefetchNodes() { thePool()->PrefetchNodes(); }
bool NodeReady() { return thePool()->NodeReady(); }
void SetNodeFetch(std::function<std::shared_ptr<HttpTransport>()> fn) { thePool()->SetNodeFetch(std::move(fn)); }

std::optional<coreGap> NodeCoreGap(const Node& node) { return thePool()->coreGapFor(node); }

Status PrepareNode(const base::Context& ctx, const Node& node) {
  auto p = thePool()->ensure(ctx, true, node);
  if (!p) return base::Fail(p.error());
  return base::Ok();
}

Error NodeFailure(Clock::time_point since, const Error& err, const Node& node) {
  return thePool()->NodeFailure(since, err, node);
}

}  // namespace zvt::egress
