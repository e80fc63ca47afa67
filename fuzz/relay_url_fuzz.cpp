// The relay setting (-relay-url, a pairing's relay address) as the relay leg reads it: an
// address taken has a host and a port and a path that begins at a slash, a plain one names
// this machine only, and the address it prints reads back to the same scheme, host and port.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/strings.hpp"
#include "server/transport/addr.hpp"
#include "server/transport/relay_socket.hpp"

using namespace zvt::transport;

namespace {

void fail(const char* what) {
  fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  auto ep = parseRelayURL(url);
  if (!ep) {
    if (ep.error().message().empty()) fail("a refusal without a reason");
    return 0;
  }
  if (ep->host.empty() || ep->port.empty()) fail("an address without a host or a port");
  if (!ep->prefix.empty() && ep->prefix.front() != '/') fail("a path that runs into the host");
  if (!ep->tls) {
    auto loop = ipIsLoopback(ep->host);
    if (!zvt::base::iequals_ascii(ep->host, "localhost") && !(loop && *loop)) fail("a plain address off this machine");
  }
  auto again = parseRelayURL(ep->String());
  if (!again) fail("the printed address does not read back");
  if (again->tls != ep->tls || again->host != ep->host || again->port != ep->port)
    fail("the printed address reads back as another relay");
  return 0;
}
