// A request head sent to the loopback relay: read with the relay's own parser and rules.
// Without the token nothing passes; a tunnel's target always has a host and a port; a
// forwarded request always names a host.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/egress/relay.hpp"

using namespace zvt::egress;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  RelayHead open = inspect_relay_head(bytes, "");
  if (open.kind == RelayHead::Unauthorized) std::abort();
  RelayHead guarded = inspect_relay_head(bytes, std::string(32, 'a'));
  if (guarded.kind != RelayHead::Unauthorized && guarded.kind != RelayHead::Malformed &&
      bytes.find("Basic enZ0OmFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFh") == std::string_view::npos)
    std::abort();
  if (open.kind == RelayHead::Connect) {
    std::string h, p;
    if (!split_host_port(open.target, h, p) || h.empty() || p.empty()) std::abort();
  }
  if (open.kind == RelayHead::Forward && open.host.empty()) std::abort();
  return 0;
}
