// Remote paths and names as clients send them with file requests: a cleaned path is empty
// or absolute, has no empty, "." or ".." element, and cleans to itself (unless it ends in
// white space); a valid name is one element of a path; a sort keeps every entry, folders
// first.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/remotes/fs.hpp"
#include "server/remotes/rules.hpp"

using namespace zvt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string clean = remotes::cleanRemote(text);
  auto fail = [&](const char* what) {
    fprintf(stderr, "%s: [%s] -> [%s]\n", what, text.c_str(), clean.c_str());
    std::abort();
  };
  if (!clean.empty()) {
    if (clean[0] != '/') fail("not absolute");
    if (clean.size() > 1 && clean.back() == '/') fail("trailing slash");
    if (clean.find("//") != std::string::npos) fail("empty element");
    if ((clean + "/").find("/./") != std::string::npos || (clean + "/").find("/../") != std::string::npos)
      fail("dot element");
    // White space at an end is trimmed first, so a last element ending in it (its slash
    // dropped by the cleaning) may lose it the next time; anything else cleans to itself.
    if (remotes::trimSpace(clean) == clean && remotes::cleanRemote(clean) != clean) fail("not stable");
  }
  // A valid name is one element, kept as it is between two others.
  if (remotes::validName(text) && remotes::cleanRemote("/d/" + text + "/e") != "/d/" + text + "/e") fail("a name leaves");
  std::vector<remotes::RemoteEntry> entries;
  for (size_t i = 0; i + 1 < size && entries.size() < 64; i += 2) {
    remotes::RemoteEntry e;
    e.name = text.substr(i, 2);
    e.dir = (data[i] & 1) != 0;
    entries.push_back(e);
  }
  const size_t n = entries.size();
  remotes::sortEntries(entries);
  if (entries.size() != n) fail("entries lost");
  for (size_t i = 1; i < entries.size(); ++i)
    if (entries[i].dir && !entries[i - 1].dir) fail("a folder after a file");
  return 0;
}
