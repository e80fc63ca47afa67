/*
 * Downloads a file of known size and SHA-256 from a list of mirrors, resuming partial data.
 * fetchFrom accepts a dest that already matches, or else tries the mirrors in order; for each,
 * fetchImageFrom repeats fetchRange on dest plus ".part", checks the digest and renames the part
 * into place. fetchRange makes a single HTTP request while a StallWatch thread cancels it if data
 * stops coming. The part file carries state between attempts and mirrors: its length decides where
 * the next request starts.
 */
#include "server/vm/fetch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "server/egress/upstream.hpp"

namespace zvt::vm {

using base::Error;
using base::Status;
using Clock = std::chrono::steady_clock;

namespace {

int64_t nowNanos() { return Clock::now().time_since_epoch().count(); }

// The size of a regular file at path (not following a link), or -1.
int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

// Opens the partial file for writing without following a link or waiting on a fifo; only a
// regular file is kept.
base::Result<base::Fd> openPart(const std::string& part, bool truncate) {
  // Appending lets a resumed download continue at the end of the file without a seek. O_NONBLOCK
  // matters only for the open and is cleared once the file is known to be regular.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
  base::Fd fd(::open(part.c_str(), flags, 0600));
  if (fd.get() < 0) return base::Fail(base::ErrnoError("open " + part, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return base::Failf("{}: not a regular file", part);
  ::fchmod(fd.get(), 0600);
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Wakes every check interval and cancels the request once nothing has arrived for the stall
// limit; ends with the request.
class StallWatch {
 public:
  // The idle clock starts here, before the request is sent, so waiting for response headers counts
  // as idle time too.
  StallWatch(base::CancelFunc cancel) : cancel_(std::move(cancel)), last_(nowNanos()) {
    const auto t = fetchTuning();
    try {
      th_ = std::thread([this, t] {
        std::unique_lock lk(mu_);
        while (!cv_.wait_for(lk, t.stallCheck, [&] { return done_; })) {
          // Idle time is only looked at on each wake-up: with a check every 5 s and a limit of 30
          // s, the cancel would come roughly 30 to 35 s after the last bytes.
          const auto idle = std::chrono::nanoseconds(nowNanos() - last_.load());
          if (idle > t.stall) {
            // Set before the cancel, so that whoever sees the request fail because of it already
            // finds stalled() true.
            stalled_ = true;
            cancel_();
            return;
          }
        }
      });
    } catch (const std::system_error&) {
      // No thread to watch with: running() says so and the download is refused.
    }
  }
  ~StallWatch() {
    {
      // Setting done_ under the mutex keeps the wake-up from slipping between the thread's check
      // and its wait. The join then ensures the thread is gone before the members it uses.
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (th_.joinable()) th_.join();
  }
  bool running() const { return th_.joinable(); }
  void bytes() { last_ = nowNanos(); }
  bool stalled() const { return stalled_; }

 private:
  base::CancelFunc cancel_;
  std::atomic<int64_t> last_;
  std::atomic<bool> stalled_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread th_;
};

}  // namespace

// offset must be the current length of part, because a resumed body is appended. final tells the
// caller that another attempt is pointless; written counts only the bytes stored by this call.
RangeResult fetchRange(const base::Context& ctx, const std::string& url, const std::string& part, int64_t offset,
                       int64_t size, const Progress& progress, const Transport& transport) {
  RangeResult out;
  auto fail = [&](bool final, Error e) {
    out.final = final;
    out.status = base::Fail(std::move(e));
    return out;
  };
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") || parsed->encoded_host().empty())
    return fail(true, Error(fmt::format("malformed request for {}", base::quote(url))));

  auto [rctx, cancel] = ctx.with_cancel();
  Transport tr = transport;
  const bool direct = !tr;
  if (direct) {
    egress::HttpTransportOptions o;
    o.keep_alive = false;
    tr = egress::make_http_transport(std::nullopt, o);
  }
  egress::HttpRequest req;
  req.url = url;
  // An offset of 1000 sends "bytes=1000-", everything from byte 1000 on; a fresh start sends no
  // Range header.
  if (offset > 0) req.headers.emplace_back("Range", fmt::format("bytes={}-", offset));

  StallWatch watch(cancel);
  if (!watch.running()) {
    cancel();
    return fail(true, Error("no thread could be started"));
  }
  // A stall surfaces as an ordinary transport or read error caused by the cancel; this puts the
  // real reason in its place.
  auto stalledOr = [&](Error e) { return watch.stalled() ? Error("the download stalled") : std::move(e); };

  base::Result<std::unique_ptr<egress::HttpResponse>> resp;
  if (direct) {
    auto [hctx, hcancel] = rctx.with_timeout(fetchTuning().headerTimeout);
    resp = tr->RoundTrip(hctx, req);
    hcancel();
  } else {
    resp = tr->RoundTrip(rctx, req);
  }
  if (!resp) {
    Error e(fmt::format("Get {}: {}", base::quote(url), resp.error().message()));
    return fail(false, stalledOr(e.with_id(ErrHTTPRequest)));
  }
  egress::HttpResponse& r = **resp;
  // A cancel or a stall cuts the body's connection, so a blocked read returns.
  auto hook = rctx.on_done([&r] { r.abort(); });
  const auto closeIdle = [&] {
    if (direct) tr->CloseIdle();
  };

  bool truncate = false;
  // A 200 carries the whole file even if a range was asked for, so the part is emptied and
  // counting restarts at 0. Appending would put a full copy behind the old bytes.
  if (r.status == 200) {
    truncate = true;
    offset = 0;
  } else if (r.status != 206) {
    closeIdle();
    // A 404 ends the attempts at once, while 429 and 503 leave room for a retry.
    const bool final = r.status >= 400 && r.status <= 499 && r.status != 429;
    return fail(final, Error(fmt::format("HTTP {}", r.status)));
  }
  auto fd = openPart(part, truncate);
  if (!fd) {
    closeIdle();
    return fail(true, fd.error());
  }

  const FetchTuning t = fetchTuning();
  std::vector<char> buf(t.copyBuffer);
  auto lastNote = Clock::now();
  for (;;) {
    auto n = r.read(buf.data(), buf.size());
    if (!n) {
      closeIdle();
      return fail(false, stalledOr(n.error()));
    }
    if (*n == 0) break;
    watch.bytes();
    // Checked before writing, so the part never grows past size: with offset 900, 50 written and
    // size 1000, a chunk of 60 would reach 1010 and is refused.
    if (offset + out.written + static_cast<int64_t>(*n) > size) {
      *fd = base::Fd();
      ::unlink(part.c_str());
      closeIdle();
      return fail(true, Error("the file is larger than expected"));
    }
    if (auto w = base::write_all(fd->get(), std::string_view(buf.data(), *n)); !w) {
      closeIdle();
      return fail(true, w.error().wrap(part));
    }
    out.written += static_cast<int64_t>(*n);
    if (progress && Clock::now() - lastNote > t.progressEvery) {
      lastNote = Clock::now();
      progress(offset + out.written, size);
    }
  }
  closeIdle();
  // The data is flushed before success is reported, so the later rename does not put unwritten
  // content under the final name.
  if (::fsync(fd->get()) != 0) return fail(true, base::ErrnoError("fsync " + part, errno));
  // A short body is not final: the bytes stay in the part and the next attempt resumes after them.
  if (offset + out.written < size) return fail(false, Error("unexpected EOF"));
  return out;
}

Status fetchImageFrom(const base::Context& ctx, const std::string& url, const std::string& dest,
                      const Transport& transport, const Progress& progress, const std::string& sha256, int64_t size) {
  const std::string part = dest + ".part";
  const FetchTuning t = fetchTuning();
  Status last = base::Ok();
  for (int attempt = 0; attempt < t.attempts; ++attempt) {
    if (attempt > 0 && !ctx.sleep_for(t.pause)) return base::Fail(ctx.err());
    // Read from disk on every attempt, so whatever an earlier try or another mirror stored is
    // kept. A missing part gives -1 and starts at 0.
    int64_t offset = fileSize(part);
    if (offset < 0) offset = 0;
    if (offset > size) {
      ::unlink(part.c_str());
      offset = 0;
    }
    // A part of full length needs no request and goes straight to the digest check; an earlier
    // failure is cleared.
    if (offset == size) {
      last = base::Ok();
      break;
    }
    RangeResult r = fetchRange(ctx, url, part, offset, size, progress, transport);
    last = r.status;
    if (r.status) break;
    if (r.final) return r.status;
    // A retry that brought no bytes gives up on this URL early; one that made progress may go on
    // until the attempts run out.
    if (r.written == 0 && attempt > 0) return r.status;
  }
  if (!last) return last;
  if (progress) progress(size, size);
  auto sum = sha256File(ctx, part);
  if (!sum) return base::Fail(sum.error());
  // A part with the wrong digest has to go: at full length it would count as finished and fail the
  // same way for the next mirror.
  if (*sum != sha256) {
    ::unlink(part.c_str());
    return base::Fail(errChecksumMismatch, errChecksumMismatch.name);
  }
  if (::rename(part.c_str(), dest.c_str()) != 0) return base::Fail(base::ErrnoError("rename " + part, errno));
  return base::Ok();
}

Status fetchFrom(const base::Context& ctx, const std::vector<std::string>& mirrors, const std::string& dest,
                 const Transport& transport, const std::string& rel, const std::string& sha256, int64_t size,
                 const Progress& progress) {
  const std::string file = base::base_name(rel);
  // Without a pinned digest nothing could be verified, so nothing is fetched.
  if (sha256.empty() || size <= 0) return base::Failf("no pinned digest for {}", file);
  // The cheap size comparison comes first, so a file of the wrong length is never hashed.
  if (fileSize(dest) == size) {
    auto sum = sha256File(ctx, dest);
    if (sum && *sum == sha256) return base::Ok();
    // A hash cut short by a cancel says nothing about the file: it stays.
    if (!sum && ctx.done()) return base::Fail(ctx.err());
    ::unlink(dest.c_str());
  }
  if (mirrors.empty()) return base::Failf("no mirror for {}", file);
  ZVT_TRYV(base::make_dirs(base::dir_name(dest), 0700));
  std::optional<Error> first;
  for (const auto& m : mirrors) {
    const std::string url = m + rel;
    Status st = fetchImageFrom(ctx, url, dest, transport, progress, sha256, size);
    if (st) return st;
    if (ctx.done()) return base::Fail(ctx.err());
    // Only the first mirror's error is kept, labelled with its host, and returned if all of them
    // fail.
    if (!first) first = st.error().wrap(mirrorHost(url));
  }
  return base::Fail(*first);
}

base::Result<std::string> sha256File(const base::Context& ctx, const std::string& path) {
  auto f = base::open_placed(path);
  if (!f) return base::Fail(f.error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return base::Failf("sha256: no digest");
  std::vector<char> buf(fetchTuning().hashRead);
  for (;;) {
    // Checked before each read, so a cancel takes effect within one buffer even on a large file.
    if (ctx.done()) return base::Fail(ctx.err());
    const ssize_t n = ::read(f->fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read " + path, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), d, &len);
  std::string hex;
  hex.reserve(len * 2);
  // Two lowercase digits per byte, 0x0a giving "0a". The result is compared as plain text, so a
  // pinned digest must be lowercase as well.
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", d[i]);
  return hex;
}

// Gives a short label for error messages, without scheme, port or path. An IPv6 host comes out
// without its brackets, and an unparsable URL or empty host becomes "?".
std::string mirrorHost(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return "?";
  std::string host = u->host_type() == boost::urls::host_type::ipv6 ? u->host_ipv6_address().to_string()
                                                                     : std::string(u->encoded_host());
  return host.empty() ? "?" : host;
}

}  // namespace zvt::vm
