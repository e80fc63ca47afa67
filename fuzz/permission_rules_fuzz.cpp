// A project's .claude/settings.local.json as the tool-permission governor reads it, and,
// after the first NUL byte, a tool name: the answer is "deny", "allow" or none, reading
// never changes the file, and once the tool is always allowed a rule that denied it still
// does, a file that cannot take the rule is left as it was, and otherwise the tool is allowed.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/file.hpp"
#include "server/window/approval/governor.hpp"

using namespace zvt;
using namespace zvt::window;

namespace {

void fail(const char* what) {
  fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/zvt-permission-rules-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    std::string d(tmpl);
    if (::mkdir((d + "/.claude").c_str(), 0700) != 0) std::abort();
    return d;
  }();
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nul = in.find('\0');
  const std::string settings(in.substr(0, nul));
  const std::string tool(nul == std::string_view::npos ? std::string_view{} : in.substr(nul + 1));
  const std::string path = dir + "/.claude/settings.local.json";
  if (!base::write_file_atomic(path, settings, 0600)) fail("the fixture could not write");

  const std::string before = projectToolPermission(dir, tool);
  if (before != "deny" && before != "allow" && !before.empty()) fail("an answer that is not deny, allow or none");
  if (base::read_file(path).value_or("") != settings) fail("reading the rules changed the file");
  if (tool.empty()) return 0;

  persistAllowRule(dir, tool);
  const std::string after = projectToolPermission(dir, tool);
  const bool unchanged = base::read_file(path).value_or("") == settings;
  if (before == "deny" && after != "deny") fail("always allowing a tool lifted a deny rule");
  if (unchanged && after != before) fail("the answer changed with the file unchanged");
  if (!unchanged && after != "allow" && after != "deny") fail("an always-allowed tool is not allowed");
  return 0;
}
