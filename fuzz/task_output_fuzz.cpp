// A background task's output as the window shows it, and the session text the task list is
// reconciled against: the input is an output file's bytes (its first byte says whether the
// read began mid-file), also read as a sub-agent transcript and searched for task markers.
// Shown lines are never blank, hold no control characters, are valid UTF-8 and keep to
// their length limits.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/window/turn/bgoutput.hpp"
#include "server/window/turn/bgtail.hpp"
#include "server/window/turn/bgtasks.hpp"

using namespace zvt;
using namespace zvt::window;

namespace {

void checkShown(const std::string& line, size_t maxRunes) {
  if (!base::valid_utf8(line) || base::trim_space(line).empty() || base::rune_count(line) > maxRunes + 1) std::abort();
  for (size_t i = 0; i < line.size();) {
    auto r = base::decode_rune(line, i);
    if (r.r < 0x20 || (r.r >= 0x7F && r.r <= 0x9F)) std::abort();
    i += r.size;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    base::set_log_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    char tmpl[] = "/tmp/zvt-task-output-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    std::filesystem::create_directories(std::string(tmpl) + "/subagents");
    return std::string(tmpl);
  }();
  if (size == 0) return 0;
  const bool cut = data[0] & 1;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto shown = lastOutputLines(bytes, cut, kBgOutputLines);
  if (shown.lines.size() > kBgOutputLines || (cut && !shown.earlier)) std::abort();
  for (const auto& l : shown.lines) checkShown(l, kBgLineRunes);
  const std::string tail = lastOutputLine(bytes, cut);
  if (!tail.empty()) {
    checkShown(tail, kBgTailRunes);
    if (base::trim_space(tail).size() != tail.size()) std::abort();
  }

  for (int64_t start : {int64_t{0}, int64_t{1767323045000}})
    (void)taskEndedSince(bytes, "t1", start);
  for (size_t at = bytes.find('<'); at != std::string::npos; at = bytes.find('<', at + 1))
    (void)lineTimestamp(bytes, at);

  const std::string transcript = dir + "/subagents/agent-a1.jsonl";
  if (!base::write_file_atomic(transcript, bytes, 0600)) std::abort();
  auto progress = readAgentProgress(transcript);
  if (!progress) std::abort();
  if (!progress->text.empty()) {
    auto entries = base::split(progress->text, '\n');
    if (entries.size() > kAgentProgressEntries) std::abort();
    for (auto e : entries) checkShown(std::string(e), kBgLineRunes + 2);
  }
  return 0;
}
