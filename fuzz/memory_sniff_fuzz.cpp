// A transcript the user brings to the memory library or imports into a window, as the
// sniffers read its first lines: which engine wrote it, its folder, its session id and a
// title. The file and the same bytes in memory are judged alike, an engine is one of the two
// and only an engine's transcript has a folder, and a title is one line of at most 60 code
// points taken from the start of the text.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/window/memory/memlib.hpp"
#include "server/window/memory/memory.hpp"

using namespace zvt;
using namespace zvt::window;

namespace {

void fail(const char* what) {
  fprintf(stderr, "%s\n", what);
  std::abort();
}

void checkLine(std::string_view from, const std::string& line, size_t n) {
  if (line.find('\n') != std::string::npos) fail("a first line holds a line break");
  if (base::rune_count(line) > n) fail("a first line is longer than asked");
  if (!base::trim_space(from).starts_with(line)) fail("a first line is not the start of the text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    base::set_log_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    char tmpl[] = "/tmp/zvt-memory-sniff-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return std::string(tmpl);
  }();
  const std::string text(reinterpret_cast<const char*>(data), size);

  const memSniff inMemory = sniffMemReader(text);
  if (inMemory.engine != "" && inMemory.engine != "claude" && inMemory.engine != "codex")
    fail("an engine that is neither");
  if (inMemory.engine.empty() && !inMemory.cwd.empty()) fail("a folder without an engine");
  const std::string path = dir + "/t.jsonl";
  if (!base::write_file_atomic(path, text, 0600)) fail("the fixture could not write");
  const memSniff onDisk = sniffMemFile(path);
  if (onDisk.engine != inMemory.engine || onDisk.cwd != inMemory.cwd) fail("the file and its bytes are judged apart");
  ::unlink(path.c_str());

  if (isCodexRollout(text)) {
    const codexSniff c = sniffCodexRollout(text);
    if (c.title.empty()) fail("a rollout without a title");
    if (c.title.find('\n') != std::string::npos || base::rune_count(c.title) > 60) fail("a title past one short line");
  }
  (void)sniffSession(text);
  checkLine(text, firstLine(text, 60), 60);
  checkLine(text, firstLine(text, 1), 1);
  return 0;
}
