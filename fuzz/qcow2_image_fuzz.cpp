// A qcow2 image held in memory, as the import reads a user's file: the head's format test, the
// header rules and, for an image small enough to convert here, the converter. A conversion either
// yields a disk of exactly the virtual size or leaves no disk at all.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/context.hpp"
#include "server/vm/image.hpp"

using namespace zvt;
namespace fs = std::filesystem;

namespace {
std::string dest;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string tmpl = (fs::temp_directory_path() / "qcow2-image-fuzz-XXXXXX").string();
  dest = std::string(::mkdtemp(tmpl.data())) + "/disk.raw.tmp";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view img(reinterpret_cast<const char*>(data), size);
  vm::ReadAt read = [img](char* buf, size_t n, int64_t off) -> base::Result<size_t> {
    if (off < 0 || static_cast<uint64_t>(off) >= img.size()) return size_t{0};
    const size_t k = std::min(n, img.size() - static_cast<size_t>(off));
    std::memcpy(buf, img.data() + off, k);
    return k;
  };
  (void)vm::foreignFormat(img.substr(0, vm::kHeadSample), read, static_cast<int64_t>(size));
  auto h = vm::readQcow2Header(read);
  if (!h) return 0;
  if (h->ClusterBits < 9 || h->ClusterBits > 21 || h->VirtualSize == 0 || h->VirtualSize > (uint64_t{1} << 40)) {
    fprintf(stderr, "a header outside the rules was accepted\n");
    std::abort();
  }
  // Bigger disks only cost time here: their writes are real.
  if (h->VirtualSize > (uint64_t{16} << 20) || h->ClusterBits > 16) return 0;
  auto st = vm::convertQcow2From(base::Context::Background(), read, static_cast<int64_t>(size), dest, nullptr);
  struct stat sb {};
  const bool there = ::stat(dest.c_str(), &sb) == 0;
  if (!st && there) {
    fprintf(stderr, "a failed conversion left its disk: %s\n", st.error().message().c_str());
    std::abort();
  }
  if (st && (!there || static_cast<uint64_t>(sb.st_size) != h->VirtualSize)) {
    fprintf(stderr, "a conversion gave a disk of the wrong size\n");
    std::abort();
  }
  ::unlink(dest.c_str());
  return 0;
}
