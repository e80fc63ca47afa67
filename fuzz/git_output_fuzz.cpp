// What git prints for the repository view (ahead and behind, the changed files, the last
// commits), three texts split at NUL bytes; file names and subjects come from the repository.
// A file listed is one line that is not blank, never more are listed than counted nor more
// than the view shows, and a commit's fields hold no line break or field separator.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/strings.hpp"
#include "server/window/git/run/gitread.hpp"

using namespace zvt;
using namespace zvt::window;

namespace {

void fail(const char* what) {
  fprintf(stderr, "%s\n", what);
  std::abort();
}

std::string_view cut(std::string_view& rest) {
  const size_t at = rest.find('\0');
  std::string_view head = rest.substr(0, at);
  rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
  return head;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view counts = cut(rest), status = cut(rest), log = rest;
  protocol::GitInfo info;
  readAheadBehind(counts, info);
  readStatusLines(status, info);
  readCommits(log, info);
  if (info.files.size() > kGitMaxFiles) fail("more files listed than the view shows");
  if (static_cast<int64_t>(info.files.size()) > info.dirty) fail("more files listed than counted");
  if (info.dirty > 0 && info.files.empty()) fail("changes counted but none listed");
  for (const auto& f : info.files)
    if (f.find('\n') != std::string::npos || base::trim_space(f).empty()) fail("a listed file is not one line");
  for (const auto& c : info.commits)
    for (const std::string* s : {&c.hash, &c.short_, &c.subject, &c.date})
      if (s->find('\n') != std::string::npos || s->find('\x1f') != std::string::npos) fail("a commit field spans fields");
  return 0;
}
