// Which interface WebRTC should gather on: a default route through a VPN's tunnel device
// loses the peer-to-peer path, so ICE can be moved to the physical LAN interface, after a
// STUN probe shows that interface reaches the internet.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zvt::rtc {

// One inspection of the machine's interfaces.
struct netInfo {
  std::string defaultIface;
  std::string defaultAddr;  // IPv4 source address of the default route
  std::string physIface;
  std::string physAddr;     // IPv4 address of the first physical LAN interface
};

// One address of one interface, as the system lists them.
struct ifaceAddr {
  std::string name;
  bool up = true;
  bool loopback = false;
  std::string ip;  // textual IPv4 or IPv6
};

netInfo probeNet();
// The inspection over given facts (probeNet's pure half).
netInfo probeNetFrom(const std::string& defaultAddr, const std::vector<ifaceAddr>& ifaces);
bool tunnelDefault(const netInfo& n);
bool virtualIface(const std::string& name);
// 198.18.0.0/15, where proxy tools in TUN mode hand out fake addresses.
bool inTunnelRange(const std::string& ip);

// Empty when the default route is not a tunnel.
std::string NetAdvisory();
std::string advisoryFor(const netInfo& n, const std::string& iceBind);

// What a new peer connection gathers on. `custom` false: the stack's defaults (every
// interface). Otherwise only `localAddrs`.
struct iceSettings {
  bool custom = false;
  std::vector<std::string> localAddrs;
  bool mdnsQueryOnly = false;
};

// UDP listens of the stack moved to the physical address (multicast DNS and loopback stay).
struct boundNet {
  std::string phys;
  // The address a listen on `network` at `addr` ("host:port") is made on instead.
  std::string listenAddr(const std::string& network, const std::string& addr) const;
  bool rebindHost(const std::string& host) const;
};

iceSettings settingEngine();
iceSettings bindEngine(bool allowBind, const netInfo& n, const std::vector<ifaceAddr>& ifaces);

struct publicAddr {
  std::string ip;
  int port = 0;
  std::string text() const;
};
std::optional<publicAddr> publicVia(const std::string& localAddr, const std::string& server);
std::optional<publicAddr> stunReflex(const std::string& localAddr, const std::string& server,
                                     std::chrono::milliseconds limit);
// The reflexive address in one STUN answer to our Binding request of transaction id `txid`
// (12 bytes), if it is one.
std::optional<publicAddr> parseBindingAnswer(std::string_view datagram, std::string_view txid);
std::string defaultSTUNAddr();

// The interfaces and addresses the system lists, in its order.
std::vector<ifaceAddr> listInterfaces();

struct NetTuning {
  std::chrono::seconds cacheTTL{120};
  std::chrono::milliseconds probeLimit{3000};
  // The STUN server when ZVT_STUN is empty; no public service is built in.
  std::string defaultSTUN;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};
NetTuning& netTuning();
// Forgets the cached probe (tests).
void resetProbeCache();

}  // namespace zvt::rtc
