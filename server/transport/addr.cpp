#include "server/transport/addr.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace zvt::transport {

std::optional<HostPort> splitHostPort(std::string_view s) {
  size_t i = s.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t j = 0, k = 0;
  if (!s.empty() && s[0] == '[') {
    size_t end = s.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    if (end + 1 != i) return std::nullopt;  // "[::1]" or "[::1]x:80"
    host = s.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = s.substr(0, i);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (s.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (s.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(s.substr(i + 1))};
}

std::string hostOf(std::string_view s) {
  auto hp = splitHostPort(s);
  return hp ? hp->host : std::string(s);
}

std::optional<bool> ipIsLoopback(std::string_view ip) {
  if (ip.empty() || ip.size() > 64) return std::nullopt;
  std::string z(ip);
  in_addr v4{};
  if (inet_pton(AF_INET, z.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, z.c_str(), &v6) == 1) {
    static const uint8_t kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6.s6_addr, kLoop6, 16) == 0) return true;
    if (std::memcmp(v6.s6_addr, kMapped, 12) == 0) return v6.s6_addr[12] == 127;
    return false;
  }
  return std::nullopt;
}

bool loopbackRemote(std::string_view remote) { return ipIsLoopback(hostOf(remote)).value_or(false); }

bool loopbackHost(std::string_view host_header) {
  std::string h = hostOf(host_header);
  if (h == "localhost") return true;
  return ipIsLoopback(h).value_or(false);
}

}  // namespace zvt::transport
