// A checklist file as the supervisor reads it: the counts agree with each other and with
// the items kept, every kept list stays within its bound, an item's text keeps to 200
// characters and a mark, and the file signature is empty exactly when no line has text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/strings.hpp"
#include "server/window/checklist/parse.hpp"

using namespace zvt;
using namespace zvt::window;

namespace {

void fail(const char* what) {
  fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = parseChecklistText(text);
  if (d.items.size() > kChecklistItemsMax || d.oddLines.size() > kChecklistOddMax) fail("a list beyond its bound");
  if (d.done + d.blocked > d.total || d.checked > d.total || d.done > d.checked) fail("counts disagree");
  if (d.total < int64_t(d.items.size()) || (d.total > 0 && d.items.empty())) fail("items disagree with the total");
  int64_t done = 0, blocked = 0;
  for (const auto& it : d.items) {
    if (it.text.empty()) fail("an item without text");
    if (base::rune_count(it.text) > 201) fail("an item text beyond its bound");
    if (it.verified != it.done) fail("verified is not done");
    if ((it.test == "fail") != (it.testFails > 0)) fail("a failure count without a failing test");
    if (it.blocked) blocked++;
    else if (it.done) done++;
  }
  if (d.total == int64_t(d.items.size()) && (done != d.done || blocked != d.blocked)) fail("items disagree with counts");
  for (const auto& l : d.oddLines)
    if (l.empty() || l != base::trim_space(l)) fail("an odd line not trimmed");
  bool any = false;
  for (auto line : base::split(text, '\n'))
    for (char c : line)
      if (c != ' ' && c != '\t' && c != '\r') any = true;
  if (supFileSigText(text).empty() == any) fail("the signature disagrees with the text");
  (void)supChecklistLines(d.items, "en");
  return 0;
}
