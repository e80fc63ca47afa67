// proxies.json as the server reads it at start: whatever it holds, a book that is taken
// passes its own checks, and written again it reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "server/window/routes/proxybook.hpp"

using namespace zvt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto d = window::decodeProxyData(text);
  if (!d) return 0;
  if (!d->check()) {
    fprintf(stderr, "a book against the format was taken\n");
    std::abort();
  }
  const std::string out = window::encodeProxyData(*d);
  auto again = window::decodeProxyData(out);
  if (!again) {
    fprintf(stderr, "the written book does not read back: %s\n", again.error().message().c_str());
    std::abort();
  }
  if (!(*again == *d)) {
    fprintf(stderr, "the book changed when written again\n");
    std::abort();
  }
  return 0;
}
