// The engines' own session files as the history and session-list readers take them: the
// first byte picks the kind (even: a Claude projects file, one JSON line each; odd: a Codex
// rollout) and, for the Claude tail, how much of the file's end is read.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/window/record/sessionlist.hpp"
#include "server/window/record/sessions.hpp"

using namespace zvt;
using namespace zvt::window;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    base::set_log_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    char tmpl[] = "/tmp/zvt-session-files-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return std::string(tmpl);
  }();
  if (size == 0) return 0;
  const uint8_t sel = data[0];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string path =
      dir + ((sel & 1) ? "/rollout-2026-01-01T00-00-00-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl"
                       : "/2f1c0b6e-3a4d-4c5b-9e8f-7a6b5c4d3e2f.jsonl");
  if (!base::write_file_atomic(path, text, 0600)) std::abort();
  if (sel & 1) {
    (void)parseCodexEvents(path);
    (void)readCodexTranscript(path);
    (void)summarizeCodexSession(path, "codex");
  } else {
    const int64_t tail = (sel >> 1) == 0 ? int64_t(1) << 20 : int64_t(sel >> 1) * 7;
    auto t = parseSessionTail(path, tail);
    (void)tailUnderBudget(std::move(t.events));
    (void)readSessionTranscript(path);
    (void)summarizeSession(path);
    for (std::string_view line : base::split(text, '\n')) {
      (void)messageText(line);
      (void)queuedCommandText(line);
    }
  }
  ::unlink(path.c_str());
  return 0;
}
