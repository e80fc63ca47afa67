// FTP folder listings as a server sends them (MLSD and LIST, the first byte choosing which):
// no entry is empty, "." or "..", no folder has a size, no entry carries mode text, and the
// entries come sorted with folders first.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "server/remotes/ftplist.hpp"

using namespace zvt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool mlsd = (data[0] & 1) != 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto got = remotes::parseListing(body, mlsd, 1735689600);
  if (!got) return 0;
  auto fail = [](const char* what) {
    fprintf(stderr, "%s\n", what);
    std::abort();
  };
  for (size_t i = 0; i < got->size(); ++i) {
    const auto& e = (*got)[i];
    if (e.name.empty() || e.name == "." || e.name == "..") fail("a dropped name kept");
    if (e.dir && e.size != 0) fail("a folder with a size");
    if (!e.mode.empty()) fail("mode text");
    if (e.name.find('\n') != std::string::npos) fail("a line break in a name");
    if (i > 0 && e.dir && !(*got)[i - 1].dir) fail("a folder after a file");
  }
  return 0;
}
