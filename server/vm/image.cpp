#include "server/vm/image.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/file.hpp"
#include "base/safe_path.hpp"
#include "base/strings.hpp"

namespace zvt::vm {

namespace {

constexpr base::ErrorId errUnexpectedEOF{"unexpected EOF"};
constexpr int64_t kCopyPiece = int64_t{1} << 20;
constexpr uint64_t kMaxVirtual = uint64_t{1} << 40;
constexpr std::string_view kQcow2Magic{"QFI\xfb", 4};
constexpr std::string_view kNotImage = "这个文件不像磁盘镜像(认 qcow2 和 raw 两种)";
constexpr std::string_view kNoRead = "没有权限读这个镜像文件";

uint32_t be32(const char* p) {
  auto u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{u[0]} << 24 | uint32_t{u[1]} << 16 | uint32_t{u[2]} << 8 | uint32_t{u[3]};
}
uint64_t be64(const char* p) { return uint64_t{be32(p)} << 32 | be32(p + 4); }

bool at(std::string_view head, size_t off, std::string_view want) {
  return head.size() >= off + want.size() && head.substr(off, want.size()) == want;
}

bool allZero(const char* p, size_t n) {
  // memcmp against the buffer shifted by one byte: all bytes equal, and the first is zero.
  return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

int64_t nanos(const struct timespec& ts) { return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec; }

// Reads exactly n bytes; a short read is an unexpected end of the file.
base::Status readFull(const ReadAt& r, char* buf, size_t n, uint64_t off) {
  auto got = r(buf, n, static_cast<int64_t>(off));
  if (!got) return base::Fail(got.error());
  if (*got != n) return base::Fail(errUnexpectedEOF, "unexpected EOF");
  return base::Ok();
}

base::Error wrapId(const base::ErrorId& id, std::string_view detail) {
  return base::Error(id, std::string(id.name) + std::string(detail));
}

// The destination while it is written: removed unless kept.
class Dest {
 public:
  explicit Dest(std::string path) : path_(std::move(path)) {}
  ~Dest() {
    if (fd_.valid()) fd_ = base::Fd();
    if (!kept_ && created_) ::unlink(path_.c_str());
  }
  base::Status create() {
    fd_ = base::Fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd_.valid()) return base::Fail(base::ErrnoError("open " + path_, errno));
    created_ = true;
    return base::Ok();
  }
  int fd() const { return fd_.get(); }
  base::Status writeAt(const char* p, size_t n, int64_t off) {
    while (n > 0) {
      ssize_t w = ::pwrite(fd_.get(), p, n, off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::Fail(base::ErrnoError("write " + path_, errno));
      p += w;
      n -= static_cast<size_t>(w);
      off += w;
    }
    return base::Ok();
  }
  base::Status truncate(int64_t len) {
    if (::ftruncate(fd_.get(), len) != 0) return base::Fail(base::ErrnoError("truncate " + path_, errno));
    return base::Ok();
  }
  // Flushed to stable storage and closed: only a disk that is really on the disk gets renamed
  // into place by its caller.
  base::Status finish() {
    if (::fsync(fd_.get()) != 0) return base::Fail(base::ErrnoError("sync " + path_, errno));
    if (::close(fd_.release()) != 0) return base::Fail(base::ErrnoError("close " + path_, errno));
    kept_ = true;
    return base::Ok();
  }

 private:
  std::string path_;
  base::Fd fd_;
  bool created_ = false, kept_ = false;
};

std::chrono::milliseconds gProbeLimit{8000};

}  // namespace

std::chrono::milliseconds& probeLimit() { return gProbeLimit; }

ReadAt fdReader(int fd) {
  return [fd](char* buf, size_t n, int64_t off) -> base::Result<size_t> {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd, buf + got, n - got, off + static_cast<int64_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return base::Fail(base::ErrnoError("read", errno));
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  };
}

base::Result<std::string> readHead(const ReadAt& r) {
  std::string head(kHeadSample, '\0');
  auto n = ZVT_TRY(r(head.data(), head.size(), 0));
  head.resize(n);
  return head;
}

std::optional<Problem> foreignFormat(std::string_view head, const ReadAt& file, int64_t size) {
  if ((head.size() >= 32774 && at(head, 32769, "CD001")) || (head.size() >= 34822 && at(head, 34817, "CD001")))
    return Problem{"这是安装光盘(ISO),不是装好系统的磁盘镜像。要用云镜像(qcow2 或 raw)", {}};
  struct Sig {
    std::string_view bytes;
    size_t off;
    const char* name;
    bool packed;
  };
  static const Sig sigs[] = {
      {{"\x1f\x8b", 2}, 0, "gzip", true},
      {{"\xfd" "7zXZ\0", 6}, 0, "xz", true},
      {{"\x28\xb5\x2f\xfd", 4}, 0, "zstd", true},
      {"BZh", 0, "bzip2", true},
      {{"PK\x03\x04", 4}, 0, "zip", true},
      {"KDMV", 0, "VMDK", false},
      {"# Disk DescriptorFile", 0, "VMDK", false},
      {{"\x7f\x10\xda\xbe", 4}, 64, "VDI", false},
      {"vhdxfile", 0, "VHDX", false},
  };
  for (const Sig& s : sigs) {
    if (!at(head, s.off, s.bytes)) continue;
    if (s.packed) return Problem{"这个镜像是压缩过的(%s),先解开再导入", {std::string(s.name)}};
    return Problem{"这种镜像格式(%s)不认,先转成 qcow2 或 raw", {std::string(s.name)}};
  }
  if (size >= 512 && file) {
    char foot[8];
    auto got = file(foot, sizeof foot, size - 512);
    if (got && *got == sizeof foot && std::string_view(foot, 8) == "conectix")
      return Problem{"这种镜像格式(%s)不认,先转成 qcow2 或 raw", {std::string("VHD")}};
  }
  return std::nullopt;
}

base::Result<qcow2Header> readQcow2Header(const ReadAt& r) {
  char h[112] = {};
  const size_t n = ZVT_TRY(r(h, sizeof h, 0));
  if (n < 72 || std::string_view(h, 4) != kQcow2Magic) return base::Fail(errNotQcow2, errNotQcow2.name);
  qcow2Header out;
  out.Version = be32(h + 4);
  if (out.Version != 2 && out.Version != 3) return base::Failf("unsupported qcow2 version {}", out.Version);
  if (be64(h + 8) != 0) return base::Failf("qcow2 images with a backing file are not supported");
  out.ClusterBits = be32(h + 20);
  if (out.ClusterBits < 9 || out.ClusterBits > 21)
    return base::Failf("bad qcow2 cluster size (2^{})", static_cast<int32_t>(out.ClusterBits));
  out.VirtualSize = be64(h + 24);
  if (out.VirtualSize < 1 || out.VirtualSize > kMaxVirtual)
    return base::Failf("bad qcow2 virtual size ({})", static_cast<int64_t>(out.VirtualSize));
  if (be32(h + 32) != 0) return base::Failf("encrypted qcow2 images are not supported");
  if (out.Version == 3) {
    if (n < 104) return base::Fail(errNotQcow2, errNotQcow2.name);
    const uint64_t features = be64(h + 72);
    if (features & 2) return base::Failf("the qcow2 image is marked corrupt");
    if (features & ~uint64_t{0b1011}) return base::Failf("the qcow2 image uses unsupported features ({:#x})", features);
    const uint32_t headerLen = be32(h + 100);
    if ((features & 8) && headerLen > 104 && n > 104 && h[104] != 0)
      return base::Failf("zstd-compressed qcow2 images are not supported");
  }
  out.L1Entries = be32(h + 36);
  out.L1Offset = be64(h + 40);
  const uint64_t span = (uint64_t{1} << out.ClusterBits) * (uint64_t{1} << out.ClusterBits) / 8;
  const uint64_t need = (out.VirtualSize + span - 1) / span;
  if (out.L1Entries < need) return base::Fail(wrapId(errBrokenQcow2, " (L1 table too short)"));
  return out;
}

base::Status convertQcow2From(const base::Context& ctx, const ReadAt& src, int64_t fileSize, const std::string& dst,
                              const ImageProgress& progress) {
  const qcow2Header hd = ZVT_TRY(readQcow2Header(src));
  const uint64_t F = static_cast<uint64_t>(std::max<int64_t>(fileSize, 0));
  Dest out(dst);
  ZVT_TRYV(out.create());
  const uint64_t vs = hd.VirtualSize;
  ZVT_TRYV(out.truncate(static_cast<int64_t>(vs)));
  const uint64_t cs = uint64_t{1} << hd.ClusterBits;
  const uint64_t n = cs / 8;
  const uint64_t span = n * cs;
  const uint64_t L = (vs + span - 1) / span;
  auto report = [&](uint64_t done) {
    if (progress) progress(static_cast<int64_t>(std::min(done, vs)), static_cast<int64_t>(vs));
  };
  // Every sum below is compared by subtraction from F, so no offset from the file can wrap.
  if (hd.L1Offset == 0 || hd.L1Offset > F || 8 * L > F - hd.L1Offset)
    return base::Fail(wrapId(errTruncatedQcow2, " (L1 table out of file)"));
  std::vector<char> l1(8 * L);
  ZVT_TRYV(readFull(src, l1.data(), l1.size(), hd.L1Offset));

  const uint64_t limit = (F > (uint64_t{1} << 56) ? UINT64_MAX : 64 * F + (uint64_t{1} << 30));
  uint64_t produced = 0;
  const uint64_t offMask = ((uint64_t{1} << 56) - 1) & ~uint64_t{511};  // bits 9 to 55
  const unsigned x = 62 - (hd.ClusterBits - 8);
  const uint64_t compOffMask = (uint64_t{1} << x) - 1;
  const uint64_t sectorMask = (uint64_t{1} << (62 - x)) - 1;
  std::vector<char> table(cs), data(cs), packed(2 * cs);

  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return base::Failf("inflate: cannot start");
  std::unique_ptr<z_stream, void (*)(z_stream*)> zguard(&zs, [](z_stream* z) { inflateEnd(z); });

  for (uint64_t i = 0; i < L; ++i) {
    if (ctx.done()) return base::Fail(ctx.err());
    const uint64_t l2off = be64(l1.data() + 8 * i) & offMask;
    if (l2off == 0) {
      report((i + 1) * span);
      continue;
    }
    if (l2off > F || cs > F - l2off) return base::Fail(wrapId(errTruncatedQcow2, " (L2 table out of file)"));
    ZVT_TRYV(readFull(src, table.data(), cs, l2off));
    uint64_t last = i * span;
    for (uint64_t j = 0; j < n; ++j) {
      const uint64_t w = (i * n + j) * cs;
      if (w >= vs) break;
      const uint64_t t = std::min(cs, vs - w);
      const uint64_t e = be64(table.data() + 8 * j);
      bool have = false;
      if (e & (uint64_t{1} << 62)) {
        const uint64_t off = e & compOffMask;
        if (off == 0 || off >= F) return base::Fail(wrapId(errTruncatedQcow2, " (compressed cluster out of file)"));
        const uint64_t sectors = (e >> x) & sectorMask;
        uint64_t len = (sectors + 1) * 512 - off % 512;
        len = std::min(len, F - off);
        ZVT_TRYV(readFull(src, packed.data(), len, off));
        if (inflateReset(&zs) != Z_OK) return base::Failf("inflate: cannot reset");
        zs.next_in = reinterpret_cast<Bytef*>(packed.data());
        zs.avail_in = static_cast<uInt>(len);
        zs.next_out = reinterpret_cast<Bytef*>(data.data());
        zs.avail_out = static_cast<uInt>(cs);
        const int rc = inflate(&zs, Z_FINISH);
        if (zs.total_out != cs) {
          const char* why = rc == Z_DATA_ERROR ? (zs.msg ? zs.msg : "invalid data") : "short data";
          return base::Fail(base::Error(errBrokenQcow2, fmt::format("{}: a compressed cluster cannot be inflated: {}",
                                                                    errBrokenQcow2.name, why)));
        }
        have = true;
        produced += t;
      } else if ((hd.Version == 3 && (e & 1)) || (e & offMask) == 0) {
        // reads as zeros
      } else {
        const uint64_t off = e & offMask;
        if (off > F || t > F - off) return base::Fail(wrapId(errTruncatedQcow2, " (data cluster out of file)"));
        ZVT_TRYV(readFull(src, data.data(), t, off));
        have = true;
        produced += t;
      }
      if (produced > limit) return base::Fail(errQcow2Expands, errQcow2Expands.name);
      if (have && !allZero(data.data(), t)) ZVT_TRYV(out.writeAt(data.data(), t, static_cast<int64_t>(w)));
      last = w + t;
      if (j % 256 == 255) {
        report(w + t);
        if (ctx.done()) return base::Fail(ctx.err());
      }
    }
    report(last);
  }
  report(vs);
  return out.finish();
}

base::Status ConvertQcow2(const base::Context& ctx, const std::string& src, const std::string& dst,
                          const ImageProgress& progress) {
  auto f = base::open_placed(src);
  if (!f) return base::Fail(f.error());
  return convertQcow2From(ctx, fdReader(f->fd.get()), static_cast<int64_t>(f->size), dst, progress);
}

base::Status ficloneFile(const std::string& src, const std::string& dst) {
  base::Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in.valid()) return base::Fail(base::ErrnoError("open " + src, errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return base::Failf("{}: not a regular file", src);
  int flags = 0;
  if (::ioctl(in.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0)
    return base::Failf("the source file has file flags set");
  base::Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out.valid()) return base::Fail(base::ErrnoError("create " + dst, errno));
  if (::ioctl(out.get(), FICLONE, in.get()) != 0 || ::fsync(out.get()) != 0) {
    const int e = errno;
    out = base::Fd();
    ::unlink(dst.c_str());
    return base::Fail(base::ErrnoError("clone " + src, e));
  }
  return base::Ok();
}

std::function<base::Status(const std::string&, const std::string&)> cloneFile = ficloneFile;

base::Status copyImage(const base::Context& ctx, const std::string& src, const std::string& dst,
                       const ImageProgress& progress) {
  ::unlink(dst.c_str());
  if (cloneFile && cloneFile(src, dst) && ::chmod(dst.c_str(), 0600) == 0) {
    struct stat st {};
    if (::stat(dst.c_str(), &st) == 0) {
      if (progress) progress(st.st_size, st.st_size);
      return base::Ok();
    }
  }
  ::unlink(dst.c_str());
  auto f = base::open_placed(src);
  if (!f) return base::Fail(f.error());
  const int64_t size = static_cast<int64_t>(f->size);
  Dest out(dst);
  ZVT_TRYV(out.create());
  const ReadAt read = fdReader(f->fd.get());
  std::vector<char> piece(kCopyPiece);
  int64_t done = 0;
  while (done < size) {
    if (ctx.done()) return base::Fail(ctx.err());
    const size_t got = ZVT_TRY(read(piece.data(), piece.size(), done));
    if (got == 0) break;
    if (!allZero(piece.data(), got)) ZVT_TRYV(out.writeAt(piece.data(), got, done));
    done += static_cast<int64_t>(got);
    if (progress) progress(done, size);
    if (got < piece.size()) break;
  }
  if (done != size) return base::Fail(errImageChanged, errImageChanged.name);
  ZVT_TRYV(out.truncate(size));
  return out.finish();
}

base::Status buildDisk(const base::Context& ctx, const importSource& src, const std::string& dst,
                       const ImageProgress& progress) {
  ZVT_TRYV(src.Kind == importKind::qcow2 ? ConvertQcow2(ctx, src.Path, dst, progress)
                                         : copyImage(ctx, src.Path, dst, progress));
  struct stat st {};
  if (::lstat(dst.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != src.Virtual) {
    ::unlink(dst.c_str());
    return base::Fail(errImageChanged, errImageChanged.name);
  }
  return base::Ok();
}

probeResult probeImport(const std::string& raw) {
  auto refuse = [](std::string_view key, std::vector<i18n::Arg> args = {}) {
    return probeResult{std::nullopt, Problem{std::string(key), std::move(args)}};
  };
  std::string path(base::trim_space(raw));
  if (path.starts_with("~/")) {
    const std::string home = base::home_dir();
    if (!home.empty()) path = base::path_join(home, path.substr(2));
  }
  if (!path.starts_with("/")) return refuse("镜像文件要写完整的路径");
  // The system would read the file before a NUL.
  if (!base::c_safe(path)) return refuse("找不到这个镜像文件");
  path = base::clean_path(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return refuse(errno == EACCES ? kNoRead : "找不到这个镜像文件");
  if (S_ISDIR(st.st_mode)) return refuse("这是一个文件夹,不是镜像文件");
  if (!S_ISREG(st.st_mode)) return refuse(kNotImage);
  if (st.st_size < kImportMin) return refuse("这个文件太小,不像系统镜像");
  auto f = base::open_placed(path);
  if (!f) return refuse(kNoRead);
  const ReadAt read = fdReader(f->fd.get());
  auto head = readHead(read);
  if (!head) return refuse("这份镜像导不进来:%s", {head.error().message()});
  if (auto p = foreignFormat(*head, read, st.st_size)) return {std::nullopt, *p};
  importSource s;
  s.Path = path;
  s.Name = base::base_name(path);
  s.Size = st.st_size;
  s.MTime = nanos(st.st_mtim);
  if (head->size() >= 4 && head->starts_with(kQcow2Magic)) {
    auto h = readQcow2Header(read);
    if (!h) return {std::nullopt, importProblem(h.error())};
    s.Kind = importKind::qcow2;
    s.Virtual = static_cast<int64_t>(h->VirtualSize);
    return {s, std::nullopt};
  }
  const bool mbr = head->size() >= 512 && static_cast<unsigned char>((*head)[510]) == 0x55 &&
                   static_cast<unsigned char>((*head)[511]) == 0xAA;
  const bool gpt = at(*head, 512, "EFI PART") || at(*head, 4096, "EFI PART");
  if (!(mbr || gpt) || st.st_size % 512 != 0) return refuse(kNotImage);
  s.Kind = importKind::raw;
  s.Virtual = st.st_size;
  return {s, std::nullopt};
}

probeResult probeImportWithin(const std::string& path) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<probeResult> r;
  };
  auto slot = std::make_shared<Slot>();
  std::thread([slot, path] {
    probeResult r = probeImport(path);
    std::lock_guard lk(slot->mu);
    slot->r = std::move(r);
    slot->cv.notify_all();
  }).detach();
  std::unique_lock lk(slot->mu);
  if (!slot->cv.wait_for(lk, gProbeLimit, [&] { return slot->r.has_value(); }))
    return {std::nullopt, Problem{"这个镜像文件半天读不出来。它是不是在云盘里、还没下载到这台电脑上?", {}}};
  return std::move(*slot->r);
}

Problem importProblem(const base::Error& err) {
  if (err.is(base::ErrNoSpace)) return diskProblem(err);
  if (err.is(errQcow2Expands))
    return {"这份镜像不对劲:它展开以后的数据远比文件本身多(文件可能被人动过手脚),没有导入", {}};
  if (err.is(errImageChanged))
    return {"导入的时候这个镜像文件变了(是不是还没下载完、或者正被别的程序写着?),没有导入", {}};
  if (err.is(errTruncatedQcow2) || err.is(errUnexpectedEOF)) return {"这份镜像不完整(是不是还没下载完?),导不进来", {}};
  if (err.is(errBrokenQcow2)) return {"这份镜像里的数据是坏的,导不进来", {}};
  return {"这份镜像导不进来:%s", {err.message()}};
}

}  // namespace zvt::vm
