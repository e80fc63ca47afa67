// Host-and-port helpers for telling loopback peers and pages apart.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zvt::transport {

struct HostPort {
  std::string host;
  std::string port;
};
// Splits "host:port", "[v6]:port"; nullopt when the text has no well-formed port part.
std::optional<HostPort> splitHostPort(std::string_view s);
// The host part of a host-and-port text, or the whole text when it does not split.
std::string hostOf(std::string_view s);

// The host part parsed as an IP address is loopback (127/8, ::1, IPv4-mapped 127/8).
bool loopbackRemote(std::string_view remote);
// The Host header's host part is exactly "localhost" or a loopback IP address.
bool loopbackHost(std::string_view host_header);
// Parses an IPv4 or IPv6 literal (no zone) and says whether it is loopback.
std::optional<bool> ipIsLoopback(std::string_view ip);

}  // namespace zvt::transport
