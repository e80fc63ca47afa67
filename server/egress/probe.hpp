// The egress probe: what a process started with a given environment really reaches. It
// reports the HTTPS proxy of its environment, whether direct TCP over IPv4 and IPv6, direct
// UDP and the system resolver get through, and the address an IP echo service sees when
// asked through that proxy. Run as `zvt __egress_probe` by the leak check.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zvt::egress {

struct ProbeResult {
  std::string Proxy;  // host:port of the environment's HTTPS proxy, without credentials
  bool Local = false;
  std::string Direct4 = "blocked", Direct6 = "blocked", UDP = "blocked", DNS = "blocked";
  std::string ExitIP;
  bool Shell = false;  // not written: set by the leak check when it ran through a shell
};

// Never fails; the tests run at once, so it lasts as long as the slowest.
ProbeResult RunProbe();

// One line of JSON, keys in a fixed order, every key present; no line feed.
std::string encodeProbe(const ProbeResult& r);
// The same line read back (bounded: one flat object of at most 4 KiB).
base::Result<ProbeResult> decodeProbe(std::string_view line);
// The last line of trimmed output, decoded: what a shell printed before it does no harm.
base::Result<ProbeResult> probeFromOutput(std::string_view out);

// The proxy named by HTTPS_PROXY, else (only when that is empty or unset) https_proxy:
// host:port as written and whether that host is this computer; ("", false) when the first
// non-empty value does not parse.
std::pair<std::string, bool> probeProxyOf(std::string_view https_proxy, std::string_view https_proxy_lower);

// The DNS query the UDP test sends: id 0x5A5A, recursion desired, one A/IN question.
std::string dnsQuery(std::string_view name);

// Whether NO_PROXY-style `list` exempts `host` (a name or an IP literal).
bool noProxyMatches(std::string_view list, std::string_view host);

// The whole mode: the line and a line feed on `out`, status 0.
int ProbeMain(std::ostream& out);

}  // namespace zvt::egress
