// Pasted text or a subscription body as the node importer reads it: every item taken
// checks, is a node in its upstream form or a plain proxy, and no two are the same hop; at
// most 200 items; every skip has a known reason; names and what-texts are one line of at
// most 60 code points and "…", cut again to themselves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "base/strings.hpp"
#include "server/egress/nodeimport/importer.hpp"

using namespace zvt::egress;
using namespace zvt::egress::nodeimport;

namespace {

void checkText(const std::string& s) {
  if (s.find_first_of("\r\n") != std::string::npos) std::abort();
  if (zvt::base::rune_count(s) > kMaxName + 1) std::abort();
  if (clipName(s) != s) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  ImportResult r = ParseImport(text);
  if (r.items.size() > kMaxItems) std::abort();
  for (size_t i = 0; i < r.items.size(); ++i) {
    const auto& it = r.items[i];
    checkText(it.Name);
    if (!it.Up.Check()) std::abort();
    if (it.Up.IsNode()) {
      const Node& n = it.Up.Node;
      if (it.Up.Scheme != n.Proto || it.Up.Host != n.Server || it.Up.Port != n.Port || !it.Up.User.empty() ||
          !it.Up.Pass.empty() || !(n.Normalize() == n)) {
        std::abort();
      }
    } else if (it.Up.Scheme != "http" && it.Up.Scheme != "https" && it.Up.Scheme != "socks5") {
      std::abort();
    }
    for (size_t j = 0; j < i; ++j) {
      if (r.items[j].Up == it.Up) std::abort();
    }
  }
  static const std::set<std::string> kinds = {"unknown", "proto", "bad",  "dup",  "limit",   "clash", "net",
                                              "cipher",  "plain", "flow", "creds", "alterid", "option"};
  for (const auto& s : r.skips) {
    if (!kinds.contains(s.Kind)) std::abort();
    checkText(s.Name);
    checkText(s.What);
  }
  for (const auto& s : r.subs) {
    if (s.find("://") == std::string::npos) std::abort();
  }
  // The importer keeps nothing between calls.
  ImportResult again = ParseImport(text);
  if (again.items.size() != r.items.size() || again.skips.size() != r.skips.size() || again.subs != r.subs) std::abort();
  return 0;
}
