// localterms.json as the server reads it at start: whatever it holds, the records taken
// follow the load rules, and written again they read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "server/localterm/ring.hpp"
#include "server/localterm/saved.hpp"

using namespace zvt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto recs = localterm::parseSaved(text, 50);
  if (!recs) return 0;
  std::set<std::string> ids;
  for (const auto& r : *recs) {
    if (r.id.empty() || r.dir.empty() || !ids.insert(r.id).second ||
        r.tail.size() > localterm::kTailSize + localterm::kAltOn.size()) {
      fprintf(stderr, "a record against the load rules was taken: %s\n", r.id.c_str());
      std::abort();
    }
  }
  if (recs->size() > 50) std::abort();
  auto again = localterm::parseSaved(localterm::encodeSaved(*recs), 50);
  if (!again || again->size() != recs->size()) std::abort();
  for (size_t i = 0; i < recs->size(); ++i) {
    const auto& a = (*recs)[i];
    const auto& b = (*again)[i];
    if (a.id != b.id || a.title != b.title || a.dir != b.dir || a.tail != b.tail || a.seq != b.seq ||
        a.cols != b.cols || a.rows != b.rows || a.exitCode != b.exitCode) {
      fprintf(stderr, "record %zu changed when written again\n", i);
      std::abort();
    }
  }
  return 0;
}
