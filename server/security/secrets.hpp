// The state directory's random secrets (pairing key, relay room and room token) and the
// addresses the pairing information names.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace zvt::security {

// The secret stored in dir/name; created from `random_bytes` fresh random bytes (unpadded
// URL-safe Base64, file 0600, folder 0700) when missing or blank.
base::Result<std::string> ensureSecret(const std::string& dir, const std::string& name, size_t random_bytes);

// Unpadded URL-safe Base64.
std::string base64url(const unsigned char* data, size_t n);

// One network interface as the system lists it.
struct Interface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<std::string> addrs;  // numeric addresses, IPv4 or IPv6
};

// The machine's interfaces in the order the system lists them; empty when they cannot be listed.
std::vector<Interface> interfaces();
// Candidate LAN addresses (IPv4, not loopback or link-local) of the usable interfaces.
std::vector<std::string> allIPs();
std::vector<std::string> allIPsOf(const std::vector<Interface>& ifaces);
// The first candidate in a private range; empty when none.
std::string PrimaryIP();
std::string PrimaryIPOf(const std::vector<Interface>& ifaces);

// The public IPv4 address as the what-is-my-IP services see it; empty when none answers
// acceptably. The services are a setting: ZVT_PUBLIC_IP_URLS, comma-separated.
std::string PublicIP();
std::vector<std::string> PublicIPServices();

// Address classes, for IPv4 text (an IPv4-mapped IPv6 form counts as IPv4).
bool isPrivateIPv4(const std::string& ip);

}  // namespace zvt::security
