// A project's .claude/settings.local.json and, after the first NUL byte, a shell command
// line, as the Bash deny rules read and match them: every rule kept matches its own text,
// the simple commands of a line are trimmed, never empty and hold no separator, and a match
// names a rule of the list that matches one of them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/file.hpp"
#include "server/window/approval/bashdeny.hpp"

using namespace zvt;
using namespace zvt::window;

namespace {

void fail(const char* what) {
  fprintf(stderr, "%s\n", what);
  std::abort();
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/zvt-bash-deny-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    std::string d(tmpl);
    if (::mkdir((d + "/.claude").c_str(), 0700) != 0) std::abort();
    return d;
  }();
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nul = in.find('\0');
  const std::string settings(in.substr(0, nul));
  const std::string_view command = nul == std::string_view::npos ? std::string_view{} : in.substr(nul + 1);

  if (!base::write_file_atomic(dir + "/.claude/settings.local.json", settings, 0600)) fail("the fixture could not write");
  const auto rules = projectBashDenyRulesIn(dir);
  for (const auto& r : rules) {
    if (!globMatch(r, r)) fail("a pattern does not match its own text");
  }

  const auto parts = splitBashOps(command);
  for (const auto& p : parts) {
    if (p.empty()) fail("an empty simple command");
    if (isSpace(p.front()) || isSpace(p.back())) fail("a simple command is not trimmed");
    if (p.find_first_of("\n;|&") != std::string::npos) fail("a simple command holds a separator");
    if (!globMatch("*", p)) fail("a star does not match everything");
  }

  const std::string hit = matchBashDeny(rules, command);
  if (!hit.empty()) {
    if (!hit.starts_with("Bash(") || !hit.ends_with(")")) fail("a match is not named as its rule");
    const std::string pat = hit.substr(5, hit.size() - 6);
    if (std::find(rules.begin(), rules.end(), pat) == rules.end()) fail("a match names no rule of the list");
    if (std::none_of(parts.begin(), parts.end(), [&](const std::string& p) { return globMatch(pat, p); }))
      fail("a match matches no simple command");
  }
  return 0;
}
