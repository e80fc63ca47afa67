// A skill's SKILL.md as the skill list reads its front matter: the file opens, the name is
// never empty (the folder's name when the front matter gives none), and neither the name
// nor the description holds a line break or white space at its ends.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/file.hpp"
#include "server/window/skills/skills.hpp"

using namespace zvt;
using namespace zvt::window;

namespace {

void fail(const char* what) {
  fprintf(stderr, "%s\n", what);
  std::abort();
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool trimmedLine(const std::string& s) {
  return s.find('\n') == std::string::npos && (s.empty() || (!isSpace(s.front()) && !isSpace(s.back())));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/zvt-skill-front-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return std::string(tmpl);
  }();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string path = dir + "/SKILL.md";
  if (!base::write_file_atomic(path, text, 0600)) fail("the fixture could not write");
  auto f = parseSkillMD(path, "my-skill");
  if (!f) fail("a plain SKILL.md did not open");
  if (f->name.empty()) fail("a skill without a name");
  if (!trimmedLine(f->name) || !trimmedLine(f->description)) fail("a name or description not one trimmed line");
  if (f->name != "my-skill" && text.find(f->name) == std::string::npos) fail("a name that is not in the file");
  return 0;
}
