// The relay's control messages: one JSON object a message, keys in any letter case. A
// message that decodes is encoded back to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/transport/relay.hpp"

using namespace zvt::transport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = decodeRelayControl(in);
  if (!m) return 0;
  const std::string again = encodeRelayControl(*m);
  auto back = decodeRelayControl(again);
  if (!back || !(*back == *m)) {
    fprintf(stderr, "re-encoded as %s\n", again.c_str());
    std::abort();
  }
  return 0;
}
