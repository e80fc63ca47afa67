// Unpacking a zip archive found under the browse root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <vector>

#include "base/file.hpp"
#include "base/safe_path.hpp"
#include "server/window/files/files.hpp"
#include "server/window/files/files_internal.hpp"

namespace zvt::window {

using namespace files_internal;

namespace {

constexpr zip_uint8_t kOpsysFAT = 0, kOpsysNTFS = 11, kOpsysVFAT = 14, kOpsysMacOSX = 19;

struct Entry {
  zip_uint64_t index = 0;
  std::string name;  // cleaned
  bool dir = false;
  mode_t perm = 0;
  uint64_t size = 0;  // declared
};

struct ZipCloser {
  zip_t* za;
  ~ZipCloser() { zip_discard(za); }
};

// The entry's type and permission bits as its maker recorded them.
void entryMode(zip_t* za, zip_uint64_t i, const std::string& raw, Entry& e, bool& link) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  link = false;
  e.dir = !raw.empty() && raw.back() == '/';
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) != 0) return;
  if (opsys == ZIP_OPSYS_UNIX || opsys == kOpsysMacOSX) {
    mode_t m = attr >> 16;
    if (S_ISDIR(m)) e.dir = true;
    link = S_ISLNK(m);
    e.perm = m & 0777;
  } else if (opsys == kOpsysFAT || opsys == kOpsysNTFS || opsys == kOpsysVFAT) {
    if (attr & 0x10) e.dir = true;
    e.perm = (attr & 0x01) ? 0444 : 0666;
  }
}

// A link entry's target, read to see where it would lead.
base::Result<std::string> linkText(zip_t* za, zip_uint64_t i) {
  zip_file_t* zf = zip_fopen_index(za, i, 0);
  if (zf == nullptr) return base::Failf("{}", zip_strerror(za));
  std::string out(4096, '\0');
  zip_int64_t n = zip_fread(zf, out.data(), out.size());
  zip_fclose(zf);
  if (n < 0) return base::Failf("read link entry");
  out.resize(static_cast<size_t>(n));
  return out;
}

bool illegal(std::string_view cleaned) {
  return cleaned.starts_with("/") || cleaned.starts_with("..");
}

// The whole extraction's written bytes ran past its limit.
constexpr base::ErrorId kOverLimit{"extraction over its size limit"};
// An entry held more data than it declares: no archive anyone made by packing files.
constexpr base::ErrorId kLongerThanDeclared{"entry longer than declared"};

base::Status extractOne(zip_t* za, const Entry& e, int basefd, const std::string& rel, uint64_t maxFile,
                        uint64_t& budget) {
  const std::string parent = base::dir_name(rel);
  base::Fd pfd = ZVT_TRY(base::make_dirs_nofollow(basefd, parent == "." ? "" : parent, 0755));
  mode_t mode = e.perm == 0 ? 0644 : e.perm;
  base::Fd out = ZVT_TRY(base::open_at_nofollow(pfd.get(), base::base_name(rel), O_WRONLY | O_CREAT | O_TRUNC, mode));
  zip_file_t* zf = zip_fopen_index(za, e.index, 0);
  if (zf == nullptr) return base::Failf("open {}: {}", e.name, zip_strerror(za));
  std::string buf(64 * 1024, '\0');
  uint64_t written = 0;
  base::Status st;
  while (written < maxFile) {
    // What an entry declares is not trusted: the bytes actually written count, across the
    // whole extraction, and one more than the budget left stops it. Nor is an entry read
    // past its declared size: one byte more makes the archive corrupt.
    zip_uint64_t want = std::min<uint64_t>({buf.size(), maxFile - written, budget + 1, e.size - written + 1});
    zip_int64_t n = zip_fread(zf, buf.data(), want);
    if (n < 0) {
      st = base::Failf("read {}: {}", e.name, zip_file_strerror(zf));
      break;
    }
    if (n == 0) break;
    if (written + static_cast<uint64_t>(n) > e.size) {
      st = base::Fail(base::Error(kLongerThanDeclared, e.name + ": more data than its declared size"));
      break;
    }
    if (static_cast<uint64_t>(n) > budget) {
      st = base::Fail(base::Error(kOverLimit, "over the size limit"));
      break;
    }
    budget -= static_cast<uint64_t>(n);
    if (int err = base::write_all_errno(out.get(), std::string_view(buf.data(), static_cast<size_t>(n))); err != 0) {
      st = base::Fail(base::sys_error(fmt::format("write {}", rel), err));
      break;
    }
    written += static_cast<uint64_t>(n);
  }
  zip_fclose(zf);
  if (!st) return st;
  if (::close(out.release()) != 0) return base::Fail(base::sys_error("close", errno));
  return base::Ok();
}

// Little-endian fields of the zip records.
uint64_t le(std::string_view b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

bool readAt(int fd, uint64_t off, size_t n, std::string& out) {
  out.assign(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(off + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Whether two entries' data overlap, or run into the central directory, as in archives
// built so that a few compressed bytes are written out again and again. Read from the
// central directory and the local headers themselves; an archive this reading cannot
// follow is left to the byte count of the extraction.
bool entriesOverlap(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 22) return false;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t tailLen = std::min<uint64_t>(size, 22 + 65535);
  std::string tail;
  if (!readAt(fd, size - tailLen, static_cast<size_t>(tailLen), tail)) return false;
  size_t eocd = tail.rfind(std::string("PK\x05\x06", 4));
  if (eocd == std::string::npos || eocd + 22 > tail.size()) return false;
  uint64_t count = le(tail, eocd + 10, 2), cdOff = le(tail, eocd + 16, 4);
  if (count == 0xffff || cdOff == 0xffffffff) {
    // Zip64: the locator sits right before the end record.
    if (eocd < 20 || le(tail, eocd - 20, 4) != 0x07064b50) return false;
    std::string z64;
    if (!readAt(fd, le(tail, eocd - 20 + 8, 8), 56, z64) || le(z64, 0, 4) != 0x06064b50) return false;
    count = le(z64, 32, 8);
    cdOff = le(z64, 48, 8);
  }
  struct Span {
    uint64_t start, end;
  };
  std::vector<Span> spans;
  uint64_t at = cdOff;
  for (uint64_t i = 0; i < count && i < 1'000'000; ++i) {
    std::string h;
    if (!readAt(fd, at, 46, h) || le(h, 0, 4) != 0x02014b50) return false;
    uint64_t comp = le(h, 20, 4), uncomp = le(h, 24, 4), local = le(h, 42, 4);
    const size_t nameLen = le(h, 28, 2), extraLen = le(h, 30, 2), commentLen = le(h, 32, 2);
    std::string extra;
    if (!readAt(fd, at + 46 + nameLen, extraLen, extra)) return false;
    for (size_t x = 0; x + 4 <= extra.size();) {
      const size_t id = le(extra, x, 2), len = le(extra, x + 2, 2);
      if (x + 4 + len > extra.size()) break;
      if (id == 0x0001) {
        size_t p = x + 4;
        auto take = [&](uint64_t& v) {
          if (v == 0xffffffff && p + 8 <= x + 4 + len) v = le(extra, p, 8), p += 8;
        };
        take(uncomp);
        take(comp);
        take(local);
      }
      x += 4 + len;
    }
    std::string lh;
    if (!readAt(fd, local, 30, lh) || le(lh, 0, 4) != 0x04034b50) return false;
    const uint64_t data = local + 30 + le(lh, 26, 2) + le(lh, 28, 2);
    spans.push_back({local, data + comp});
    at += 46 + nameLen + extraLen + commentLen;
  }
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  for (size_t i = 0; i < spans.size(); ++i) {
    const uint64_t next = i + 1 < spans.size() ? spans[i + 1].start : cdOff;
    if (spans[i].end > next) return true;
  }
  return false;
}

}  // namespace

void Files::ExtractPath(const Reply& reply, const std::string& reqId, const std::string& path,
                        const std::string& dir) const {
  auto archive = resolveWithinRoot(path);
  if (!archive) return reply(errorK(reqId, "这个位置在「浏览目录」允许的范围之外,无法读写。"));
  auto target = resolveWithinRoot(dir.empty() ? base::dir_name(*archive) : dir);
  if (!target) return reply(errorK(reqId, "目标路径不合法"));
  if (!isDir(*target)) return reply(errorK(reqId, "目标不是文件夹"));

  // Read through a descriptor of the checked file, never through its path again.
  auto afd = base::open_nofollow(*archive, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  struct stat ast{};
  if (!afd || ::fstat(afd->get(), &ast) != 0 || !S_ISREG(ast.st_mode)) return reply(errorK(reqId, "不是有效的 zip 文件"));
  ::fcntl(afd->get(), F_SETFL, ::fcntl(afd->get(), F_GETFL) & ~O_NONBLOCK);
  // Entries that share or overlap their data are no archive anyone made by packing files.
  if (entriesOverlap(afd->get())) return reply(errorK(reqId, "不是有效的 zip 文件"));
  int zerr = 0;
  int raw = afd->release();
  zip_t* za = zip_fdopen(raw, 0, &zerr);
  if (za == nullptr) {
    ::close(raw);
    return reply(errorK(reqId, "不是有效的 zip 文件"));
  }
  ZipCloser closer{za};

  // First pass: names, and a refusal before anything is written.
  std::vector<Entry> entries;
  std::set<std::string> tops;
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t k = 0; k < n; ++k) {
    auto i = static_cast<zip_uint64_t>(k);
    zip_stat_t zs;
    if (zip_stat_index(za, i, 0, &zs) != 0 || !(zs.valid & ZIP_STAT_NAME)) {
      return reply(errorK(reqId, "不是有效的 zip 文件"));
    }
    const std::string rawName = zs.name;
    Entry e;
    e.index = i;
    e.name = base::clean_path(rawName);
    e.size = (zs.valid & ZIP_STAT_SIZE) ? zs.size : 0;
    if (e.name == "." || e.name.empty()) continue;
    if (illegal(e.name)) return reply(errorK(reqId, "压缩包里有非法路径,已拒绝"));
    bool link = false;
    entryMode(za, i, rawName, e, link);
    if (link) {
      // Written as a plain file holding the link text; still, a link that would lead out
      // of the folder marks the archive as hostile.
      auto text = linkText(za, i);
      if (!text) return reply(errorK(reqId, "解压失败:%s", {text.error().message()}));
      std::string d = base::dir_name(e.name);
      if (text->starts_with("/") || illegal(base::clean_path(d + "/" + *text))) {
        return reply(errorK(reqId, "压缩包里有非法路径,已拒绝"));
      }
    }
    tops.insert(e.name.substr(0, e.name.find('/')));
    entries.push_back(std::move(e));
  }
  if (tops.empty()) return reply(errorK(reqId, "压缩包是空的"));
  // Refused before anything is written when the entries declare more than the limit.
  uint64_t declared = 0;
  for (const auto& e : entries) {
    if (!e.dir) declared += std::min<uint64_t>(e.size, limits_.maxTotal + 1);
    if (declared > limits_.maxTotal) return reply(errorK(reqId, "解压后超过 2GB 上限,已中止"));
  }

  // Where the entries go.
  std::string base = *target;
  std::string from, to;  // first component replaced
  if (tops.size() == 1) {
    const std::string& top = *tops.begin();
    struct stat st {};
    const std::string at = base::path_join(*target, top);
    if (::lstat(at.c_str(), &st) == 0 || errno != ENOENT) {
      std::string free = uniquePath(at, limits_.uniqueTries);
      if (free.empty()) return reply(errorK(reqId, "解压失败:%s", {fmt::format("no free name for {}", at)}));
      from = top;
      to = base::base_name(free);
    }
  } else {
    std::string file = base::base_name(*archive);
    size_t dot = file.rfind('.');
    std::string stem = dot == std::string::npos ? file : file.substr(0, dot);
    std::string fresh = uniquePath(base::path_join(*target, stem), limits_.uniqueTries);
    if (fresh.empty()) return reply(errorK(reqId, "创建目录失败"));
    auto tfd = base::open_dir_nofollow(*target);
    if (!tfd || !base::make_dirs_nofollow(tfd->get(), base::base_name(fresh), 0755)) {
      return reply(errorK(reqId, "创建目录失败"));
    }
    base = fresh;
  }
  auto basefd = base::open_dir_nofollow(base);
  if (!basefd) return reply(errorK(reqId, "解压失败:%s", {basefd.error().message()}));

  // What this extraction made, removed again when it fails: the one new top-level entry,
  // or the new folder that holds them all.
  const std::string made = tops.size() == 1 ? (from.empty() ? *tops.begin() : to) : base::base_name(base);
  auto undo = [&] {
    if (auto tfd = base::open_dir_nofollow(*target)) {
      (void)base::remove_tree_at(tfd->get(), made, base::path_join(*target, made));
    }
  };

  // Second pass: write.
  uint64_t budget = limits_.maxTotal;
  for (const auto& e : entries) {
    std::string rel = e.name;
    if (!from.empty()) {
      size_t slash = rel.find('/');
      if (rel.substr(0, slash) == from) rel = to + (slash == std::string::npos ? "" : rel.substr(slash));
    }
    if (e.dir) {
      if (auto d = base::make_dirs_nofollow(basefd->get(), rel, 0755); !d) {
        undo();
        return reply(errorK(reqId, "解压失败:%s", {d.error().message()}));
      }
      continue;
    }
    if (auto st = extractOne(za, e, basefd->get(), rel, limits_.maxFile, budget); !st) {
      undo();
      if (st.error().is(kOverLimit)) return reply(errorK(reqId, "解压后超过 2GB 上限,已中止"));
      if (st.error().is(kLongerThanDeclared)) return reply(errorK(reqId, "不是有效的 zip 文件"));
      return reply(errorK(reqId, "解压失败:%s", {st.error().message()}));
    }
  }
  ListFiles(reply, reqId, *target);
}

}  // namespace zvt::window
