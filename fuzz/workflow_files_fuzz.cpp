// The files a workflow of the claude agent writes, as the sub-agent watcher reads them: the
// input is the run's journal and, after the first NUL byte, one sub-agent's transcript.
// Every journal entry names a plain agent id, and token counts are never negative.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/file.hpp"
#include "base/log.hpp"
#include "server/window/core/winid.hpp"
#include "server/window/turn/wfread.hpp"

using namespace zvt;
using namespace zvt::window;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    base::set_log_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    char tmpl[] = "/tmp/zvt-workflow-files-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return std::string(tmpl);
  }();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string journal = input.substr(0, nul);
  const std::string transcript = nul == std::string::npos ? "" : input.substr(nul + 1);
  if (!base::write_file_atomic(dir + "/journal.jsonl", journal, 0600)) std::abort();
  if (!base::write_file_atomic(agentFile(dir, "a1"), transcript, 0600)) std::abort();
  for (const auto& e : readWorkflowJournal(dir + "/journal.jsonl")) {
    if (!safeWindowId(e.agentID)) std::abort();
    if (e.status != "running" && e.status != "done" && e.status != "error") std::abort();
  }
  auto [out, in] = readAgentTokens(dir, "a1");
  if (out < 0 || in < 0) std::abort();
  if (workflowAgentLabel(dir, "a1", 1).empty()) std::abort();
  return 0;
}
