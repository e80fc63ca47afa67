// The relay and listening addresses as the pairing string and the pairing-code request are
// made from them (-relay-url, -relay-advertise, the key, room and room token): the code
// request goes to a bare http(s) origin, and a pairing string reads back to the host, port
// and query values it was made from, so the phone dials what the server printed.
#include <boost/url/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "zvt/config.hpp"
#include "zvt/pairing.hpp"

using namespace zvt::cli;

namespace {

void fail(const char* what) {
  fprintf(stderr, "%s\n", what);
  std::abort();
}

// Addresses the machine itself reports: well-formed, but of either family or none.
const char* const kIPs[] = {"", "192.168.1.5", "2001:db8::5", "203.0.113.7", "fe80::1"};

std::string unbracket(std::string h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

// Reads a printed pairing string back as the phone would; false when it is no URL.
bool readBack(const std::string& pairing, const std::string& host, const std::string& port,
              const std::map<std::string, std::string>& want) {
  auto u = boost::urls::parse_uri(pairing);
  if (!u) return false;
  if (u->scheme() != "tarn") fail("a pairing string of another scheme");
  if (unbracket(std::string(u->encoded_host())) != host) fail("a pairing string names another host");
  if (std::string(u->port()) != port) fail("a pairing string names another port");
  for (const auto& [k, v] : want) {
    auto it = u->params().find(k);
    if (it == u->params().end()) fail("a pairing value went missing");
    if ((*it).value != v) fail("a pairing value reads back changed");
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  std::vector<std::string> f;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  for (int i = 0; i < 5; ++i) {
    size_t nul = rest.find('\0');
    f.emplace_back(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
  }
  Config c;
  c.Mode = (flags & 1) ? "both" : "relay";
  c.Addr = "127.0.0.1:7280";
  c.RelayURL = f[0];
  c.RelayAdvertise = f[1];
  const std::string primary = kIPs[(flags >> 1) % 5];
  const std::string pub = kIPs[(flags >> 4) % 5];

  if (auto base = relayHTTPBase(c.RelayURL)) {
    std::string_view b = *base;
    if (b.rfind("https://", 0) != 0 && b.rfind("http://", 0) != 0) fail("a code request to another scheme");
    std::string_view origin = b.substr(b.find("://") + 3);
    if (origin.empty()) fail("a code request without a host");
    if (origin.find_first_of("/?#@ \t\r\n") != std::string_view::npos) fail("a code request origin with a path");
  }

  AddressSource addrs{[&] { return primary; }, [&] { return pub; }};
  std::ostringstream err;
  RelayAddress ra = resolveRelayAdvertise(c, addrs, err);
  const std::string& key = f[2];
  const std::string& room = f[3];
  const std::string& token = f[4];
  std::string pairing = relayPairingString(c, ra, key, room, token, primary);
  if (pairing.rfind("tarn://", 0) != 0) fail("a pairing string of another scheme");
  const bool tls = ra.scheme == "wss" || ra.scheme == "https";
  const std::string port = !ra.port.empty() ? ra.port : (tls ? "443" : "7290");
  std::map<std::string, std::string> want{{"mode", "relay"}, {"key", key}, {"room", room}, {"rt", token}};
  if (c.Mode == "both" && !primary.empty())
    want["lan"] = (primary.find(':') != std::string::npos ? "[" + primary + "]" : primary) + ":7280";
  // A relay host that is a host (an address or a name) must come back whole; a malformed
  // setting that yields no host makes no pairing a phone could use in any case.
  if (!ra.host.empty() && ra.host.find_first_of("/?#@[]") == std::string::npos && !readBack(pairing, ra.host, port, want))
    fail("a pairing string for a relay host that does not read back");

  DirectPairing d = directPairingString(c, key, primary);
  if (!primary.empty() && !readBack(d.pairing, primary, "7280", {{"key", key}}))
    fail("a direct pairing string that does not read back");
  return 0;
}
