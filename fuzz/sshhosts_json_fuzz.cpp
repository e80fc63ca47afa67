// sshhosts.json as the server reads it at start: at most 200 hosts, each passing the rules
// with a unique id, written back and read again the same (a name at most trimmed once).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "server/remotes/phonehosts.hpp"
#include "server/remotes/rules.hpp"

using namespace zvt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto got = remotes::decodePhoneHosts(text);
  if (!got) return 0;
  const auto& [hosts, at] = *got;
  if (hosts.size() > remotes::kMaxPhoneHosts) std::abort();
  std::set<std::string> ids;
  for (const auto& h : hosts) {
    const bool ok = remotes::validID(h.id) && ids.insert(h.id).second && remotes::validHost(h.host) &&
                    (h.user.empty() || remotes::validPhoneUser(h.user)) && h.port >= 1 && h.port <= 65535 &&
                    (h.auth.empty() || h.auth == "password" || h.auth == "privateKey") && remotes::codePoints(h.name) <= 64;
    if (!ok) {
      fprintf(stderr, "a host that breaks the rules was kept: %s\n", h.id.c_str());
      std::abort();
    }
  }
  // A name is trimmed before its controls are removed and it is cut to 64 code points, so it
  // can keep an edge space that its next read trims; nothing else changes, and from then on
  // the list reads back exactly as written.
  auto again = remotes::decodePhoneHosts(remotes::encodePhoneHosts(hosts, at));
  bool same = again && again->second == at && again->first.size() == hosts.size();
  for (size_t i = 0; same && i < hosts.size(); ++i) {
    auto h = again->first[i];
    same = h.name == remotes::trimSpace(hosts[i].name);
    h.name = hosts[i].name;
    same = same && h == hosts[i];
  }
  auto third = same ? remotes::decodePhoneHosts(remotes::encodePhoneHosts(again->first, at)) : std::nullopt;
  if (!third || third->first != again->first) {
    fprintf(stderr, "the list does not read back as written\n");
    std::abort();
  }
  return 0;
}
