/*
 * Fetches a small JSON feed, compares its version with the running one, downloads the archive it
 * names and swaps the unpacked result in for the portable program folder. The flow is start(),
 * timers or checkNow(), check(), becomeReady(), then install(). The slow work of check() and
 * install() is handed to background() as functions that use copied values, and a second function
 * takes the result back into the Updater. These second functions and the timer callbacks lock a
 * weak pointer to life_ before they touch this. An archive gets its final name only after its
 * SHA-256 and Ed25519 signature have matched.
 */
#include "app/core/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "app/core/runprocess.hpp"
#include "app/core/xdg.hpp"
#include "base/base64.hpp"
#include "base/curl_body.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/tarball.hpp"

namespace orvane {

namespace base = zvt::base;
namespace fs = std::filesystem;

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for bytes above 127.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A version is also a file name here: digits, letters, ".", "-", "+" only.
bool plainVersion(const std::string& v) {
  // With "/" outside the accepted set and a leading "." refused, a name built from the version
  // stays inside its directory; ".." fails on its first character.
  if (v.empty() || v.size() > 64 || v[0] == '.' || v[0] == '-') return false;
  for (char c : v)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '+') return false;
  return true;
}

// Reads the dotted numbers at the front of a version: "1.12.3-dev" gives {1, 12, 3}. An empty
// string, a trailing dot as in "1.", or a letter straight after a digit gives nullopt.
std::optional<std::vector<long>> numbers(const std::string& v) {
  std::vector<long> out;
  size_t i = 0;
  while (i < v.size()) {
    if (!std::isdigit(static_cast<unsigned char>(v[i]))) return std::nullopt;
    long n = 0;
    while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) {
      n = n * 10 + (v[i] - '0');
      // Checked after each digit, so n is at most 1000000000 when it is next multiplied by ten,
      // and a long run of digits is refused before it can overflow a 64-bit long.
      if (n > 1000000000) return std::nullopt;
      ++i;
    }
    out.push_back(n);
    if (i == v.size()) break;
    if (v[i] == '.') {
      ++i;
      if (i == v.size()) return std::nullopt;
      continue;
    }
    if (v[i] != '-' && v[i] != '+') return std::nullopt;  // "49697c1": a build's hash, no version
    break;  // a suffix such as "-dev" or "+build" ends the numbers
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The key's raw or PEM form as an OpenSSL key; null when it is neither.
EVP_PKEY* loadKey(const std::string& key) {
  // The caller owns the returned key and must free it with EVP_PKEY_free. A PEM block can hold
  // other key types, so the type is checked after parsing; the raw form must decode to exactly 32
  // bytes, the size of an Ed25519 public key.
  if (key.starts_with("-----BEGIN")) {
    BIO* bio = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
    if (!bio) return nullptr;
    EVP_PKEY* k = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (k && EVP_PKEY_get_id(k) != EVP_PKEY_ED25519) {
      EVP_PKEY_free(k);
      return nullptr;
    }
    return k;
  }
  auto raw = base::base64_decode(key);
  if (!raw || raw->size() != 32) return nullptr;
  return EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw->data()),
                                     raw->size());
}

// Returns the host without its port, or an empty string when there is none to accept.
// "host:8080/feed" gives "host", and an IPv6 host keeps its brackets, "[::1]:8080" giving "[::1]",
// because its own colons would otherwise be taken for the port separator.
std::string hostOf(const std::string& url, size_t schemeLen) {
  std::string rest = url.substr(schemeLen);
  size_t end = rest.find_first_of("/?#");
  std::string auth = rest.substr(0, end);
  // In "localhost:x@other" the connection goes to "other", yet cutting at the first colon would
  // report "localhost", so the "@" has to be looked for first.
  if (auth.find('@') != std::string::npos) return {};  // no credentials in an update address
  if (auth.starts_with("[")) {
    size_t close = auth.find(']');
    return close == std::string::npos ? std::string{} : auth.substr(0, close + 1);
  }
  return auth.substr(0, auth.find(':'));
}

// What every update request shares: its address, no redirect and no signals, and a
// connection that stalls is given up.
void setFetchOptions(CURL* c, const std::string& url) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // a redirect could leave https
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 20L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
}

// Fetches a small body into memory and accepts only status 200. Since redirects are not followed,
// a 3xx answer ends as an HTTP error.
base::Result<std::string> curlFetch(const std::string& url, size_t maxBytes) {
  if (!update::allowedURL(url)) return base::Failf("refused address {}", url);
  CURL* c = curl_easy_init();
  if (!c) return base::Failf("libcurl is not available");
  base::CurlBody body;
  body.max = maxBytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  setFetchOptions(c, url);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);  // a feed is small: a dripping one is given up
  // This limit works on a size the server announces; body.max is the limit for a body whose length
  // is not known beforehand.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &base::curl_body_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Orvane updater");
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  // The size is tested before the general curl error, so that a transfer stopped for its size is
  // reported as too large and not as a write error.
  if (body.capped || rc == CURLE_FILESIZE_EXCEEDED) return base::Failf("{} is larger than {} bytes", url, maxBytes);
  if (rc != CURLE_OK) return base::Failf("{}: {}", url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
  if (status != 200) return base::Failf("{}: HTTP {}", url, status);
  return std::move(body.data);
}

// The archive goes to its file as it arrives, hashed on the way, so no archive is ever held
// whole in memory; the transfer as a whole has a time limit, so a server that drips its bytes
// cannot keep the check going.
struct ArchiveSink {
  // The descriptor is borrowed: curlDownload neither opens nor closes it. The hash context is
  // created and freed there.
  int fd = -1;
  EVP_MD_CTX* hash = nullptr;
  size_t written = 0, max = 0;
  bool capped = false, failed = false;
};

// libcurl's write callback. Returning fewer bytes than were offered makes curl stop with a write
// error, so the flags record which of the two reasons it was.
size_t sinkWrite(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<ArchiveSink*>(user);
  const size_t len = size * n;
  // Written as a subtraction because written never exceeds max, while written + len could wrap.
  // With max 100 and 90 written, a chunk of 10 passes and one of 11 sets capped.
  if (len > s->max - s->written) {
    s->capped = true;
    return 0;
  }
  if (!base::write_all(s->fd, std::string_view(p, len)) || EVP_DigestUpdate(s->hash, p, len) != 1) {
    s->failed = true;
    return 0;
  }
  s->written += len;
  return len;
}

// Writes the body to fd and returns its SHA-256 as lower-case hex. On an error the file may
// already hold part of the body, or an error page, so the caller has to discard it.
base::Result<std::string> curlDownload(const std::string& url, size_t maxBytes, int fd, double seconds) {
  if (!update::allowedURL(url)) return base::Failf("refused address {}", url);
  CURL* c = curl_easy_init();
  if (!c) return base::Failf("libcurl is not available");
  ArchiveSink sink;
  sink.fd = fd;
  sink.max = maxBytes;
  sink.hash = EVP_MD_CTX_new();
  if (!sink.hash || EVP_DigestInit_ex(sink.hash, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(sink.hash);
    curl_easy_cleanup(c);
    return base::Failf("SHA-256 failed");
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  // A timeout of 0 means no limit to curl, so zero or negative seconds become 1 ms. The upper
  // bound of 1e6 seconds gives 1e9 ms, which also fits a 32-bit long.
  const long ms = static_cast<long>(std::clamp(seconds, 0.001, 1e6) * 1000);
  setFetchOptions(c, url);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &sinkWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Orvane updater");
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Finished and freed before the results are examined, so none of the returns below leaks the
  // context.
  const bool hashed = EVP_DigestFinal_ex(sink.hash, digest, &len) == 1;
  EVP_MD_CTX_free(sink.hash);
  // The sink's own flags come before rc, because curl reports both of them as the same write
  // error.
  if (sink.capped || rc == CURLE_FILESIZE_EXCEEDED) return base::Failf("{} is larger than {} bytes", url, maxBytes);
  if (sink.failed) return base::Failf("{}: the download could not be written", url);
  if (rc == CURLE_OPERATION_TIMEDOUT) return base::Failf("{}: not downloaded within {} s", url, seconds);
  if (rc != CURLE_OK) return base::Failf("{}: {}", url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
  if (status != 200) return base::Failf("{}: HTTP {}", url, status);
  if (!hashed) return base::Failf("SHA-256 failed");
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Downloads the archive into a temporary file in the cache, checks its SHA-256 and its
// signature (over the file mapped, not read into memory) and only then gives it its name.
base::Status downloadArchive(const Updater::Options& o, const FeedEntry& entry, const std::string& url,
                             const std::string& path) {
  // The temporary file sits in the same directory as the final path, so the rename at the end
  // stays within one file system and replaces the name in one step.
  std::string tmp = base::path_join(base::dir_name(path), "." + base::base_name(path) + ".tmp-XXXXXX");
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("create a file in " + o.cacheDir, errno));
  // Used on the error paths while fd is open. Its argument is built before the call, so errno is
  // read before close and unlink can change it.
  auto fail = [&](base::Status st) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return st;
  };
  auto hash = o.download(url, o.maxArchiveBytes, fd, o.downloadSeconds);
  if (!hash) return fail(base::Fail(hash.error()));
  // Stops on the hash taken during the transfer; verifyArchive below hashes again, this time over
  // what the file really holds. The feed's hex may be in upper case, hence lower().
  if (*hash != lower(entry.sha256)) return fail(base::Failf("the archive's SHA-256 does not match the feed"));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(base::Fail(base::ErrnoError("stat " + tmp, errno)));
  const size_t size = static_cast<size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file is passed on as an empty view with a null
  // pointer, and munmap is skipped for it.
  void* map = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
  if (size && map == MAP_FAILED) return fail(base::Fail(base::ErrnoError("map " + tmp, errno)));
  auto verified = update::verifyArchive(std::string_view(static_cast<const char*>(map), size), entry.sha256,
                                        entry.signature, o.info.publicKey);
  if (map) ::munmap(map, size);
  if (!verified) return fail(verified);
  // The data is flushed before the rename, so that the final name is not given to a file whose
  // contents could still be lost in a crash.
  if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) return fail(base::Fail(base::ErrnoError("sync " + tmp, errno)));
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::ErrnoError("rename " + tmp, err));
  }
  return base::Ok();
}

// Clears a path the install uses beside the folder: nothing there, or a portable folder an
// earlier install left. Anything else is the user's and stops the install.
base::Status clearOurs(const std::string& path) {
  // symlink_status does not follow links, so a link at this path, even one to a portable folder,
  // counts as being in the way and its target is left alone. A removal that fails ends in the same
  // error.
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (!fs::exists(st)) return base::Ok();
  if (fs::is_directory(st) && fs::is_regular_file(fs::symlink_status(path + "/.orvane-portable", ec))) {
    fs::remove_all(path, ec);
    if (!ec) return base::Ok();
  }
  return base::Failf("{} is in the way", path);
}

// Gives the program's output only if it ran, was not ended by a signal and exited with 0;
// otherwise nullopt. install() uses this as its default probe.
std::optional<std::string> runVersion(const std::string& program) {
  auto r = runProcess(program, {"--version"}, base::Environ::current(), 20);
  if (!r || r->signaled || r->status != 0) return std::nullopt;
  return r->out;
}

}  // namespace

// ---- update.json -------------------------------------------------------------------------

UpdateBundleInfo UpdateBundleInfo::read(const std::string& programDir) {
  // Filled in step by step, and each early return leaves the remaining fields empty. A marked
  // folder with an absent or malformed update.json still gets its folder, but configured() then
  // answers false because the feed is empty.
  UpdateBundleInfo info;
  // The package's programs belong to the package manager.
  if (programDir.empty() || programDir.starts_with("/usr/")) return info;
  if (!base::read_placed(programDir + "/.orvane-portable", 4096)) return info;
  info.folder = programDir;
  auto text = base::read_placed(programDir + "/update.json", 64 * 1024);
  if (!text) return info;
  boost::system::error_code ec;
  auto v = boost::json::parse(*text, ec);
  if (ec || !v.is_object()) return info;
  const auto& o = v.as_object();
  if (auto* f = o.if_contains("feed"); f && f->is_string()) info.feed = std::string(f->as_string());
  if (auto* k = o.if_contains("publicKey"); k && k->is_string()) info.publicKey = std::string(k->as_string());
  return info;
}

// ---- the checks --------------------------------------------------------------------------

namespace update {

base::Result<FeedEntry> parseFeed(std::string_view json) {
  boost::system::error_code ec;
  auto v = boost::json::parse(json, ec);
  if (ec || !v.is_object()) return base::Failf("the feed is not a JSON object");
  const auto& o = v.as_object();
  FeedEntry e;
  // All four fields are required, and a member that is not a string or is empty counts as absent.
  // Only the version's form is checked here; the hash, signature and archive address are checked
  // where they are used.
  for (auto [key, field] : {std::pair{"version", &e.version}, std::pair{"archive", &e.archive},
                            std::pair{"sha256", &e.sha256}, std::pair{"signature", &e.signature}}) {
    auto* m = o.if_contains(key);
    if (!m || !m->is_string() || m->as_string().empty()) return base::Failf("the feed has no \"{}\"", key);
    *field = std::string(m->as_string());
  }
  if (!plainVersion(e.version)) return base::Failf("the feed's version \"{}\" is not a version", e.version);
  return e;
}

// Compares number by number, with missing ones counting as 0: "1.10" is newer than "1.9", and
// "1.2" equals "1.2.0". Suffixes are not compared, so "1.2.0-dev" and "1.2.0" are equal and
// neither replaces the other. A candidate without numbers is never newer.
bool isNewer(const std::string& candidate, const std::string& current) {
  auto a = numbers(candidate);
  auto b = numbers(current);
  if (!a) return false;
  if (!b) return true;  // an unnumbered build (a developer's) takes any release
  const size_t n = std::max(a->size(), b->size());
  for (size_t i = 0; i < n; ++i) {
    long x = i < a->size() ? (*a)[i] : 0;
    long y = i < b->size() ? (*b)[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

bool allowedURL(const std::string& url) {
  // Compared in lower case because schemes and host names ignore case. Plain http is accepted for
  // the loopback hosts only; https takes any host that hostOf can read.
  const std::string low = lower(url);
  if (low.starts_with("https://")) return !hostOf(low, 8).empty();
  if (low.starts_with("http://")) {
    const std::string host = hostOf(low, 7);
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
  }
  return false;
}

std::string resolveURL(const std::string& base, const std::string& ref) {
  if (ref.find("://") != std::string::npos) return ref;
  const size_t scheme = base.find("://");
  if (scheme == std::string::npos) return ref;
  const size_t pathStart = base.find('/', scheme + 3);
  const std::string origin = base.substr(0, pathStart);
  if (ref.starts_with("/")) return origin + ref;
  std::string dir = pathStart == std::string::npos ? origin + "/" : base.substr(0, base.rfind('/') + 1);
  // A slash inside a query would be taken for the end of the directory. "host/a/feed?p=x/y" first
  // gives "host/a/feed?p=x/", and searching back from the "?" then gives "host/a/".
  if (size_t q = dir.find_first_of("?#"); q != std::string::npos) dir = dir.substr(0, dir.rfind('/', q) + 1);
  return dir + ref;
}

// Checks the hash first, then the signature over the archive's bytes themselves, not over the
// hash. data may be empty.
base::Status verifyArchive(std::string_view data, const std::string& sha256Hex, const std::string& signatureB64,
                           const std::string& publicKey) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr))
    return base::Failf("SHA-256 failed");
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  if (hex != lower(sha256Hex)) return base::Failf("the archive's SHA-256 does not match the feed");
  auto sig = base::base64_decode(signatureB64);
  if (!sig || sig->size() != 64) return base::Failf("the feed's signature is not an Ed25519 signature");
  EVP_PKEY* key = loadKey(publicKey);
  if (!key) return base::Failf("the update key is not an Ed25519 public key");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest, so the digest argument is null and the whole message goes in
  // with one EVP_DigestVerify call. It cannot be fed in pieces, which is why downloadArchive maps
  // the complete file.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) return base::Failf("the archive's signature does not verify");
  return base::Ok();
}

// Parses the key and frees it again, so that configured() can turn updates off for a key that
// could not verify anything.
bool usableKey(const std::string& publicKey) {
  if (publicKey.empty() || publicKey.starts_with("$(")) return false;
  EVP_PKEY* k = loadKey(publicKey);
  if (!k) return false;
  EVP_PKEY_free(k);
  return true;
}

}  // namespace update

// ---- the updater -------------------------------------------------------------------------

struct Updater::Found {
  CheckOutcome outcome;
  // Set only with a ready outcome; empty otherwise.
  std::string archivePath;
};

Updater::Updater() = default;

Updater::Updater(MainLoop& loop, Options options) : loop_(&loop), options_(std::move(options)) {
  // A hook the caller supplies is kept, and only empty ones get the real implementation. All three
  // are later called from the functions given to background(), through copies.
  if (!options_.fetch) options_.fetch = curlFetch;
  if (!options_.download) options_.download = curlDownload;
  if (!options_.probe) options_.probe = runVersion;
  if (options_.cacheDir.empty()) options_.cacheDir = xdgDir("XDG_CACHE_HOME", ".cache") + "/orvane/updates";
}

Updater::~Updater() {
  // The default constructor is given no loop, hence the test. Background work may still be under
  // way here; its completion finds that life_ is gone and returns without using this.
  if (loop_) {
    loop_->cancel(firstTimer_);
    loop_->cancel(dailyTimer_);
  }
}

bool Updater::configured(const UpdateBundleInfo& info) {
  return !info.folder.empty() && !info.feed.empty() && update::usableKey(info.publicKey);
}

// An override that is absent or empty falls back to the feed from update.json.
std::string Updater::feedURL() const { return feedOverride && !feedOverride->empty() ? *feedOverride : options_.info.feed; }

void Updater::start(std::optional<std::string> override) {
  // A second call changes nothing, not even the override. started_ is also what lets check() and
  // checkNow() do anything.
  if (!loop_ || !configured() || started_) return;
  feedOverride = std::move(override);
  started_ = true;
  enabled = true;
  std::weak_ptr<int> life = life_;
  firstTimer_ = loop_->after(options_.firstCheck, [this, life] {
    if (!life.lock()) return;
    // This timer has fired, so its id is dropped and the destructor does not cancel it.
    firstTimer_ = 0;
    checkInBackground();
  });
  dailyTimer_ = loop_->every(options_.every, [this, life] {
    if (life.lock()) checkInBackground();
  });
  base::logf("updates: feed {}", feedURL());
  notify();
}

void Updater::checkInBackground() {
  check([](CheckOutcome) {});
}

void Updater::checkNow(std::function<void(CheckOutcome)> done) {
  if (!started_) return;
  // A version that is already downloaded is reported at once, because check() does not call done
  // in that state. done is called directly here, so it must hold a function. After a failed
  // install the call goes on to check(), which starts over.
  if (readyVersion && !installFailed()) {
    done(CheckOutcome{CheckOutcome::ready, *readyVersion, {}});
    return;
  }
  check(std::move(done));
}

void Updater::check(std::function<void(CheckOutcome)> done) {
  if (!started_ || installing_) return;
  if (installFailed()) {
    // The next check after a failed install starts over with a fresh download.
    readyVersion.reset();
    readyArchive_.clear();
    installNow = nullptr;
    failedVersion.reset();
    notify();
  }
  // Nothing is downloaded again while a version is ready. A check then only starts the install, if
  // one was asked for.
  if (readyVersion) {
    if (installWhenReady && installNow) installNow();
    return;
  }
  if (checking_) {
    // One check at a time; a second caller hears the same answer later.
    pendingChecks_.push_back(std::move(done));
    return;
  }
  checking_ = true;
  pendingChecks_.push_back(std::move(done));
  const std::string feed = feedURL();
  // Copies, because the work may outlive this Updater; the first function below must not capture
  // this.
  Options o = options_;
  std::weak_ptr<int> life = life_;
  background(
      *loop_,
      [feed, o]() -> Found {
        Found f;
        auto fail = [&](std::string msg) {
          f.outcome = CheckOutcome{CheckOutcome::failed, {}, std::move(msg)};
          return f;
        };
        if (!update::allowedURL(feed)) return fail("the update feed must be an https address");
        auto text = o.fetch(feed, update::kMaxFeedBytes);
        if (!text) return fail(text.error().message());
        auto entry = update::parseFeed(*text);
        if (!entry) return fail(entry.error().message());
        // A feed version without leading numbers also ends here, as up to date and not as an
        // error.
        if (!update::isNewer(entry->version, o.appVersion)) {
          f.outcome.kind = CheckOutcome::upToDate;
          return f;
        }
        const std::string url = update::resolveURL(feed, entry->archive);
        if (!update::allowedURL(url)) return fail("the update archive must be an https address");
        if (auto st = base::make_dirs(o.cacheDir, 0700); !st) return fail(st.error().message());
        base::remove_atomic_temps(o.cacheDir);  // a download an ended copy did not finish
        const std::string path = o.cacheDir + "/orvane-" + entry->version + ".tar.gz";
        if (auto st = downloadArchive(o, *entry, url, path); !st) return fail(st.error().message());
        f.outcome = CheckOutcome{CheckOutcome::ready, entry->version, {}};
        f.archivePath = path;
        return f;
      },
      [this, life](Found f) {
        if (!life.lock()) return;
        // The flag and the list are reset before the callbacks run, so one that calls check()
        // again starts or joins a new check and does not alter the list being walked.
        checking_ = false;
        auto waiting = std::move(pendingChecks_);
        pendingChecks_.clear();
        switch (f.outcome.kind) {
          case CheckOutcome::upToDate:
            // The wish to install ends when there is nothing newer. After a failed check it stays
            // set, so a later check that succeeds still installs.
            installWhenReady = false;
            base::logf("updates: up to date ({})", options_.appVersion);
            break;
          case CheckOutcome::failed:
            lastError = f.outcome.error;
            base::logf("updates: {}", f.outcome.error);
            notify();
            break;
          case CheckOutcome::ready:
            // Runs before the waiting callbacks, so an install asked for beforehand has already
            // begun when they hear "ready".
            becomeReady(f.outcome.version, f.archivePath);
            break;
        }
        for (auto& w : waiting)
          if (w) w(f.outcome);
      });
}

void Updater::becomeReady(const std::string& version, const std::string& archivePath) {
  base::logf("updates: {} downloaded and verified", version);
  readyVersion = version;
  readyArchive_ = archivePath;
  lastError.reset();
  failedVersion.reset();
  std::weak_ptr<int> life = life_;
  // Others may keep a copy of this function beyond the Updater's life, so it checks life_ by
  // itself.
  installNow = [this, life] {
    if (!life.lock()) return;
    install();
  };
  notify();
  // Tested after notify(), so a change an observer makes to it counts. If an observer has already
  // started the install, install() returns on installing_.
  if (installWhenReady) installNow();
}

// Unpacks into "<folder>.new", tries the programs there, and only then moves the current folder to
// "<folder>.old" and the new one into its place. Up to the first rename the current folder is
// untouched, and a failure removes the unpacked copy.
void Updater::install() {
  if (installing_ || !readyVersion || installFailed()) return;
  installing_ = true;
  const std::string folder = options_.info.folder;
  const std::string version = *readyVersion;
  const std::string archive = readyArchive_;
  Probe probe = options_.probe;
  std::weak_ptr<int> life = life_;
  background(
      *loop_,
      [folder, version, archive, probe]() -> base::Status {
        std::error_code ec;
        const std::string fresh = folder + ".new";
        const std::string old = folder + ".old";
        if (auto st = clearOurs(fresh); !st) return st;
        if (auto st = base::make_dirs(fresh, 0755); !st) return st;
        // O_NOFOLLOW makes the open fail if the archive's name has become a symbolic link.
        int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return base::Fail(base::ErrnoError("open " + archive, errno));
        auto top = base::unpack_tar_gz(fd, fresh);
        ::close(fd);
        if (!top) {
          fs::remove_all(fresh, ec);
          return base::Fail(top.error().wrap("unpack"));
        }
        // Running the new program shows that it starts on this system and is the version the feed
        // promised: for 1.4.2 its output must begin with "Orvane 1.4.2". The second program below
        // only has to exit successfully.
        auto said = probe(fresh + "/orvane");
        if (!said || !said->starts_with("Orvane " + version)) {
          fs::remove_all(fresh, ec);
          return base::Failf("the new orvane does not answer its version {}", version);
        }
        if (!probe(fresh + "/zvt")) {
          fs::remove_all(fresh, ec);
          return base::Failf("the new zvt does not answer its version");
        }
        // The old folder stays until the new copy has started (it removes "<folder>.old").
        if (auto st = clearOurs(old); !st) {
          fs::remove_all(fresh, ec);
          return st;
        }
        // The current folder has to move away first, since rename cannot replace a directory that
        // is not empty. For the same reason "<folder>.old" was cleared above.
        if (::rename(folder.c_str(), old.c_str()) != 0) {
          const int err = errno;
          fs::remove_all(fresh, ec);
          return base::Fail(base::ErrnoError("rename " + folder, err));
        }
        // Between the two renames there is no program folder under its usual name, so if this one
        // fails the old folder is moved back. err is saved first, because that move can change
        // errno.
        if (::rename(fresh.c_str(), folder.c_str()) != 0) {
          const int err = errno;
          (void)::rename(old.c_str(), folder.c_str());
          fs::remove_all(fresh, ec);
          return base::Fail(base::ErrnoError("rename " + fresh, err));
        }
        return base::Ok();
      },
      [this, life, folder, version](base::Status st) {
        if (!life.lock()) return;
        installing_ = false;
        if (!st) {
          // The wish to install is dropped, so the failed install is not repeated by itself. The
          // next check() discards the ready archive and downloads afresh.
          lastError = st.error().message();
          failedVersion = version;
          installWhenReady = false;
          base::logf("updates: installing {} failed: {}", version, *lastError);
          notify();
          return;
        }
        base::logf("updates: {} installed in {}", version, folder);
        if (onInstalled) onInstalled();
        if (relaunchInto) relaunchInto(folder + "/orvane");
      });
}

void Updater::removeOldFolder(const std::string& folder) {
  // An empty folder would make the path ".old", relative to the current directory.
  if (folder.empty()) return;
  std::error_code ec;
  const std::string old = folder + ".old";
  // Only a portable folder the swap left behind, never a folder the user happens to name so.
  if (fs::is_directory(fs::symlink_status(old, ec)) && fs::is_regular_file(fs::symlink_status(old + "/.orvane-portable", ec)))
    fs::remove_all(old, ec);
}

// The returned id is what unobserve() takes to remove the callback again.
int Updater::observe(std::function<void()> fn) { return observers_.add(std::move(fn)); }

void Updater::unobserve(int id) { observers_.remove(id); }

void Updater::notify() { observers_.notify(); }

}  // namespace orvane
