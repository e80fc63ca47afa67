// The outside addresses the network checks use: the direct-reach targets of the egress
// probe, the IP echo services, the geo-IP services of the exit lookup, the connectivity
// sites and the host a failed lookup dials to tell the proxy's fault from the services'.
// Each is a setting with a fixed default that a variable of the process's environment
// replaces (the probe child reads them from the environment it is started with).
#pragma once

#include <string>
#include <vector>

namespace zvt::egress {

struct connSite {
  std::string name, url;
};

struct netEndpoints {
  std::string direct4;            // ZVT_NET_DIRECT4: host:port reached by direct TCP over IPv4
  std::string direct6;            // ZVT_NET_DIRECT6: the same over IPv6
  std::string udp;                // ZVT_NET_UDP: host:port of the resolver asked over UDP
  std::string name;               // ZVT_NET_NAME: the name the probe resolves (and asks about)
  std::vector<std::string> echo;  // ZVT_NET_ECHO: the probe's IP echo services, in order
  // ZVT_NET_GEO: the exit lookup's three geo-IP sources (ipwho, ipinfo, ip-api reply forms).
  std::vector<std::string> geo;
  std::vector<std::string> realEcho;  // ZVT_NET_REAL_ECHO: the direct own-address lookup
  std::vector<connSite> conn;         // ZVT_NET_CONN: "name|url;name|url;..."
  std::string whyHost;                // ZVT_NET_WHY_HOST: host:port tunnelled to after a failure
};

// The settings with the environment's overrides, read on every call (lists split at blanks).
netEndpoints endpoints();

}  // namespace zvt::egress
