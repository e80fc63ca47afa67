// A Claude Code transcript as forgetting and reply editing rewrite it: the first byte picks
// the record whose uuid names the turn to cut and whether everything from it onward goes.
// A rewrite never keeps more records than the file has, and what it writes reads again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/window/record/rewrite.hpp"

using namespace zvt::window;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t sel = data[0];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto lines = parseSession(text);
  std::vector<std::string> uuids;
  for (const auto& l : lines) {
    if (!l.l.uuid.empty()) uuids.push_back(l.l.uuid);
    (void)l.l.isHumanPrompt();
    (void)l.l.foldedPrompt();
    (void)withoutThinking(l.raw);
    (void)setParentUUID(l.raw, "p");
  }
  std::vector<std::vector<std::string>> turns;
  if (!uuids.empty()) turns.push_back({"x", uuids[(sel >> 1) % uuids.size()]});
  auto r = rewriteSessionCounted(text, turns, [](const std::string& id) { return id; }, (sel & 1) != 0);
  if (r) {
    if (r->kept > sessionEntries(text)) std::abort();
    (void)parseSession(r->data);
  }
  (void)firstPromptSince(text, 1);
  return 0;
}
