// The streaming opener of sealed upload bodies.
//
// Each input is used twice: fed as a sealed body in pieces of changing size (it must fail
// cleanly, as the whole-body opener does), and as content that is sealed and then opened
// piece by piece, which must give the content back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/transport/media.hpp"

using namespace zvt::transport;

namespace {

// Feeds `body` in pieces whose sizes come from `sizes`; the content opened, or nothing.
bool openInPieces(std::string_view key, std::string_view body, std::string_view sizes, std::string& out) {
  auto o = mediaOpener::start(key);
  if (!o) std::abort();
  size_t i = 0;
  while (!body.empty()) {
    size_t n = sizes.empty() ? body.size() : 1 + static_cast<uint8_t>(sizes[i++ % sizes.size()]) % 64;
    n = std::min(n, body.size());
    if (!o->put(body.substr(0, n), out)) return false;
    body.remove_prefix(n);
  }
  return static_cast<bool>(o->finish());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string key(32, 'm');
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view sizes = in.substr(0, std::min<size_t>(in.size(), 8));

  std::string out;
  const bool streamed = openInPieces(key, in, sizes, out);
  if (streamed != static_cast<bool>(mediaOpen(key, in))) std::abort();

  auto sealed = mediaSeal(key, in);
  if (!sealed) std::abort();
  std::string back;
  if (!openInPieces(key, *sealed, sizes, back) || back != in) std::abort();
  return 0;
}
