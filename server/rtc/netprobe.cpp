#include "server/rtc/netprobe.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/log.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"
#include "fmt/format.h"

namespace zvt::rtc {

namespace {

constexpr std::array<std::string_view, 19> kVirtualPrefixes = {
    "utun", "tun", "tap", "bridge", "vmnet", "awdl", "llw", "lo", "gif", "stf",
    "ipsec", "ppp", "docker", "veth", "virbr", "wg", "tailscale", "zt", "anpi"};

// Any address reached through the default route will do: connecting a UDP socket sends
// nothing, the system only picks the route. A documentation address names no service.
constexpr const char* kRouteProbeAddr = "192.0.2.1";

constexpr uint32_t kCookie = 0x2112A442;

std::optional<uint32_t> ipv4Of(const std::string& ip) {
  in_addr a{};
  if (inet_pton(AF_INET, ip.c_str(), &a) == 1) return ntohl(a.s_addr);
  in6_addr b{};
  if (inet_pton(AF_INET6, ip.c_str(), &b) == 1 && IN6_IS_ADDR_V4MAPPED(&b)) {
    uint32_t v;
    std::memcpy(&v, &b.s6_addr[12], 4);
    return ntohl(v);
  }
  return std::nullopt;
}

std::string v4text(uint32_t v) {
  return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

bool privateV4(uint32_t v) {
  return (v >> 24) == 10 || (v >> 20) == ((172u << 4) | 1) || (v >> 16) == ((192u << 8) | 168);
}
bool linkLocalV4(uint32_t v) { return (v >> 16) == ((169u << 8) | 254); }

// Loopback, multicast, link-local, or IPv6 of those kinds.
struct ipKind {
  bool ok = false, loopback = false, multicast = false, linkLocal = false;
  std::string canon;
};
ipKind kindOf(std::string ip) {
  ipKind k;
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  if (auto pct = ip.find('%'); pct != std::string::npos) ip.resize(pct);
  in_addr a{};
  if (inet_pton(AF_INET, ip.c_str(), &a) == 1) {
    uint32_t v = ntohl(a.s_addr);
    k = {true, (v >> 24) == 127, (v >> 28) == 14, linkLocalV4(v), v4text(v)};
    return k;
  }
  in6_addr b{};
  if (inet_pton(AF_INET6, ip.c_str(), &b) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&b)) {
      uint32_t v;
      std::memcpy(&v, &b.s6_addr[12], 4);
      v = ntohl(v);
      return {true, (v >> 24) == 127, (v >> 28) == 14, linkLocalV4(v), v4text(v)};
    }
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &b, buf, sizeof buf);
    return {true, IN6_IS_ADDR_LOOPBACK(&b) != 0, IN6_IS_ADDR_MULTICAST(&b) != 0, IN6_IS_ADDR_LINKLOCAL(&b) != 0, buf};
  }
  return k;
}

// "host:port" split as the network layer does; false when it does not split.
bool splitHostPort(const std::string& s, std::string& host, std::string& port) {
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    return true;
  }
  auto c = s.rfind(':');
  if (c == std::string::npos || s.find(':') != c) return false;
  host = s.substr(0, c);
  port = s.substr(c + 1);
  return true;
}

}  // namespace

NetTuning& netTuning() {
  static NetTuning* t = new NetTuning();
  return *t;
}

bool virtualIface(const std::string& name) {
  for (auto p : kVirtualPrefixes)
    if (name.starts_with(p)) return true;
  return false;
}

bool inTunnelRange(const std::string& ip) {
  auto v = ipv4Of(ip);
  return v && (*v >> 17) == ((198u << 7) | (18u >> 1));
}

std::vector<ifaceAddr> listInterfaces() {
  std::vector<ifaceAddr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    out.push_back({i->ifa_name, (i->ifa_flags & IFF_UP) != 0, (i->ifa_flags & IFF_LOOPBACK) != 0, buf});
  }
  freeifaddrs(list);
  return out;
}

namespace {

std::string defaultSourceAddr() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  inet_pton(AF_INET, kRouteProbeAddr, &to.sin_addr);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in me{};
    socklen_t n = sizeof me;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&me), &n) == 0) out = v4text(ntohl(me.sin_addr.s_addr));
  }
  close(fd);
  return out;
}

}  // namespace

netInfo probeNetFrom(const std::string& defaultAddr, const std::vector<ifaceAddr>& ifaces) {
  netInfo n;
  n.defaultAddr = defaultAddr;
  for (const auto& a : ifaces) {
    if (!a.up || a.loopback) continue;
    auto v = ipv4Of(a.ip);
    if (!v) continue;
    if (n.defaultIface.empty() && !defaultAddr.empty() && v4text(*v) == defaultAddr) n.defaultIface = a.name;
    if (n.physAddr.empty() && !virtualIface(a.name) && privateV4(*v) && !inTunnelRange(a.ip) && !linkLocalV4(*v)) {
      n.physIface = a.name;
      n.physAddr = v4text(*v);
    }
  }
  return n;
}

netInfo probeNet() { return probeNetFrom(defaultSourceAddr(), listInterfaces()); }

bool tunnelDefault(const netInfo& n) {
  if (n.defaultIface.empty()) return false;
  if (virtualIface(n.defaultIface)) return true;
  return inTunnelRange(n.defaultAddr);
}

std::string advisoryFor(const netInfo& n, const std::string& iceBind) {
  if (!tunnelDefault(n)) return "";
  if (!n.physAddr.empty() && iceBind == "1")
    return fmt::format(
        "default route goes through VPN tunnel {} ({}): remote-desktop UDP has been re-bound to physical interface "
        "{} ({}) to bypass the tunnel.",
        n.defaultIface, n.defaultAddr, n.physIface, n.physAddr);
  if (!n.physAddr.empty())
    return fmt::format(
        "default route goes through VPN tunnel {} ({}). If remote desktop cannot connect, route the relay IP directly "
        "in the VPN, or set ZVT_ICE_BIND=1 to bind UDP to physical interface {}.",
        n.defaultIface, n.defaultAddr, n.physIface);
  return fmt::format(
      "default route goes through VPN tunnel {} ({}) and no physical LAN IP was found: remote-desktop UDP may be "
      "dropped by the tunnel. Either route the relay IP directly in the VPN, or turn TUN mode off.",
      n.defaultIface, n.defaultAddr);
}

namespace {
std::string envOf(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

std::string NetAdvisory() { return advisoryFor(probeNet(), envOf("ZVT_ICE_BIND")); }

bool boundNet::rebindHost(const std::string& host) const {
  if (host.empty()) return true;
  auto k = kindOf(host);
  if (!k.ok) return false;
  return !k.loopback && !k.multicast && k.canon != phys;
}

std::string boundNet::listenAddr(const std::string& network, const std::string& addr) const {
  if (!network.starts_with("udp")) return addr;
  std::string host, port;
  if (!splitHostPort(addr, host, port) || port == "5353" || !rebindHost(host)) return addr;
  return phys.find(':') != std::string::npos ? "[" + phys + "]:" + port : phys + ":" + port;
}

iceSettings bindEngine(bool allowBind, const netInfo& n, const std::vector<ifaceAddr>& ifaces) {
  iceSettings s;
  s.custom = true;
  if (allowBind && tunnelDefault(n) && !n.physAddr.empty()) {
    // Every wildcard listen lands on the physical address, so it is the only one gathered on.
    boundNet b{n.physAddr};
    std::string host, port;
    std::string a = b.listenAddr("udp4", "0.0.0.0:0");
    if (splitHostPort(a, host, port)) s.localAddrs.push_back(host);
    s.mdnsQueryOnly = true;
    return s;
  }
  // Filters only: no candidates on tunnel-range or link-local addresses, nor, when a physical
  // interface exists, on virtual interfaces.
  for (const auto& a : ifaces) {
    if (!a.up || a.loopback) continue;
    auto k = kindOf(a.ip);
    if (!k.ok || k.linkLocal || inTunnelRange(a.ip)) continue;
    if (!n.physAddr.empty() && virtualIface(a.name)) continue;
    s.localAddrs.push_back(k.canon);
  }
  return s;
}

iceSettings settingEngine() {
  std::string bind = envOf("ZVT_ICE_BIND");
  if (bind == "0") return {};
  auto ifaces = listInterfaces();
  netInfo n = probeNetFrom(defaultSourceAddr(), ifaces);
  if (bind == "1") return bindEngine(true, n, ifaces);
  if (!tunnelDefault(n) || n.physAddr.empty()) return {};
  if (auto pub = publicVia(n.physAddr, "")) {
    base::logf(
        "rtc: default route is tunnel {}; running ICE on physical interface {} ({}) instead, public address {} — the "
        "phone can connect directly instead of via the relay",
        n.defaultIface, n.physIface, n.physAddr, pub->text());
    return bindEngine(true, n, ifaces);
  }
  base::logf(
      "rtc: default route is tunnel {} but the STUN probe from physical interface {} got no public address; keeping "
      "the WebRTC stack's defaults",
      n.defaultIface, n.physIface);
  return {};
}

std::string publicAddr::text() const { return fmt::format("{}:{}", ip, port); }

std::string defaultSTUNAddr() {
  std::string s(base::trim_space(envOf("ZVT_STUN")));
  return s.empty() ? netTuning().defaultSTUN : s;
}

namespace {

struct probeCache {
  std::mutex mu;
  bool has = false;
  std::string local;
  std::chrono::steady_clock::time_point at;
  std::optional<publicAddr> result;
};
probeCache& cache() {
  static probeCache* c = new probeCache();
  return *c;
}

}  // namespace

void resetProbeCache() {
  std::lock_guard lk(cache().mu);
  cache().has = false;
}

std::optional<publicAddr> publicVia(const std::string& localAddr, const std::string& server) {
  if (localAddr.empty()) return std::nullopt;
  std::string srv = server.empty() ? defaultSTUNAddr() : server;
  auto& c = cache();
  // Held for the whole probe, so callers at the same moment wait for one answer.
  std::lock_guard lk(c.mu);
  auto now = netTuning().now();
  if (c.has && c.local == localAddr && now - c.at < netTuning().cacheTTL) return c.result;
  auto r = stunReflex(localAddr, srv, netTuning().probeLimit);
  c.has = true;
  c.local = localAddr;
  c.at = now;
  c.result = r;
  return r;
}

std::optional<publicAddr> parseBindingAnswer(std::string_view d, std::string_view txid) {
  if (d.size() < 20) return std::nullopt;
  auto u16 = [&](size_t i) { return static_cast<uint16_t>((static_cast<uint8_t>(d[i]) << 8) | static_cast<uint8_t>(d[i + 1])); };
  auto u32 = [&](size_t i) { return (static_cast<uint32_t>(u16(i)) << 16) | u16(i + 2); };
  // Only a Binding success answer to our own request counts, so a stray datagram cannot
  // plant a public address.
  if (txid.size() != 12 || u16(0) != 0x0101 || u32(4) != kCookie || d.substr(8, 12) != txid) return std::nullopt;
  size_t off = 20;
  while (off + 4 <= d.size()) {
    uint16_t type = u16(off), len = u16(off + 2);
    size_t val = off + 4;
    if (val + len > d.size()) break;
    if (type == 0x0020 && len >= 8) {
      publicAddr a;
      a.port = u16(val + 2) ^ 0x2112;
      a.ip = v4text(u32(val + 4) ^ kCookie);
      return a;
    }
    off = val + ((len + 3u) & ~3u);
  }
  return std::nullopt;
}

std::optional<publicAddr> stunReflex(const std::string& localAddr, const std::string& server,
                                     std::chrono::milliseconds limit) {
  std::string host, port;
  if (!splitHostPort(server, host, port)) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) return std::nullopt;
  sockaddr_in to{};
  std::memcpy(&to, res->ai_addr, sizeof to);
  freeaddrinfo(res);

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  struct closer {
    int fd;
    ~closer() { close(fd); }
  } guard{fd};
  sockaddr_in me{};
  me.sin_family = AF_INET;
  if (inet_pton(AF_INET, localAddr.c_str(), &me.sin_addr) != 1) return std::nullopt;
  if (bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) return std::nullopt;
  // Connected: the kernel passes on only datagrams from the server asked.
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return std::nullopt;

  // A fresh transaction id per request, so no answer can be made without seeing it.
  const std::string hex = base::random_hex(12);
  std::string txid(12, '\0');
  for (size_t i = 0; i < txid.size(); ++i) txid[i] = static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  std::string req(20, '\0');
  req[1] = 0x01;  // Binding Request, length 0
  req[4] = 0x21, req[5] = 0x12, req[6] = static_cast<char>(0xA4), req[7] = 0x42;
  std::memcpy(req.data() + 8, txid.data(), txid.size());
  auto deadline = std::chrono::steady_clock::now() + limit;
  if (send(fd, req.data(), req.size(), 0) != 20) return std::nullopt;
  // Datagrams that are not our answer are skipped until the deadline.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) return std::nullopt;
    char buf[512];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    if (auto a = parseBindingAnswer(std::string_view(buf, static_cast<size_t>(n)), txid)) return a;
  }
}

}  // namespace zvt::rtc
