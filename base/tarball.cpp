/*
 * Unpacks a gzip-compressed tar stream in one forward pass, writing to disk as it reads. Both
 * unpack_tar_gz overloads wrap their input as a Source, a function that fills a buffer and returns
 * 0 at the end. Inflater turns that into reads of an exact length, and unpack walks the 512-byte
 * blocks on top of it. Header, data and padding must each be consumed in full, or the next header
 * is read from the wrong place. Extended headers and long names leave state behind that a
 * following member uses up.
 */
#include "base/tarball.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "base/file.hpp"
#include "base/strings.hpp"

namespace zvt::base {

namespace {

using Source = std::function<Result<size_t>(unsigned char*, size_t)>;

// The archive's bytes, inflated as they are asked for.
class Inflater {
 public:
  explicit Inflater(Source src) : src_(std::move(src)), in_(64 << 10) {}
  ~Inflater() {
    // inflateEnd belongs to a stream that inflateInit2 has set up, so a failed or skipped start
    // must not reach it.
    if (started_) inflateEnd(&z_);
  }
  Status start() {
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return Failf("gzip: cannot start");
    started_ = true;
    return Ok();
  }
  // Exactly n bytes, or an error ("truncated" when the stream ends first).
  Status read(unsigned char* out, size_t n) {
    z_.next_out = out;
    z_.avail_out = static_cast<uInt>(n);
    while (z_.avail_out > 0) {
      if (ended_) return Failf("the archive is truncated");
      if (z_.avail_in == 0) {
        const size_t got = ZVT_TRY(src_(in_.data(), in_.size()));
        if (got == 0) return Failf("the archive is truncated");
        z_.next_in = in_.data();
        z_.avail_in = static_cast<uInt>(got);
      }
      const int rc = inflate(&z_, Z_NO_FLUSH);
      // The end is just noted, because the last call can both fill the output and finish the
      // stream: this read succeeds and the next one fails. Z_BUF_ERROR means no progress was
      // possible, and the loop goes on to fetch more input.
      if (rc == Z_STREAM_END) ended_ = true;
      else if (rc != Z_OK && rc != Z_BUF_ERROR) return Failf("gzip: {}", z_.msg ? z_.msg : "corrupt data");
    }
    return Ok();
  }

 private:
  Source src_;
  std::vector<unsigned char> in_;
  z_stream z_{};
  bool started_ = false;
  bool ended_ = false;
};

constexpr size_t kBlock = 512;
// These two bound what is held in memory on the word of a header, whose size field can claim far
// more.
constexpr uint64_t kLongNameMax = 4096;
constexpr uint64_t kPaxMax = 64 * 1024;

// A field may fill its whole width without a NUL, as a name of exactly 100 bytes does, so the
// length is capped at len.
std::string field(const unsigned char* h, size_t off, size_t len) {
  const char* p = reinterpret_cast<const char*>(h + off);
  return std::string(p, ::strnlen(p, len));
}

// An octal number field (blanks and NULs around it); false for anything else, the base-256
// form of huge sizes included.
bool octal(const unsigned char* h, size_t off, size_t len, uint64_t& v) {
  v = 0;
  size_t i = off, end = off + len;
  while (i < end && h[i] == ' ') ++i;
  bool any = false;
  for (; i < end && h[i] >= '0' && h[i] <= '7'; ++i) {
    // Below 2^60, v * 8 + 7 stays under 2^63, so the next step cannot overflow.
    if (v >> 60) return false;
    v = v * 8 + (h[i] - '0');
    any = true;
  }
  for (; i < end; ++i)
    if (h[i] != ' ' && h[i] != 0) return false;
  // A field of blanks alone has no digit and gives false, which keeps it apart from a written
  // zero.
  return any;
}

// What an extended header says about the next member.
struct Pax {
  std::string path;
  // Unset differs from 0: a record with size 0 still replaces the header's size.
  std::optional<uint64_t> size;
};

// Records of the form "<length> <key>=<value>\n", the length counting the whole record.
Result<Pax> parsePax(std::string_view body) {
  Pax p;
  while (!body.empty()) {
    size_t i = 0;
    uint64_t len = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9' && i < 8) len = len * 10 + (body[i++] - '0');
    // len must reach past the digits and the space, or the subtraction below would wrap around. It
    // must also stay inside body and end on the newline, so that the next record starts right
    // after it.
    if (i == 0 || i >= body.size() || body[i] != ' ' || len <= i + 1 || len > body.size() || body[len - 1] != '\n')
      return Failf("an extended header that is not readable");
    // For "11 size=12\n", i is 2 and len is 11, so rec is the 7 bytes from offset 3: "size=12".
    const std::string_view rec = body.substr(i + 1, len - i - 2);
    body.remove_prefix(len);
    const size_t eq = rec.find('=');
    if (eq == std::string_view::npos) return Failf("an extended header that is not readable");
    const std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
    // Other keys are passed over, and a repeated key replaces the earlier value.
    if (key == "path") {
      if (value.empty() || value.find('\0') != std::string_view::npos) return Failf("an extended header's path is not usable");
      p.path = std::string(value);
    } else if (key == "size") {
      uint64_t n = 0;
      // At most 18 digits stay below 10^18, so n cannot overflow.
      if (value.empty() || value.size() > 18) return Failf("an extended header's size is not readable");
      for (char c : value) {
        if (c < '0' || c > '9') return Failf("an extended header's size is not readable");
        n = n * 10 + (c - '0');
      }
      p.size = n;
    }
  }
  return p;
}

bool checksumOk(const unsigned char* h) {
  uint64_t want = 0;
  if (!octal(h, 148, 8, want)) return false;
  uint64_t sum = 0;
  // The stored sum cannot include itself, so its eight bytes count as spaces whatever they hold.
  for (size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
  return sum == want;
}

// The member's name split into its parts; "." parts dropped. False for an absolute name, an
// empty part inside it or "..".
bool splitName(const std::string& name, std::vector<std::string>& parts) {
  parts.clear();
  if (name.empty() || name.front() == '/') return false;
  std::string_view rest = name;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  for (auto p : split(rest, '/')) {
    if (p.empty() || p == "..") return false;
    if (p == ".") continue;
    parts.emplace_back(p);
  }
  return !parts.empty();
}

// Opens (making it when missing) each folder of parts[1..n) below root, never through a link.
Result<Fd> openFolders(int root, const std::vector<std::string>& parts, size_t n) {
  // cur is replaced at each level, so it starts as a duplicate and leaves root usable for later
  // members.
  Fd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (cur.get() < 0) return Fail(ErrnoError("dup", errno));
  for (size_t i = 1; i < n; ++i) {
    if (::mkdirat(cur.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
      return Fail(ErrnoError("mkdir " + parts[i], errno));
    // EEXIST says nothing about what is there. Opening relative to the level above with these
    // flags makes a link or a file in a folder's place fail instead of being walked through.
    Fd next(::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return Fail(ErrnoError("open " + parts[i], errno));
    cur = std::move(next);
  }
  return cur;
}

Result<std::string> unpack(Source src, const std::string& dir, const TarLimits& limits) {
  Fd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) return Fail(ErrnoError("open " + dir, errno));
  Inflater in(std::move(src));
  ZVT_TRYV(in.start());
  std::string top;
  std::set<std::string> seen;
  uint64_t total = 0;
  size_t entries = 0;
  std::vector<unsigned char> buf(64 << 10);
  unsigned char h[kBlock];
  std::vector<std::string> parts;
  std::string long_name;
  Pax pax;
  bool pending_ext = false;
  for (;;) {
    ZVT_TRYV(in.read(h, kBlock));
    // One zero block is enough to stop; whatever follows it is not read.
    if (std::all_of(h, h + kBlock, [](unsigned char c) { return c == 0; })) break;  // the end
    if (!checksumOk(h)) return Failf("the archive has a corrupt header");
    std::string name = field(h, 0, 100);
    if (field(h, 257, 6) == "ustar") {  // POSIX ustar: a prefix of the name (GNU's form has none)
      const std::string prefix = field(h, 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    const char type = static_cast<char>(h[156]);
    // An unreadable mode is tolerated, as it just chooses between two file modes later. An
    // unreadable size is an error, since the place of the next header depends on it.
    uint64_t size = 0, mode = 0;
    if (!octal(h, 124, 12, size)) return Failf("{}: the size is not readable", quote(name));
    (void)octal(h, 100, 8, mode);
    // POSIX's extended headers: "x" for the next member, whose path and size it may carry;
    // "g" for the rest of the archive, none of whose keys matter here.
    if (type == 'x' || type == 'g') {
      if (size > kPaxMax) return Failf("an extended header of {} bytes", size);
      // Rounding up to whole blocks reads the padding along with the body: 32 bytes take 512. A
      // global header is read the same way before being ignored, to keep the stream on a block
      // boundary.
      std::vector<unsigned char> body((size + kBlock - 1) / kBlock * kBlock);
      ZVT_TRYV(in.read(body.data(), body.size()));
      if (type == 'g') continue;
      auto parsed = parsePax(std::string_view(reinterpret_cast<const char*>(body.data()), size));
      if (!parsed) return Fail(parsed.error());
      pax = std::move(*parsed);
      pending_ext = true;
      continue;
    }
    // The values serve one member and are then cleared. The new size must be in place before any
    // data is read by it.
    if (pending_ext) {
      pending_ext = false;
      if (pax.size) size = *pax.size;
      if (!pax.path.empty()) name = std::move(pax.path);
      pax = {};
    }
    // A waiting long name wins over both the header's name and a pax path. The clear is needed
    // because a moved-from string need not be empty, and emptiness is what marks that none is
    // waiting.
    if (!long_name.empty()) {
      name = std::move(long_name);
      long_name.clear();
    }
    // GNU tar's form of a name longer than 100 bytes: a member holding the next one's name.
    if (type == 'L') {
      if (size == 0 || size > kLongNameMax) return Failf("a long name of {} bytes", size);
      std::vector<unsigned char> ln((size + kBlock - 1) / kBlock * kBlock);
      ZVT_TRYV(in.read(ln.data(), ln.size()));
      // size may count a closing NUL; field stops there, and without one it takes all size bytes.
      long_name = field(ln.data(), 0, size);
      if (long_name.empty()) return Failf("an empty long name");
      continue;
    }
    if (type == '1' || type == '2') return Failf("{}: a link is not unpacked", quote(name));
    if (type != '0' && type != '\0' && type != '5')
      return Failf("{}: a member of type '{}' is not unpacked", quote(name), type);
    if (++entries > limits.max_entries) return Failf("the archive has more than {} members", limits.max_entries);
    if (!splitName(name, parts)) return Failf("{}: the name leads outside the folder", quote(name));
    // The first folder or file fixes top, and later ones must share it.
    if (top.empty()) top = parts[0];
    if (parts[0] != top) return Failf("{}: not inside the archive's one folder {}", quote(name), quote(top));
    std::string rel = join(parts, "/");
    // rel is the joined form without "." parts, so "top/a" and "./top/a" count as the same name. A
    // repeated folder would otherwise pass unnoticed, as openFolders accepts one that exists.
    if (!seen.insert(rel).second) return Failf("{}: the archive holds it twice", quote(name));

    if (type == '5') {
      if (size != 0) return Failf("{}: a folder with contents", quote(name));
      // The top folder's own entry makes nothing, since dir stands in its place.
      if (parts.size() > 1) ZVT_TRYV(openFolders(root.get(), parts, parts.size()));
      continue;
    }
    if (parts.size() == 1) return Failf("{}: a file outside the archive's folder", quote(name));
    // Both size limits are tested on the declared size before the file is created, so a member
    // over a limit leaves no partial file.
    if (size > limits.max_file) return Failf("{}: larger than {} bytes", quote(name), limits.max_file);
    total += size;
    if (total > limits.max_bytes) return Failf("the archive unpacks to more than {} bytes", limits.max_bytes);
    Fd parent = ZVT_TRY(openFolders(root.get(), parts, parts.size() - 1));
    // One execute bit for anyone is enough: 0100 gives 0755, 0600 gives 0644, and 04755 loses its
    // set-user-id bit.
    const mode_t fmode = (mode & 0111) ? 0755 : 0644;
    // O_EXCL fails on a name that already exists, a link included, so nothing in dir is
    // overwritten.
    Fd out(::openat(parent.get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fmode));
    if (out.get() < 0) return Fail(ErrnoError("create " + rel, errno));
    uint64_t left = size;
    while (left > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
      ZVT_TRYV(in.read(buf.data(), n));
      ZVT_TRYV(write_all(out.get(), std::string_view(reinterpret_cast<const char*>(buf.data()), n)));
      left -= n;
    }
    // The umask may have cut the mode given to openat; fchmod sets it exactly.
    if (::fchmod(out.get(), fmode) != 0) return Fail(ErrnoError("chmod " + rel, errno));
    if (::fsync(out.get()) != 0) return Fail(ErrnoError("fsync " + rel, errno));
    // Skips the filler up to the next header: 3000 bytes of data leave 72, and a multiple of 512
    // leaves none.
    if (const size_t pad = (kBlock - size % kBlock) % kBlock) ZVT_TRYV(in.read(buf.data(), pad));
  }
  // An announcement with no member after it means that something is absent, even though the end
  // block was found.
  if (!long_name.empty()) return Failf("the archive ends after a long name");
  if (pending_ext) return Failf("the archive ends after an extended header");
  if (top.empty()) return Failf("the archive is empty");
  return top;
}

}  // namespace

Result<std::string> unpack_tar_gz(int fd, const std::string& dir, const TarLimits& limits) {
  return unpack(
      [fd](unsigned char* p, size_t n) -> Result<size_t> {
        for (;;) {
          const ssize_t got = ::read(fd, p, n);
          if (got >= 0) return static_cast<size_t>(got);
          // A signal can interrupt read before a byte arrives, which says nothing about the
          // archive, so the call is repeated.
          if (errno != EINTR) return Fail(ErrnoError("read", errno));
        }
      },
      dir, limits);
}

Result<std::string> unpack_tar_gz(std::string_view data, const std::string& dir, const TarLimits& limits) {
  return unpack(
      [data](unsigned char* p, size_t n) mutable -> Result<size_t> {
        // The lambda keeps its own shrinking view, so each call goes on where the last one
        // stopped, and an empty view returns 0 as the end.
        n = std::min(n, data.size());
        std::memcpy(p, data.data(), n);
        data.remove_prefix(n);
        return n;
      },
      dir, limits);
}

}  // namespace zvt::base
