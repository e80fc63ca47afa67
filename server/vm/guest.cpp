#include "server/vm/guest.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>

#include <boost/json.hpp>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "base/tarball.hpp"

namespace zvt::vm {

using base::Error;
using base::Status;

namespace {

constexpr int64_t kGuestMaxSize = 209715200;
constexpr size_t kManifestMax = 1 << 20;

bool isRegular(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int64_t regularSize(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

// Copies in to out, inflating gzip members when asked, never past guestUnpackMax().
Status copyBinary(int in, int out, bool gz) {
  std::vector<unsigned char> ibuf(256 << 10), obuf(256 << 10);
  uint64_t total = 0;
  const uint64_t max = guestUnpackMax();
  auto emit = [&](const unsigned char* p, size_t n) -> Status {
    total += n;
    if (total > max) return base::Failf("the guest zvt unpacks to more than {} bytes", max);
    return base::write_all(out, std::string_view(reinterpret_cast<const char*>(p), n));
  };
  auto readSome = [&]() -> base::Result<size_t> {
    for (;;) {
      const ssize_t n = ::read(in, ibuf.data(), ibuf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return base::Fail(base::ErrnoError("read", errno));
    }
  };
  if (!gz) {
    for (;;) {
      const size_t n = ZVT_TRY(readSome());
      if (n == 0) return base::Ok();
      ZVT_TRYV(emit(ibuf.data(), n));
    }
  }
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return base::Failf("gzip: cannot start");
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  bool ended = false;    // the last member ended exactly
  bool pending = false;  // the last call filled the output, so zlib may hold more
  for (;;) {
    if (z.avail_in == 0 && !pending) {
      const size_t n = ZVT_TRY(readSome());
      if (n == 0) break;
      z.next_in = ibuf.data();
      z.avail_in = static_cast<uInt>(n);
    }
    z.next_out = obuf.data();
    z.avail_out = static_cast<uInt>(obuf.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
      return base::Failf("gzip: {}", z.msg ? z.msg : "corrupt data");
    ZVT_TRYV(emit(obuf.data(), obuf.size() - z.avail_out));
    pending = rc != Z_STREAM_END && z.avail_out == 0;
    ended = rc == Z_STREAM_END;
    if (ended && inflateReset(&z) != Z_OK) return base::Failf("gzip: cannot go on");
    if (rc == Z_BUF_ERROR && z.avail_in != 0) return base::Failf("gzip: corrupt data");
  }
  if (!ended) return base::Failf("gzip: unexpected EOF");
  return base::Ok();
}

bool isZvtTemp(std::string_view name) { return name.starts_with(".zvt-") && name.ends_with(".tmp"); }
constexpr std::string_view kDistTemp = ".zvt-dist-";

// A portable release: the program with its lib/ and modules in one folder.
bool isRelease(const std::string& source) { return source.ends_with(".tar.gz"); }

// What of a release goes into the share beside the program; nothing else of it can reach the
// share's own files (the scripts, the key).
constexpr std::string_view kReleaseParts[] = {"lib", "libzvt_webrtc.so", "libzvt_desktop.so", "copyright"};

// Unpacks the release into a private folder in the share, then moves its parts and, last,
// the program into place.
Status placeRelease(int in, const std::string& share) {
  std::string tmp = base::path_join(share, std::string(kDistTemp) + "XXXXXX");
  if (!::mkdtemp(tmp.data())) return base::Fail(base::ErrnoError("create a folder in " + share, errno));
  struct Remove {
    std::string dir;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove{tmp};
  base::TarLimits limits;
  limits.max_bytes = limits.max_file = guestUnpackMax();
  if (auto top = base::unpack_tar_gz(in, tmp, limits); !top) return base::Fail(top.error());
  const std::string program = base::path_join(tmp, "zvt");
  if (regularSize(program) <= 0) return base::Failf("the release holds no zvt");
  for (std::string_view part : kReleaseParts) {
    const std::string from = base::path_join(tmp, std::string(part));
    const std::string to = base::path_join(share, std::string(part));
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) continue;
    std::error_code ec;
    if (S_ISDIR(st.st_mode)) std::filesystem::remove_all(to, ec);
    if (ec) return base::Failf("remove {}: {}", to, ec.message());
    if (::rename(from.c_str(), to.c_str()) != 0) return base::Fail(base::ErrnoError("rename " + to, errno));
  }
  if (::rename(program.c_str(), base::path_join(share, "zvt").c_str()) != 0)
    return base::Fail(base::ErrnoError("rename " + share + "/zvt", errno));
  return base::Ok();
}

}  // namespace

uint64_t& guestUnpackMax() {
  static uint64_t max = uint64_t{1} << 30;
  return max;
}

bool validGuestFile(std::string_view file, std::string_view sha256, int64_t size) {
  if (file.empty() || file.find_first_of("/\\:") != std::string_view::npos || file.front() == '.' ||
      !file.ends_with(".gz"))
    return false;
  if (sha256.size() != 64 || sha256.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
  return size > 0 && size <= kGuestMaxSize;
}

std::optional<GuestFile> loadGuestFile(const std::string& manifest, const std::string& arch) {
  if (manifest.empty()) return std::nullopt;
  auto text = base::read_placed(manifest, kManifestMax);
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  auto v = boost::json::parse(*text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto* files = v.as_object().if_contains("files");
  if (!files || !files->is_object()) return std::nullopt;
  const auto* e = files->as_object().if_contains(arch);
  if (!e || !e->is_object()) return std::nullopt;
  const auto& o = e->as_object();
  const auto* file = o.if_contains("file");
  const auto* sum = o.if_contains("sha256");
  const auto* size = o.if_contains("size");
  if (!file || !file->is_string() || !sum || !sum->is_string() || !size) return std::nullopt;
  int64_t n = 0;
  if (size->is_int64()) n = size->as_int64();
  else if (size->is_uint64() && size->as_uint64() <= static_cast<uint64_t>(kGuestMaxSize)) n = static_cast<int64_t>(size->as_uint64());
  else return std::nullopt;
  GuestFile g{std::string(file->as_string()), std::string(sum->as_string()), n};
  if (!validGuestFile(g.file, g.sha256, g.size)) return std::nullopt;
  return g;
}

GuestSource::GuestSource(Config cfg) : cfg_(std::move(cfg)) {
  entry_ = loadGuestFile(cfg_.GuestManifest, configArch(cfg_));
}

std::string GuestSource::guestCachePath() const {
  if (!entry_ || cfg_.Dir.empty()) return {};
  return base::path_join(base::path_join(base::path_join(cfg_.Dir, "cache/guest"), entry_->sha256), entry_->file);
}

bool GuestSource::guestCached() const { return entry_ && regularSize(guestCachePath()) == entry_->size; }

int64_t GuestSource::guestDownloadSize() const {
  if (isRegular(cfg_.GuestZvt) || !entry_ || guestCached()) return 0;
  return entry_->size;
}

std::string GuestSource::guestTargetSum(const base::Context& ctx) const {
  if (isRegular(cfg_.GuestZvt)) {
    auto s = sha256File(ctx, cfg_.GuestZvt);
    return s ? *s : std::string();
  }
  return entry_ ? entry_->sha256 : std::string();
}

std::optional<std::string> GuestSource::guestLocal(const base::Context& ctx) const {
  if (isRegular(cfg_.GuestZvt)) return cfg_.GuestZvt;
  if (guestCached()) {
    const std::string p = guestCachePath();
    auto s = sha256File(ctx, p);
    if (s && *s == entry_->sha256) return p;
    // Only a file that was read through and differs is corrupt; a cancelled hash proves nothing.
    if (s || !ctx.done()) ::unlink(p.c_str());
  }
  return std::nullopt;
}

base::Result<std::string> GuestSource::ensureGuest(const base::Context& ctx, const Progress& progress) const {
  if (auto p = guestLocal(ctx)) return *p;
  if (ctx.done()) return base::Fail(ctx.err());
  if (!entry_) return base::Failf("no guest zvt");
  std::vector<std::string> mirrors = cfg_.GuestMirrors;
  if (mirrors.empty()) {
    const std::string m = builtinGuestMirror();
    if (m.empty()) return base::Failf("no guest zvt");
    mirrors.push_back(m);
  }
  Transport tr = cfg_.Fetch ? cfg_.Fetch() : nullptr;
  const std::string dest = guestCachePath();
  ZVT_TRYV(fetchFrom(ctx, mirrors, dest, tr, entry_->sha256 + "/" + entry_->file, entry_->sha256, entry_->size,
                     progress));
  std::error_code ec;
  const auto root = std::filesystem::path(cfg_.Dir) / "cache" / "guest";
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == entry_->sha256) continue;
    std::error_code rec;
    std::filesystem::remove_all(it->path(), rec);
  }
  return dest;
}

base::Result<std::string> syncGuestZvt(const base::Context& ctx, const std::string& source, const std::string& share) {
  const std::string sum = ZVT_TRY(sha256File(ctx, source));
  if (DIR* d = ::opendir(share.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (isZvtTemp(e->d_name)) ::unlinkat(::dirfd(d), e->d_name, 0);
      if (std::string_view(e->d_name).starts_with(kDistTemp)) {
        std::error_code ec;
        std::filesystem::remove_all(base::path_join(share, e->d_name), ec);
      }
    }
    ::closedir(d);
  }
  const std::string zvt = base::path_join(share, "zvt");
  const std::string sumPath = base::path_join(share, ".zvt.sum");
  if (auto held = base::read_placed(sumPath, 4096, base::Links::Refuse);
      held && base::trim_space(*held) == sum && regularSize(zvt) > 0)
    return sum;

  auto in = base::open_placed(source);
  if (!in) return base::Fail(in.error());
  if (isRelease(source)) {
    if (auto st = placeRelease(in->fd.get(), share); !st) return base::Fail(st.error().wrap(source));
    ZVT_TRYV(writeFileAtomic(sumPath, sum + "\n", 0600));
    return sum;
  }
  std::string tmp = base::path_join(share, ".zvt-XXXXXX.tmp");
  base::Fd out(::mkostemps(tmp.data(), 4, O_CLOEXEC));
  if (out.get() < 0) return base::Fail(base::ErrnoError("create temporary file in " + share, errno));
  auto fail = [&](Error e) -> base::Result<std::string> {
    out = base::Fd();
    ::unlink(tmp.c_str());
    return base::Fail(std::move(e));
  };
  if (auto st = copyBinary(in->fd.get(), out.get(), source.ends_with(".gz")); !st) return fail(st.error().wrap(source));
  if (::fsync(out.get()) != 0) return fail(base::ErrnoError("fsync " + tmp, errno));
  if (::fchmod(out.get(), 0755) != 0) return fail(base::ErrnoError("chmod " + tmp, errno));
  if (::close(out.release()) != 0) return fail(base::ErrnoError("close " + tmp, errno));
  if (::rename(tmp.c_str(), zvt.c_str()) != 0) return fail(base::ErrnoError("rename " + zvt, errno));
  ZVT_TRYV(writeFileAtomic(sumPath, sum + "\n", 0600));
  return sum;
}

Problem guestProblem(const base::Error& err) {
  if (err.is(errChecksumMismatch)) return {"虚拟机里用的 Orvane 下载下来校验不过,请再试一次", {}};
  if (err.is(base::ErrNoSpace)) return diskProblem(err);
  return {"虚拟机里用的 Orvane 没有下载下来:%s", {netDetail(err)}};
}

}  // namespace zvt::vm
