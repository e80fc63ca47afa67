// Reading the relay setting into the address the control connection dials. Kept apart from
// the sockets so the reader builds without them.
#include <cctype>

#include <boost/url/parse.hpp>

#include "base/strings.hpp"
#include "server/transport/addr.hpp"
#include "server/transport/relay_socket.hpp"

namespace zvt::transport {

namespace {

bool loopbackName(std::string_view host) {
  if (base::iequals_ascii(host, "localhost")) return true;
  auto ip = ipIsLoopback(host);
  return ip && *ip;
}

std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

std::string RelayEndpoint::HostHeader() const {
  const bool default_port = (tls && port == "443") || (!tls && port == "80");
  return default_port ? bracketed(host) : bracketed(host) + ":" + port;
}

std::string RelayEndpoint::String() const {
  return std::string(tls ? "wss://" : "ws://") + HostHeader() + prefix;
}

base::Result<RelayEndpoint> parseRelayURL(std::string_view url) {
  std::string t(base::trim_space(url));
  if (t.empty()) return base::Failf("no relay address is set (-relay-url)");
  auto u = boost::urls::parse_uri(t);
  if (!u) return base::Failf("relay url {}: {}", base::quote(t), u.error().message());
  RelayEndpoint ep;
  std::string scheme = base::ascii_lower(u->scheme());
  if (scheme == "wss" || scheme == "https") {
    ep.tls = true;
  } else if (scheme == "ws" || scheme == "http") {
    ep.tls = false;
  } else {
    return base::Failf("relay url {}: the scheme must be wss:// (or ws:// for a relay on this machine)",
                       base::quote(t));
  }
  if (u->host_type() == boost::urls::host_type::ipv6) {
    ep.host = std::string(u->encoded_host_address());
    if (ep.host.size() >= 2 && ep.host.front() == '[') ep.host = ep.host.substr(1, ep.host.size() - 2);
  } else {
    ep.host = std::string(u->host());
  }
  if (ep.host.empty()) return base::Failf("relay url {}: no host", base::quote(t));
  // The host is decoded: an escaped control byte or line break would reach the Host header
  // and the name lookup as it stands.
  const bool v6 = u->host_type() == boost::urls::host_type::ipv6;
  for (unsigned char c : ep.host)
    if (!v6 && !std::isalnum(c) && c != '.' && c != '-' && c != '_')
      return base::Failf("relay url {}: not an address", base::quote(t));
  ep.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : (ep.tls ? "443" : "80");
  if (!ep.tls && !loopbackName(ep.host)) {
    return base::Failf(
        "relay url {}: refusing an unencrypted relay link to {}: the room token and the sessions' secrets would "
        "cross the network in the clear (use wss://)",
        base::quote(t), ep.host);
  }
  std::string path(u->encoded_path());
  // The path is joined to the host when dialling: one that does not begin at a slash would
  // run into the host's name.
  if (!path.empty() && path.front() != '/') return base::Failf("relay url {}: not an address", base::quote(t));
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (path.size() >= 6 && path.compare(path.size() - 6, 6, "/agent") == 0) path.resize(path.size() - 6);
  ep.prefix = path;
  return ep;
}

}  // namespace zvt::transport
