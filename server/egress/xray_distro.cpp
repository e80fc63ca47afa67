// The core the system's package manager installed, used when this build has no pin for the
// machine: found on PATH (or in /usr/bin), run only once dpkg's records own the file, root
// alone can change it and its folders, and its content matches the package's checksum. What
// each core family carries decides which nodes it is given.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <set>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <re2/re2.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/egress/xray_pool.hpp"

namespace zvt::egress {

namespace {

std::string realPath(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return "";
  std::string out = r;
  std::free(r);
  return out;
}

// Whether anyone but root can change the file or folder at `p` (no link in it).
bool othersCanWrite(const std::string& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return true;
  if (st.st_uid != 0) return true;
  if ((st.st_mode & S_IWOTH) != 0) return true;
  if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0) return true;
  // An access list can grant more than the mode shows; the kernel answers for this user.
  if (::getuid() != 0 && ::access(p.c_str(), W_OK) == 0) return true;
  return false;
}

std::string md5File(const std::string& path, int64_t limit) {
  auto placed = base::open_placed(path);
  if (!placed) return "";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  char buf[65536];
  int64_t got = 0;
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(placed->fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (got += n) > limit) {
      ok = false;
      break;
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n));
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, d, &len);
  EVP_MD_CTX_free(ctx);
  if (!ok) return "";
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

bool listHas(const std::string& listFile, const std::set<std::string>& want, std::string& matched) {
  auto text = base::read_placed(listFile, 64u << 20);
  if (!text) return false;
  for (auto line : base::split(*text, '\n')) {
    if (want.count(std::string(line))) {
      matched = std::string(line);
      return true;
    }
  }
  return false;
}

constexpr int64_t kCoreMax = 512ll << 20;

}  // namespace

std::string fileStamp(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return "";
  return fmt::format("{}:{}:{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

std::string xrayCore::label() const {
  return fmt::format("{} {}.{}.{}", family == coreFamily::xray ? "Xray" : "v2ray", major, minor, patch);
}

std::vector<std::string> coreArgs(const xrayCore& c) {
  // v2ray 4 has no subcommands: "run" would be read as a file name and the document ignored.
  if (c.family == coreFamily::v2ray) return {"-config", "stdin:"};
  return {"run", "-c", "stdin:"};
}

configDialect coreDialect(const xrayCore& c) {
  configDialect d;
  d.wsHostInHeaders = c.family == coreFamily::v2ray;
  // v2ray 4 refuses TLS to an IP address without a name ("either ServerName or ...").
  d.serverNameFromAddress = c.family == coreFamily::v2ray;
  return d;
}

coreGap gapOf(const xrayCore& c, const Node& n) {
  if (c.family == coreFamily::xray) return {};
  // v2ray 4: VLESS without flows, VMess, Trojan, the AEAD Shadowsocks methods; TCP and
  // WebSocket (gRPC from 4.36); TLS without a chosen client fingerprint.
  const bool grpc = c.major > 4 || (c.major == 4 && c.minor >= 36);
  std::string missing;
  if (n.Security == "reality") missing = "REALITY";
  else if (!n.Flow.empty()) missing = "the vision flow (" + n.Flow + ")";
  else if (n.Net == "xhttp") missing = "the XHTTP transport";
  else if (n.Net == "httpupgrade") missing = "the HTTPUpgrade transport";
  else if (n.Net == "grpc" && !grpc) missing = "the gRPC transport";
  else if (n.Proto == "ss" && n.Method != "aes-128-gcm" && n.Method != "aes-256-gcm" &&
           n.Method != "chacha20-poly1305" && n.Method != "chacha20-ietf-poly1305")
    missing = "the Shadowsocks method " + n.Method;
  if (missing.empty()) return {};
  return coreGap{c.label(), missing, "Xray"};
}

std::optional<xrayCore> parseCoreVersion(std::string_view out) {
  static const RE2 re(R"(^(Xray|V2Ray) (\d{1,4})\.(\d{1,4})\.(\d{1,4})\b)");
  std::string first(out.substr(0, out.find('\n')));
  std::string fam;
  int a = 0, b = 0, c = 0;
  if (!RE2::PartialMatch(first, re, &fam, &a, &b, &c)) return std::nullopt;
  xrayCore core;
  core.family = fam == "Xray" ? coreFamily::xray : coreFamily::v2ray;
  core.major = a, core.minor = b, core.patch = c;
  return core;
}

std::string packagedWhy(const std::string& dpkgDir, const std::string& file, std::string& pkg) {
  std::string real = realPath(file);
  if (real.empty()) return "it cannot be opened";
  struct stat st{};
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "it is not a regular file";

  // dpkg lists the path it unpacked; a merged /usr makes /bin/x and /usr/bin/x the same file.
  const std::set<std::string> want{file, real};
  const std::string info = base::path_join(dpkgDir, "info");
  std::string listed, list;
  const std::string name = base::base_name(file);
  // The package is most often named as the program; every record is read otherwise.
  if (listHas(base::path_join(info, name + ".list"), want, listed)) list = name + ".list";
  if (list.empty()) {
    if (DIR* d = ::opendir(info.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (!n.ends_with(".list")) continue;
        if (listHas(base::path_join(info, n), want, listed)) {
          list = n;
          break;
        }
      }
      ::closedir(d);
    }
  }
  if (list.empty()) return "no installed package owns it";
  pkg = list.substr(0, list.size() - 5);

  if (st.st_uid != 0) return "it is not owned by root";
  if (othersCanWrite(real)) return "users other than root can change it";
  for (std::string dir = base::dir_name(real);; dir = base::dir_name(dir)) {
    if (othersCanWrite(dir)) return fmt::format("users other than root can change its folder {}", dir);
    if (dir == "/" || dir.empty()) break;
  }

  auto sums = base::read_placed(base::path_join(info, pkg + ".md5sums"), 64u << 20);
  std::string want_md5;
  if (sums) {
    const std::string rel = listed.substr(1);
    for (auto line : base::split(*sums, '\n')) {
      // "<md5>  <path without the leading slash>"
      if (line.size() > 34 && line.substr(34) == rel) want_md5 = std::string(line.substr(0, 32));
    }
  }
  if (want_md5.empty()) return fmt::format("its package {} records no checksum for it", pkg);
  if (md5File(real, kCoreMax) != base::ascii_lower(want_md5))
    return fmt::format("its content differs from what the package {} installed", pkg);
  return "";
}

distroFinding findDistroCore(const std::string& dpkgDir, const std::string& pathVar,
                             const std::function<std::string(const std::string& exe, bool xrayName)>& version) {
  distroFinding out;
  std::vector<std::string> dirs;
  for (auto d : base::split(pathVar, ':'))
    if (!d.empty() && d.front() == '/') dirs.emplace_back(d);
  dirs.emplace_back("/usr/bin");
  std::set<std::string> seen;
  for (const char* name : {"xray", "v2ray"}) {
    for (const auto& dir : dirs) {
      std::string path = base::path_join(dir, name);
      struct stat st{};
      if (::stat(path.c_str(), &st) != 0) continue;
      std::string real = realPath(path);
      if (!seen.insert(real.empty() ? path : real).second) continue;
      std::string pkg;
      const std::string stamp = fileStamp(real);
      std::string why = packagedWhy(dpkgDir, path, pkg);
      if (why.empty()) {
        auto v = parseCoreVersion(version(real, std::string_view(name) == "xray"));
        if (!v) why = "it does not tell its version";
        else if (fileStamp(real) != stamp) why = "it changed while it was checked";
        else if (v->family == coreFamily::v2ray && v->major != 4)
          why = fmt::format("{} is not a core this server knows how to run", v->label());
        else {
          v->path = real;
          v->package = pkg;
          v->stamp = stamp;
          out.core = *v;
          return out;
        }
      }
      out.refused.push_back({path, why});
    }
  }
  return out;
}

// ---- the pool's packaged core ----

std::string xrayOptions::defaultDpkgDir() {
#ifdef ZVT_TEST_HOOKS
  if (const char* d = std::getenv("ZVT_TEST_DPKG_DIR"); d != nullptr && *d != '\0') return d;
#endif
  return ZVT_DPKG_ADMIN_DIR;
}

void xrayPool::logOnce(const std::string& line) {
  if (logged_.insert(line).second) base::logf("{}", line);
}

// The packaged core; looked for again after the failure memo, so one installed while the
// server runs is found without a restart. Never downloaded, upgraded or written here.
base::Result<xrayCore> xrayPool::distroCore() {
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

std::optional<coreGap> xrayPool::coreGapFor(const Node& node) {
  std::lock_guard lk(binMu_);
  if (!distro_) return std::nullopt;
  coreGap g = gapOf(*distro_, node);
  if (g.missing.empty()) return std::nullopt;
  return g;
}

}  // namespace zvt::egress
