// extractPath's archives. The first byte picks the form: odd, the rest is the archive's
// bytes as they stand; even, it is a list of entries ("name\tmode\tcontent" a line, mode in
// octal with the file type bits, e.g. 120777 for a link) made into a zip with libzip, so
// that names and attributes of every kind reach the extractor. Whatever happens, nothing is
// written outside the target folder and no link is made.
#include <dirent.h>
#include <ftw.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/window/files/files.hpp"

using namespace zvt;

namespace {

void fail(const std::string& what) {
  fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

bool buildZip(const std::string& path, std::string_view plan) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) return false;
  for (std::string_view line : base::split(plan, '\n')) {
    auto parts = base::split(line, '\t');
    if (parts.empty() || parts[0].empty()) continue;
    std::string name(parts[0]);
    unsigned mode = 0100644;
    if (parts.size() > 1) mode = static_cast<unsigned>(std::strtoul(std::string(parts[1]).c_str(), nullptr, 8));
    std::string content = parts.size() > 2 ? std::string(parts[2]) : std::string();
    zip_int64_t idx;
    if (name.back() == '/') {
      idx = zip_dir_add(za, name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      // libzip frees a buffer it owns only when it is not empty.
      void* copy = nullptr;
      if (!content.empty()) {
        copy = std::malloc(content.size());
        std::memcpy(copy, content.data(), content.size());
      }
      zip_source_t* src = zip_source_buffer(za, copy, content.size(), copy != nullptr);
      if (src == nullptr) {
        std::free(copy);
        continue;
      }
      idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
      if (idx < 0) zip_source_free(src);
    }
    if (idx >= 0) zip_file_set_external_attributes(za, zip_uint64_t(idx), 0, ZIP_OPSYS_UNIX, zip_uint32_t(mode) << 16);
  }
  return zip_close(za) == 0 || (zip_discard(za), false);
}

// Every path under `dir`, links included, relative to `base`.
void walk(const std::string& dir, const std::string& rel, std::vector<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string p = dir + "/" + n, r = rel.empty() ? n : rel + "/" + n;
    out.push_back(r);
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) fail("a link was made: " + r);
    if (S_ISDIR(st.st_mode)) walk(p, r, out);
  }
  ::closedir(d);
}

int removeOne(const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string top = [] {
    base::set_log_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    char tmpl[] = "/tmp/zvt-extract-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return std::string(tmpl);
  }();
  if (size == 0) return 0;
  const std::string root = top + "/root", out = root + "/out", archive = root + "/a.zip";
  ::nftw(root.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
  if (::mkdir(root.c_str(), 0755) != 0 || ::mkdir(out.c_str(), 0755) != 0) fail("fixture");
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    if (!base::write_file_atomic(archive, rest, 0644)) fail("fixture");
  } else if (!buildZip(archive, rest)) {
    return 0;
  }

  window::ArchiveLimits limits;
  limits.maxFile = 1 << 20;
  limits.maxTotal = 4 << 20;
  window::Files files(root, {}, limits);
  int replies = 0;
  files.ExtractPath([&](const protocol::Outbound&) { ++replies; }, "r1", archive, out);
  if (replies == 0) fail("no answer");

  std::vector<std::string> found;
  walk(top, "", found);
  for (const auto& p : found) {
    if (p == "root" || p == "root/a.zip" || p == "root/out" || p.starts_with("root/out/")) continue;
    fail("written outside the target folder: " + p);
  }
  return 0;
}
