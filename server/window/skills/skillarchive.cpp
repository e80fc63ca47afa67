// Installing a skill from a zip archive: an allowed source, a size and digest checked while
// it streams to disk, strict unpacking into a staging folder and a swap with a backup.
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <shared_mutex>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/safe_path.hpp"
#include "base/strings.hpp"
#include "server/executor/netroute.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/accounts/runtime/runtime.hpp"
#include "server/window/skills/skills.hpp"
#include "server/window/skills/skills_internal.hpp"

namespace zvt::window {

using namespace skills_internal;

namespace {

// Bounds the size a client declares. onBody stops one byte past that size, so this also limits
// what a download can put on disk.
constexpr int64_t kMaxArchive = 20 * 1024 * 1024;
// Tested twice per entry: against the size the zip declares, when it has one, and against the
// bytes that really come out.
constexpr uint64_t kMaxFile = 10 * 1024 * 1024;
constexpr uint64_t kMaxUnpacked = 20 * 1024 * 1024;
// Counts plain files; folders and skipped entries do not use it up.
constexpr int kMaxFiles = 500;
constexpr long kDialSeconds = 15;
constexpr long kRequestSeconds = 120;

// Entries are trimmed and lower-case, either a bare host, which admits it on any port, or
// host:port, which admits that port alone. Lookups share the lock and insertions take it
// exclusively.
struct HostSet {
  std::shared_mutex mu;
  std::set<std::string> hosts;
};

HostSet& allowed() {
  static HostSet s;
  return s;
}

bool isLoopback(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// One download: the body goes to the file and the digest together, read to at most
// size + 1 bytes.
struct Download {
  // Borrowed: TmpFile in InstallSkillArchive closes it.
  int fd = -1;
  int64_t want = 0;
  int64_t got = 0;
  bool overflow = false;
  int writeErr = 0;  // errno of a failed write to the file
  // Stays 0 until the first body block arrives, so a response without a body leaves it 0.
  long status = 0;
  bool badStatus = false;
  // Starting at -1 makes 4 the lowest share that can be reported first.
  int lastPct = -1;
  CURL* curl = nullptr;
  EVP_MD_CTX* sha = nullptr;
  std::function<void(int)> progress;

  // Reports the share copied after each block, in steps of at least five.
  void report() {
    if (want <= 0) return;
    // got can end at want + 1, hence the cap: with want 1 and got 2 the quotient would be 200.
    int pct = static_cast<int>(std::min<int64_t>(100, got * 100 / want));
    if (pct < lastPct + 5) return;
    lastPct = pct;
    progress(pct);
  }
};

// libcurl takes a return value other than n as a failed write and ends the transfer, so each early
// return sets a field first that tells the caller why. The unnamed size argument is 1 by libcurl's
// contract.
size_t onBody(char* data, size_t, size_t n, void* user) {
  auto* d = static_cast<Download*>(user);
  // The headers are complete once body bytes arrive. Checking here keeps an error page out of both
  // the file and the digest.
  if (d->status == 0) curl_easy_getinfo(d->curl, CURLINFO_RESPONSE_CODE, &d->status);
  if (d->status != 200) {
    d->badStatus = true;
    return 0;
  }
  // With want 100 and got 90 there is room for 11. A block of 64 gives 11 bytes, got becomes 101
  // and the rest raises overflow. A block of exactly 11 raises nothing, and the later comparison
  // of got with size catches it. got never passes want + 1, so room cannot wrap.
  size_t room = static_cast<size_t>(d->want + 1 - d->got);
  size_t take = std::min(n, room);
  if (take > 0) {
    if (int e = base::write_all_errno(d->fd, std::string_view(data, take)); e != 0) {
      d->writeErr = e;
      return 0;
    }
    // Hashed and counted after the write succeeded, so the digest and got describe exactly the
    // bytes in the file.
    EVP_DigestUpdate(d->sha, data, take);
    d->got += static_cast<int64_t>(take);
    d->report();
  }
  if (take < n) {
    d->overflow = true;
    return 0;
  }
  return n;
}

// osErr matters just for a failed connect, where it tells a refusal from a timeout. Codes without
// a wording of their own fall through to libcurl's text, cut to 160 bytes.
std::string friendlyNetErr(CURLcode rc, long osErr, const std::string& text) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return "连接超时";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "域名解析失败(检查网络/代理)";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return "TLS 证书校验失败";
    case CURLE_COULDNT_CONNECT:
      if (osErr == ECONNREFUSED) return "连接被拒绝";
      if (osErr == ETIMEDOUT) return "连接超时";
      break;
    default:
      break;
  }
  return std::string(base::truncate_utf8_bytes(text, 160));
}

// Discarding closes the archive without writing it back, on whichever path unzipSkill returns.
struct ZipCloser {
  zip_t* za;
  ~ZipCloser() { zip_discard(za); }
};

std::string entryName(std::string_view raw) { return base::quote(raw); }

// Writes one file entry below the staging folder, counting what is really written.
base::Status writeEntry(zip_t* za, zip_uint64_t index, const std::string& raw, int stagefd, const std::string& rel,
                        mode_t mode, uint64_t& total) {
  // A file such as "docs/a.md" gets its parent "docs" created here, so an archive need not list
  // its folders. A top-level file has the parent ".", passed on as the staging folder itself.
  const std::string parent = base::dir_name(rel);
  base::Fd pfd = ZVT_TRY(base::make_dirs_nofollow(stagefd, parent == "." ? "" : parent, 0755));
  // Opened relative to the parent's descriptor. If two entries share a path, the later one
  // truncates and replaces the earlier.
  base::Fd out = ZVT_TRY(base::open_at_nofollow(pfd.get(), base::base_name(rel), O_WRONLY | O_CREAT | O_TRUNC, mode));
  // open applies the umask to the mode and leaves an existing file's mode alone; fchmod sets it
  // exactly in both cases.
  if (::fchmod(out.get(), mode) != 0) return base::Fail(base::sys_error("chmod " + rel, errno));
  zip_file_t* zf = zip_fopen_index(za, index, 0);
  if (zf == nullptr) return base::Failf("{}: {}", rel, zip_strerror(za));
  std::string buf(64 * 1024, '\0');
  uint64_t written = 0;
  base::Status st;
  for (;;) {
    zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
    if (n < 0) {
      st = base::Failf("{}: {}", rel, zip_file_strerror(zf));
      break;
    }
    if (n == 0) break;
    written += static_cast<uint64_t>(n);
    total += static_cast<uint64_t>(n);
    // Both limits are checked before the block is written, so the excess never reaches the disk.
    // 160 blocks of 64 KiB make exactly 10 MiB and pass; one more byte fails.
    if (written > kMaxFile) {
      st = base::Failf("包里文件 {} 超过 {} MB", raw, kMaxFile >> 20);
      break;
    }
    if (total > kMaxUnpacked) {
      st = base::Failf("包解压后超过 {} MB", kMaxUnpacked >> 20);
      break;
    }
    if (int e = base::write_all_errno(out.get(), std::string_view(buf.data(), static_cast<size_t>(n))); e != 0) {
      st = base::Fail(base::sys_error("write " + rel, e));
      break;
    }
  }
  // The loop leaves by break alone so that the entry is closed once here. A partly written file
  // stays behind for the caller to remove with the staging folder.
  zip_fclose(zf);
  return st;
}

}  // namespace

void AllowSkillArchiveHost(std::string_view host) {
  std::string h = base::ascii_lower(base::trim_space(host));
  if (h.empty()) return;
  HostSet& s = allowed();
  std::unique_lock l(s.mu);
  s.hosts.insert(std::move(h));
}

void allowSkillArchiveHosts(const std::string& relayURL) {
  if (auto u = boost::urls::parse_uri(base::trim_space(relayURL)); u && !u->host_address().empty())
    AllowSkillArchiveHost(std::string(u->host_address()));
  if (const char* env = std::getenv("KG_SKILL_HOSTS"))
    for (auto part : base::split(env, ',')) AllowSkillArchiveHost(part);
}

// Returns the trimmed address with its case kept, since paths may depend on it, plus the
// normalized host used for the lookup.
base::Result<ArchiveSource> skillArchiveURLOK(std::string_view address) {
  std::string_view a = base::trim_space(address);
  auto u = boost::urls::parse_uri(a);
  if (!u || u->host_address().empty()) return base::Failf("技能包地址不合法");
  std::string host = base::ascii_lower(std::string(u->host_address()));
  // An IPv6 literal loses its brackets so that "[::1]" compares equal to "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  ArchiveSource src{std::string(a), host, u->has_port() ? host + ":" + std::string(u->port()) : host};
  const std::string scheme = base::ascii_lower(std::string(u->scheme()));
  if (scheme == "https") {
    if (isLoopback(host)) return src;
    HostSet& s = allowed();
    std::shared_lock l(s.mu);
    if (s.hosts.contains(host) || s.hosts.contains(src.hostPort)) return src;
    return base::Failf("技能包主机 {} 不在允许列表里(只认技能库服务器)", host);
  }
  if (scheme == "http" && isLoopback(host)) return src;
  return base::Failf("技能包只能从 https 地址下载");
}

// The staging folder must exist already. On failure the entries unpacked so far remain in it, so
// the caller has to delete it.
base::Status unzipSkill(const std::string& archive, const std::string& staging) {
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (za == nullptr) return base::Failf("不是有效的 zip");
  ZipCloser closer{za};
  base::Fd stage = ZVT_TRY(base::open_dir_nofollow(base::clean_path(staging)));
  const zip_int64_t count = zip_get_num_entries(za, 0);
  int files = 0;
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* n = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    const std::string raw = n != nullptr ? n : "";
    // The stored name is tested before cleaning, because cleaning folds the dots away: "a/.."
    // would become "." and "a/../b" would pass as "b".
    if (raw.empty() || raw.starts_with("/") || raw.starts_with("..") || raw.find("/../") != std::string::npos ||
        raw.ends_with("/.."))
      return base::Failf("包里有非法路径 {}", entryName(raw));
    const std::string rel = base::clean_path(raw);
    if (rel == "." || rel == ".." || rel.starts_with("../")) return base::Failf("包里有非法路径 {}", entryName(raw));
    if (rel.starts_with("/")) return base::Failf("包里有越界路径 {}", entryName(raw));

    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    mode_t unixMode = 0;
    // Zip writers on Unix keep st_mode in the upper 16 bits. For other systems unixMode stays 0,
    // which below means a plain file with mode 0644.
    if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX)
      unixMode = attr >> 16;
    // The trailing slash is needed too: "sub/" stored with 0755 has no type bits that would mark
    // it as a folder.
    const bool dir = raw.ends_with("/") || S_ISDIR(unixMode);
    if (dir) {
      ZVT_TRY(base::make_dirs_nofollow(stage.get(), rel, 0755));
      continue;
    }
    // Links and other special entries are skipped; permission bits without a file type (as
    // many zip writers store them) mean a plain file.
    if ((unixMode & S_IFMT) != 0 && !S_ISREG(unixMode)) continue;

    // The count rises before the test, so file 500 passes and file 501 is refused.
    if (++files > kMaxFiles) return base::Failf("包里文件太多(>{})", kMaxFiles);
    zip_stat_t zs;
    zip_stat_init(&zs);
    // An early refusal by the declared size, which may be missing; writeEntry does the binding
    // count.
    if (zip_stat_index(za, index, 0, &zs) == 0 && (zs.valid & ZIP_STAT_SIZE) && zs.size > kMaxFile)
      return base::Failf("包里文件 {} 超过 {} MB", raw, kMaxFile >> 20);
    // Just the execute bits count: 0700 becomes 0755 and 0600 becomes 0644. Set-user-ID and
    // similar bits are dropped.
    const mode_t mode = (unixMode & 0111) != 0 ? 0755 : 0644;
    ZVT_TRY(writeEntry(za, index, raw, stage.get(), rel, mode, total));
  }
  return base::Ok();
}

// Checks the arguments first, then downloads, verifies, unpacks and swaps. Until the swap the
// installed version is not touched, and each failure sends one error reply while the local guards
// remove the temporary file and staging folder.
void InstallSkillArchive(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& dir,
                         const std::string& title, int64_t size, const std::string& address,
                         const std::string& sha256) {
  (void)m;
  auto fail = [&](const char* key, i18n::Args args = {}) { reply(protocol::ErrorK(reqId, "", key, std::move(args))); };
  const std::string name = safeName(title);
  if (name.empty()) return fail("缺少技能名");
  // The name reaches C calls, where "pdf\0x" would end at "pdf" and hit another skill's folder.
  if (!base::c_safe(name)) return fail("技能名不对");
  auto src = skillArchiveURLOK(address);
  if (!src) {
    protocol::Outbound f;
    f.type = "error";
    f.reqId = reqId;
    f.message = src.error().message();
    return reply(f);
  }
  const std::string digest = base::ascii_lower(base::trim_space(sha256));
  // Just the length is tested, 32 bytes as two hex digits each. Other characters simply never
  // match the computed digest.
  if (digest.size() != 64) return fail("缺少技能包校验值(sha256)");
  if (size < 1 || size > kMaxArchive) return fail("技能包大小不合法(上限 %d MB)", {int64_t(kMaxArchive >> 20)});
  auto scope = scopeDir(m, dir);
  const std::string base = scope ? writableSkillsBase(m, *scope) : "";
  if (base.empty()) return fail("找不到技能目录");
  if (!base::make_dirs(base, 0755)) return fail("创建技能目录失败");

  reply(skillProgress(reqId, "Downloading skill package", 5));
  const char* t = std::getenv("TMPDIR");
  // mkstemps fills in the X's in place and leaves the last 4 characters, ".zip", alone.
  std::string tmpPath = base::path_join(t != nullptr && *t != '\0' ? t : "/tmp", "zvt-skill-XXXXXX.zip");
  int fd = ::mkstemps(tmpPath.data(), 4);
  if (fd < 0) return fail("创建临时文件失败");
  struct TmpFile {
    int fd;
    std::string path;
    ~TmpFile() {
      ::close(fd);
      ::unlink(path.c_str());
    }
  } tmp{fd, tmpPath};

  executor::NetRoute route = executor::ResolveNetRoute("-default");
  // A default proxy in error stops the install instead of falling back to a direct connection.
  if (route.Err) return fail("默认的代理有问题,先到「设置 → 网络 → 代理」改好");
  const std::string proxy = route.Mode == "proxy" ? route.ProxyURL : "";

  Download d;
  d.fd = fd;
  d.want = size;
  // Maps 0..100 to 5..60, for example 40 to 27, which leaves 65 and 90 for the later stages, so
  // the bar never runs backwards.
  d.progress = [&](int p) { reply(skillProgress(reqId, "Downloading skill package", 5 + p * 55 / 100)); };
  d.sha = EVP_MD_CTX_new();
  struct ShaFree {
    EVP_MD_CTX* c;
    ~ShaFree() { EVP_MD_CTX_free(c); }
  } shaFree{d.sha};
  EVP_DigestInit_ex(d.sha, EVP_sha256(), nullptr);
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return fail("下载技能包失败:%s", {"http client unavailable"});
  d.curl = curl;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, src->url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect would lead past the source rule, so none is followed.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // The default route's proxy or none: an empty proxy keeps the environment's out.
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kDialSeconds);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kRequestSeconds);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "zvt-daemon skill-archive");
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 64L * 1024);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &d);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(curl);
  long status = d.status, osErr = 0;
  // onBody did not run if the body was empty, so the status is asked for here, before the handle
  // is freed.
  if (status == 0) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErr);
  curl_easy_cleanup(curl);
  // Tested before rc, because a block refused for its status also shows up as libcurl's write
  // error.
  if (d.badStatus || (rc == CURLE_OK && status != 200)) return fail("下载技能包失败:服务器返回 %d", {int64_t(status)});
  // An overflow is a write error for libcurl as well; it passes on to the size comparison, which
  // names the real cause.
  if (rc != CURLE_OK && !d.overflow) {
    std::string text = errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc);
    if (d.writeErr != 0) text = std::string("write: ") + std::strerror(d.writeErr);
    return fail("下载技能包失败:%s", {friendlyNetErr(rc, osErr, text)});
  }
  if (d.got != size)
    return fail("技能包大小不符(拿到 %d 字节,应为 %d)—— 服务器上的包可能刚更新,请刷新列表重试",
                {int64_t(d.got), int64_t(size)});
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_DigestFinal_ex(d.sha, md, &mdLen);
  std::string hex;
  for (unsigned i = 0; i < mdLen; ++i) hex += fmt::format("{:02x}", md[i]);
  if (hex != digest) return fail("技能包校验不通过(sha256 不符)—— 服务器上的包可能刚更新,请刷新列表重试");

  reply(skillProgress(reqId, "Verifying and extracting", 65));
  // Staged inside the skills folder so that the final rename stays on one filesystem.
  std::string staging = base::path_join(base, "." + name + ".tmp-XXXXXX");
  if (::mkdtemp(staging.data()) == nullptr) return fail("创建临时目录失败");
  struct Staging {
    std::string path;
    ~Staging() { removeTree(path); }
  } stage{staging};
  if (auto st = unzipSkill(tmpPath, staging); !st) return fail("技能包解压失败:%s", {st.error().message()});
  // lstat refuses a link, and the file must lie at the top level: "wrapped/SKILL.md" does not
  // count.
  struct stat st{};
  if (::lstat(base::path_join(staging, "SKILL.md").c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail("技能包里没有 SKILL.md");

  reply(skillProgress(reqId, "Installing skill files", 90));
  const std::string target = base::path_join(base, name);
  std::string backup;
  // lstat also sees a dangling link at the target, which is then moved aside like a folder.
  if (::lstat(target.c_str(), &st) == 0) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    backup = base::path_join(base, "." + name + ".bak-" + std::to_string(ns));
    if (::rename(target.c_str(), backup.c_str()) != 0)
      return fail("无法替换旧版本:%s", {std::string(std::strerror(errno))});
  }
  // rename cannot replace a folder that has content, which is why the old version moved first. If
  // this one fails, the backup goes back.
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    // Saved before the restoring rename can change errno.
    const std::string why = std::strerror(errno);
    if (!backup.empty()) (void)::rename(backup.c_str(), target.c_str());
    return fail("安装失败:%s", {why});
  }
  // The folder now lives at the target, so the guard has nothing left to remove.
  stage.path.clear();
  // backup is empty on a first install, and removeTree ignores an empty path.
  removeTree(backup);
  base::logf("skill: installed {} from {} ({} bytes) into {}", name, src->hostPort, size, base);
  if (scope->empty()) syncEngineSkills(m);
  reply(skillList(reqId, *scope));
}

}  // namespace zvt::window
