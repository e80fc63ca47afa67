#include "zvt/vmpaths.hpp"

#include <limits.h>
#include <stdlib.h>

#include <boost/url/parse.hpp>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "zvt/pairing.hpp"

namespace zvt::cli {

VMBundle vmBundlePaths(const std::string& own_exe) {
  std::string dir;
  if (!own_exe.empty()) {
    char buf[PATH_MAX];
    dir = base::dir_name(::realpath(own_exe.c_str(), buf) ? std::string(buf) : own_exe);
  }
  auto env_or = [&](const char* name, std::string def) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : def;
  };
  VMBundle b;
  b.helper = env_or("ORVANE_VM_HELPER", dir.empty() ? "" : base::path_join(dir, "orvane-vm"));
  b.guestServer = env_or("ORVANE_VM_GUEST_ZVT", dir.empty() ? "" : dir + "/../Resources/vm/zvt-linux-amd64.gz");
  b.guestManifest = env_or("ORVANE_VM_GUEST_MANIFEST", dir.empty() ? "" : dir + "/../Resources/vm/guest.json");
  if (const char* v = std::getenv("ORVANE_VM_GUEST_BASE")) {
    for (auto piece : base::split(v, ',')) {
      std::string p(base::trim_space(piece));
      if (p.empty()) continue;
      if (p.back() != '/') p += '/';
      b.downloadBases.push_back(p);
    }
  }
  return b;
}

std::vector<std::string> vmGuestArgs(const Config& c) {
  const std::vector<std::string> direct = {"-mode", "direct", "-relay-url", "off"};
  if (c.RelayURL.empty() || c.Mode == "direct") return direct;
  if (c.RelayURL == kBuiltinRelayURL) return {};
  auto u = boost::urls::parse_uri_reference(c.RelayURL);
  if (!u || u->encoded_host().empty()) return direct;
  std::string host(u->encoded_host());
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  // The guest cannot reach a relay on the host's loopback.
  if (host == "localhost" || (isLoopbackHost(host) && !base::iequals_ascii(host, "localhost"))) return direct;
  return {"-relay-url", c.RelayURL};
}

}  // namespace zvt::cli
