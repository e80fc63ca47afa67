// sshhosts.json as the server reads it at start: at most 200 hosts, each passing the rules
// with a unique id, written back and read again unchanged.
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
  auto again = remotes::decodePhoneHosts(remotes::encodePhoneHosts(hosts, at));
  if (!again || again->first != hosts || again->second != at) {
    fprintf(stderr, "the list does not read back as written\n");
    std::abort();
  }
  return 0;
}
