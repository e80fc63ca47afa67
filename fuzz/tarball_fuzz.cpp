// A downloaded release archive as the updater unpacks it. The first byte picks the form:
// 0 the rest is the gzip stream as it stands; 1 it is a tar stream, compressed here; 2 it is a
// list of members ("type<TAB>name<TAB>content" a line; type one tar type letter, "L" a GNU
// long name, "x" an executable file) made into a tar with sound checksums, so that names and
// types of every kind reach the reader. The archive is unpacked from memory and from a file;
// both must agree, and whatever happens nothing is written outside the target folder, nothing
// but folders and regular files is made, and the limits hold.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "base/tarball.hpp"

using namespace zvt;

namespace {

void fail(const std::string& what) {
  fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

std::string gzip(std::string_view raw) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) fail("deflateInit2");
  std::string out(deflateBound(&z, raw.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) fail("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void octal(char* at, size_t len, uint64_t v) { snprintf(at, len, "%0*llo", int(len - 1), (unsigned long long)v); }

// One header block, its checksum sound; a name over 100 bytes puts its front in the ustar prefix.
std::string header(std::string name, char type, uint64_t size, unsigned mode) {
  std::string h(512, '\0');
  if (name.size() > 100) {
    size_t cut = name.size() - 100;
    std::string prefix = name.substr(0, std::min<size_t>(cut, 155));
    name = name.substr(cut);
    memcpy(&h[345], prefix.data(), prefix.size());
  }
  memcpy(&h[0], name.data(), name.size());
  octal(&h[100], 8, mode);
  octal(&h[108], 8, 0);
  octal(&h[116], 8, 0);
  octal(&h[124], 12, size);
  octal(&h[136], 12, 0);
  h[156] = type;
  memcpy(&h[257], "ustar", 6);
  memcpy(&h[263], "00", 2);
  memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  octal(&h[148], 7, sum);
  return h;
}

std::string member(std::string_view name, char type, std::string_view body, unsigned mode) {
  std::string m = header(std::string(name), type, body.size(), mode);
  m.append(body);
  m.append((512 - body.size() % 512) % 512, '\0');
  return m;
}

std::string buildTar(std::string_view plan) {
  std::string tar;
  for (std::string_view line : base::split(plan, '\n')) {
    auto parts = base::split(line, '\t');
    if (parts.size() < 2 || parts[0].empty()) continue;
    std::string_view body = parts.size() > 2 ? parts[2] : std::string_view();
    char type = parts[0][0];
    unsigned mode = 0644;
    if (type == 'x') type = '0', mode = 0755;
    if (type == 'L') {
      std::string ln(body);
      ln.push_back('\0');
      tar += member("././@LongLink", 'L', ln, 0644);
      continue;
    }
    tar += member(parts[1], type, type == '5' ? std::string_view() : body, mode);
  }
  tar.append(1024, '\0');
  return tar;
}

struct Found {
  std::map<std::string, std::pair<bool, std::string>> files;  // path below the folder: a folder?, contents
};

// Everything below `dir`; anything but a folder or a regular file fails the run.
void walk(const std::string& dir, const std::string& rel, Found& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) fail("cannot list " + dir);
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    const std::string p = dir + "/" + n, r = rel.empty() ? n : rel + "/" + n;
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) fail("lstat " + r);
    if (S_ISDIR(st.st_mode)) {
      out.files[r] = {true, ""};
      walk(p, r, out);
    } else if (S_ISREG(st.st_mode)) {
      const mode_t m = st.st_mode & 07777;
      if (m != 0644 && m != 0755) fail("a file of mode " + std::to_string(m) + ": " + r);
      out.files[r] = {false, base::read_file(p).value_or("(unreadable)")};
    } else {
      fail("neither a folder nor a file: " + r);
    }
  }
  ::closedir(d);
}

int removeOne(const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string top = [] {
    char tmpl[] = "/tmp/zvt-tarball-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return std::string(tmpl);
  }();
  if (size == 0) return 0;
  const std::string root = top + "/root", mem = root + "/mem", file = root + "/file", gz = root + "/a.tar.gz";
  ::nftw(top.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
  if (::mkdir(top.c_str(), 0700) != 0 || ::mkdir(root.c_str(), 0755) != 0 || ::mkdir(mem.c_str(), 0755) != 0 ||
      ::mkdir(file.c_str(), 0755) != 0)
    fail("fixture");
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string archive;
  switch (data[0] % 3) {
    case 0: archive = std::string(rest); break;
    case 1: archive = gzip(rest); break;
    default: archive = gzip(buildTar(rest)); break;
  }
  if (!base::write_file_atomic(gz, archive, 0644)) fail("fixture");

  base::TarLimits limits;
  limits.max_bytes = 1 << 18;
  limits.max_file = 1 << 16;
  limits.max_entries = 64;
  auto a = base::unpack_tar_gz(archive, mem, limits);
  int fd = ::open(gz.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("fixture");
  auto b = base::unpack_tar_gz(fd, file, limits);
  ::close(fd);

  // Nothing beside the two folders and the archive.
  Found all;
  walk(top, "", all);
  for (const auto& [p, _] : all.files) {
    if (p == "root" || p == "root/a.tar.gz" || p == "root/mem" || p == "root/file" || p.starts_with("root/mem/") ||
        p.starts_with("root/file/"))
      continue;
    fail("written outside the target folder: " + p);
  }
  if (a.has_value() != b.has_value()) fail("memory and file readers disagree on success");
  if (!a) return 0;
  if (*a != *b) fail("memory and file readers name different top folders");
  if (a->empty() || a->find('/') != std::string::npos || *a == "." || *a == "..") fail("a bad top folder: " + *a);
  Found m, f;
  walk(mem, "", m);
  walk(file, "", f);
  if (m.files != f.files) fail("memory and file readers unpacked different trees");
  uint64_t total = 0;
  for (const auto& [p, entry] : m.files) {
    const auto& [folder, body] = entry;
    if (folder) continue;
    if (body.size() > limits.max_file) fail("a file over the limit: " + p);
    total += body.size();
  }
  if (total > limits.max_bytes) fail("the unpacked files exceed the limit");
  return 0;
}
