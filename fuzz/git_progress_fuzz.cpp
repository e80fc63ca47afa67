// What git writes on standard error during a clone, cut into lines at CR and LF as the
// progress reader cuts it: a stage found is one of the two the clone reports and its percent
// of the whole stays within 0..100; the last line of the text holds no line break and no
// surrounding white space.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/window/git/run/gitrun.hpp"

using namespace zvt::window;

namespace {

void fail(const char* what) {
  fprintf(stderr, "%s\n", what);
  std::abort();
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t from = 0;
  while (from <= text.size()) {
    size_t at = text.find_first_of("\r\n", from);
    std::string_view line = text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
    if (auto pr = parseCloneProgress(line)) {
      if (pr->stage != "Downloading" && pr->stage != "Unpacking") fail("an unknown stage");
      if (pr->pct < 0 || pr->pct > 100) fail("a percent outside 0..100");
    }
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  const std::string last = lastLine(text);
  if (last.find('\n') != std::string::npos) fail("the last line holds a line break");
  if (!last.empty() && (isSpace(last.front()) || isSpace(last.back()))) fail("the last line is not trimmed");
  if (!last.empty() && text.find(last) == std::string_view::npos) fail("the last line is not in the text");
  return 0;
}
