// The bytes a guest writes on its port channel, read as the helper reads them: frames from
// the front while they parse, a hunt for the next HELLO after garbage. A frame that parses
// takes no more than the input, keeps to the payload limit and encodes back to its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "vmhelper/channel/frame.hpp"

using namespace zvt::vmchannel;

namespace {

void fail(const char* what) {
  fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  bool synced = size > 0 && (data[0] & 1);
  while (!in.empty()) {
    if (!synced) {
      size_t keep = 0;
      auto at = find_hello(in, &keep);
      if (keep > in.size()) fail("kept more than was read");
      if (!at) break;
      if (*at >= in.size()) fail("a HELLO past the end");
      in.remove_prefix(*at);
      synced = true;
    }
    Parsed p = parse(in);
    if (p.kind == Parsed::Need) break;
    if (p.kind == Parsed::Bad) {
      if (p.why.empty()) fail("a bad frame without its reason");
      synced = false;
      in.remove_prefix(1);
      continue;
    }
    if (p.used > in.size() || p.used < kHeader) fail("a frame of impossible size");
    if (p.frame.payload.size() > kMaxPayload + kMagic.size() + 8) fail("a payload over the limit");
    if (encode(p.frame.type, p.frame.stream, p.frame.payload) != in.substr(0, p.used)) fail("no round trip");
    in.remove_prefix(p.used);
  }
  return 0;
}
