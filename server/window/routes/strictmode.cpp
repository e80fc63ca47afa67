// Strict mode: when an account can be confined, and which loopback ports its confined
// engine may still reach.
#include <boost/url/parse.hpp>

#include "base/strings.hpp"
#include "server/executor/caps.hpp"
#include "server/executor/strict.hpp"
#include "server/providers/runtime/state.hpp"
#include "server/window/routes/resolve.hpp"

namespace zvt::window {

// Asks the replaceable probe first, so a computer that cannot confine anything answers no for
// every account. After that the account's platform decides: Codex and the ACP kinds are excluded.
bool proxyBook::strictCapable(std::string_view account) const {
  if (!routes::strictProbe()()) return false;
  const std::string platform = platformOf(account);
  return platform != "codex" && !executor::IsACPKind(platform);
}

namespace routes {

namespace {
struct portRange {
  int lo, hi;
};
// Both ends are included, so each range holds 1000 ports.
constexpr portRange kDevRanges[] = {{3000, 3999}, {5000, 5999}, {8000, 8999}};
}  // namespace

std::function<base::Result<portSurvey>()>& lookAroundHook() {
  static std::function<base::Result<portSurvey>()> hook;
  return hook;
}

std::function<std::set<int>()>& localProxyPortsHook() {
  static std::function<std::set<int>()> hook;
  return hook;
}

// Empty until something is assigned; localServicePorts tests for that before it calls.
std::function<std::vector<std::string>(Manager&)>& discoveredMCPHook() {
  static std::function<std::vector<std::string>(Manager&)> hook;
  return hook;
}

std::function<bool()>& strictProbe() {
  static std::function<bool()> probe = [] { return executor::StrictAvailable(); };
  return probe;
}

// Gives the port only when the URL's host is loopback; 0 stands for another host, an unreadable
// URL or an unknown port.
int localPortOf(std::string_view text) {
  const std::string t = normalizeProxyURL(text);
  auto u = boost::urls::parse_uri(t);
  if (!u || !u->has_authority()) return 0;
  std::string host(u->host());
  // An IPv6 host arrives in brackets: [::1] becomes ::1 for the loopback check.
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || !egress::IsLoopback(host)) return 0;
  if (u->has_port()) {
    const std::string p(u->port());
    // At most five digits, so std::stoi cannot overflow and throw.
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return 0;
    return std::stoi(p);
  }
  const std::string scheme = base::ascii_lower(std::string(u->scheme()));
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}

// The two locks are taken one after the other, never nested, and the discovery hook runs with
// neither held. Ports may repeat; strictPorts drops the duplicates.
std::vector<int> localServicePorts(Manager& m, const std::string& account) {
  std::vector<std::string> urls;
  {
    auto& ps = providerState(m);
    base::MutexLock l(ps.mu);
    for (const auto& p : ps.list)
      if (p.id == account)
        if (auto r = p.Resolve()) urls.push_back(r->baseUrl);
  }
  {
    base::MutexLock l(m.mu);
    for (const auto& s : m.mcpServers)
      if (s.enabled) urls.push_back(s.url);
  }
  if (auto& found = discoveredMCPHook())
    for (auto& u : found(m)) urls.push_back(std::move(u));
  std::vector<int> ports;
  for (const auto& u : urls)
    if (int p = localPortOf(u); p > 0) ports.push_back(p);
  return ports;
}

// The relay port comes first and is kept whatever the sets say. With relay 3100, services 8888 and
// 4000, proxy port 8888 and carrier 5001, the list is 3100, 4000, then the three ranges without
// 3100, 5001 and 8888: 2999 ports. Carriers are checked only for the ranges, not for the named
// services.
std::vector<int> strictPorts(int relayPort, const std::vector<int>& service, const std::set<int>& proxyPorts,
                             const std::set<int>& carriers) {
  std::vector<int> out{relayPort};
  std::set<int> seen{relayPort};
  for (int p : service)
    if (!proxyPorts.count(p) && seen.insert(p).second) out.push_back(p);
  for (const auto& r : kDevRanges)
    for (int p = r.lo; p <= r.hi; ++p)
      if (!carriers.count(p) && !proxyPorts.count(p) && seen.insert(p).second) out.push_back(p);
  return out;
}

}  // namespace routes

}  // namespace zvt::window
