#include "server/security/secrets.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/rand.h>

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include "base/file.hpp"
#include "base/strings.hpp"

namespace zvt::security {

std::string base64url(const unsigned char* data, size_t n) {
  static const char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((n * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    out += kAlpha[(v >> 18) & 63], out += kAlpha[(v >> 12) & 63], out += kAlpha[(v >> 6) & 63], out += kAlpha[v & 63];
  }
  if (n - i == 1) {
    uint32_t v = uint32_t(data[i]) << 16;
    out += kAlpha[(v >> 18) & 63], out += kAlpha[(v >> 12) & 63];
  } else if (n - i == 2) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
    out += kAlpha[(v >> 18) & 63], out += kAlpha[(v >> 12) & 63], out += kAlpha[(v >> 6) & 63];
  }
  return out;
}

base::Result<std::string> ensureSecret(const std::string& dir, const std::string& name, size_t random_bytes) {
  const std::string path = base::path_join(dir, name);
  if (auto text = base::read_placed(path, base::kStateFileMax)) {
    std::string v(base::trim_space(*text));
    if (!v.empty()) return v;
  }
  std::vector<unsigned char> buf(random_bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) return base::Failf("secure random source failed");
  std::string value = base64url(buf.data(), buf.size());
  ZVT_TRYV(base::make_dirs(dir, 0700));
  ZVT_TRYV(base::write_file_atomic(path, value, 0600));
  return value;
}

namespace {

std::optional<in_addr> parse_v4(const std::string& ip) {
  in_addr a{};
  if (inet_pton(AF_INET, ip.c_str(), &a) == 1) return a;
  in6_addr a6{};
  if (inet_pton(AF_INET6, ip.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    std::memcpy(&a, &a6.s6_addr[12], 4);
    return a;
  }
  return std::nullopt;
}

bool in_net(uint32_t host_order, uint32_t net, int bits) {
  uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  return (host_order & mask) == (net & mask);
}

std::string dotted(in_addr a) {
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

bool skipped_interface(const std::string& name) {
  // VPN tunnels, bridges, VM and container networks, wireless direct links.
  static const char* const kPrefixes[] = {"utun", "bridge", "vmnet", "docker", "awdl", "llw",
                                          "br-",  "veth",   "virbr", "wg",     "tailscale", "lxc", "podman"};
  for (const char* p : kPrefixes) {
    if (name.rfind(p, 0) == 0) return true;
  }
  return false;
}

}  // namespace

bool isPrivateIPv4(const std::string& ip) {
  auto a = parse_v4(ip);
  if (!a) return false;
  uint32_t h = ntohl(a->s_addr);
  return in_net(h, 0x0A000000, 8) || in_net(h, 0xAC100000, 12) || in_net(h, 0xC0A80000, 16);
}

std::vector<std::string> allIPsOf(const std::vector<Interface>& ifaces) {
  std::vector<std::string> out;
  for (const auto& i : ifaces) {
    if (!i.up || i.loopback || skipped_interface(i.name)) continue;
    for (const auto& addr : i.addrs) {
      auto a = parse_v4(addr);
      if (!a) continue;
      uint32_t h = ntohl(a->s_addr);
      if (in_net(h, 0x7F000000, 8) || in_net(h, 0xA9FE0000, 16)) continue;
      out.push_back(dotted(*a));
    }
  }
  return out;
}

std::vector<Interface> interfaces() {
  std::vector<Interface> ifaces;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::map<std::string, size_t> index;
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    std::string name = p->ifa_name ? p->ifa_name : "";
    auto [it, fresh] = index.emplace(name, ifaces.size());
    if (fresh) {
      Interface i;
      i.name = name;
      i.up = (p->ifa_flags & IFF_UP) != 0;
      i.loopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
      ifaces.push_back(i);
    }
    if (!p->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN];
    if (p->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (p->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ifa_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    ifaces[it->second].addrs.push_back(buf);
  }
  freeifaddrs(list);
  return ifaces;
}

std::vector<std::string> allIPs() { return allIPsOf(interfaces()); }

std::string PrimaryIPOf(const std::vector<Interface>& ifaces) {
  for (const auto& ip : allIPsOf(ifaces)) {
    if (isPrivateIPv4(ip)) return ip;
  }
  return "";
}

std::string PrimaryIP() {
  for (const auto& ip : allIPs()) {
    if (isPrivateIPv4(ip)) return ip;
  }
  return "";
}

std::vector<std::string> PublicIPServices() {
  if (const char* v = std::getenv("ZVT_PUBLIC_IP_URLS"); v && *v) {
    std::vector<std::string> out;
    for (auto part : base::split(v, ',')) {
      auto t = base::trim_space(part);
      if (!t.empty()) out.emplace_back(t);
    }
    return out;
  }
  return {"https://api.ipify.org", "https://ifconfig.me/ip", "https://icanhazip.com"};
}

namespace {

size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t len = size * n;
  size_t room = body->size() < 64 ? 64 - body->size() : 0;
  body->append(data, std::min(len, room));
  // Stop once 64 bytes are in: an address never needs more.
  return body->size() >= 64 ? 0 : len;
}

}  // namespace

std::string PublicIP() {
  for (const auto& url : PublicIPServices()) {
    CURL* c = curl_easy_init();
    if (!c) continue;
    std::string body;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 4000L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    CURLcode rc = curl_easy_perform(c);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK && rc != CURLE_WRITE_ERROR) continue;
    std::string ip(base::trim_space(body));
    in_addr a{};
    if (inet_pton(AF_INET, ip.c_str(), &a) != 1) continue;
    uint32_t h = ntohl(a.s_addr);
    if (in_net(h, 0x7F000000, 8) || in_net(h, 0xA9FE0000, 16) || isPrivateIPv4(ip)) continue;
    return dotted(a);
  }
  return "";
}

}  // namespace zvt::security
