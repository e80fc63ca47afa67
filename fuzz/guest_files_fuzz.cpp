// The guest server binary's outside files: the manifest guest.json (even first byte) and the
// compressed binary as the share folder's copy unpacks it (odd). A manifest entry kept is
// valid; a copy either succeeds within the unpacking limit with its digest beside it, or
// leaves the share folder as it was, with no temporary file.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/context.hpp"
#include "base/log.hpp"
#include "server/vm/fetch.hpp"
#include "server/vm/guest.hpp"

using namespace zvt;
namespace fs = std::filesystem;

namespace {

std::string dir;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, std::string_view data) { std::ofstream(p, std::ios::binary) << data; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base::set_log_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  std::string tmpl = (fs::temp_directory_path() / "guest-files-fuzz-XXXXXX").string();
  dir = ::mkdtemp(tmpl.data());
  vm::guestUnpackMax() = 1 << 20;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const fs::path root(dir);
  if ((data[0] & 1) == 0) {
    spit(root / "guest.json", body);
    for (const char* arch : {"amd64", "arm64"}) {
      auto e = vm::loadGuestFile((root / "guest.json").string(), arch);
      if (e && !vm::validGuestFile(e->file, e->sha256, e->size)) {
        fprintf(stderr, "an invalid manifest entry was kept: %s\n", e->file.c_str());
        std::abort();
      }
    }
    return 0;
  }
  const fs::path share = root / "share";
  fs::remove_all(share);
  fs::create_directories(share);
  spit(share / "zvt", "before");
  spit(root / "zvt-linux-amd64.gz", body);
  auto sum = vm::syncGuestZvt(base::Context::Background(), (root / "zvt-linux-amd64.gz").string(), share.string());
  for (const auto& e : fs::directory_iterator(share)) {
    if (e.path().filename().string().starts_with(".zvt-")) {
      fprintf(stderr, "a temporary file was left: %s\n", e.path().c_str());
      std::abort();
    }
  }
  if (!sum) {
    if (slurp(share / "zvt") != "before" || fs::exists(share / ".zvt.sum")) {
      fprintf(stderr, "a failed copy changed the share folder\n");
      std::abort();
    }
    return 0;
  }
  if (fs::file_size(share / "zvt") > vm::guestUnpackMax() || slurp(share / ".zvt.sum") != *sum + "\n" ||
      *sum != *vm::sha256File(base::Context::Background(), (root / "zvt-linux-amd64.gz").string())) {
    fprintf(stderr, "a copy broke its limit or its digest\n");
    std::abort();
  }
  return 0;
}
