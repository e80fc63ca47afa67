// provider-sessions.json as the server reads it at start: every entry kept names a session
// and a provider engine, an undecodable file is left as it was, and a recording writes a
// file that reads back as the same record.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/file.hpp"
#include "base/log.hpp"
#include "server/providers/sessions.hpp"

using namespace zvt;
using namespace zvt::providers;

namespace {

void fail(const char* what) {
  fprintf(stderr, "%s\n", what);
  std::abort();
}

std::string& stateDir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/zvt-fuzz-provsessions-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) fail("cannot make a state folder");
    return std::string(tmpl);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    base::set_log_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));  // the record's log lines
    return true;
  }();
  (void)quiet;
  const std::string state = stateDir() + "/windows.json";
  const std::string file = stateDir() + "/provider-sessions.json";
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (!base::write_file_atomic(file, input)) fail("cannot write the file");

  ProviderSessions s;
  s.load(state);
  if (base::read_file(file).value_or("") != input) fail("reading changed the file");
  for (const auto& engine : s.engineIDs())
    if (!isProviderEngine(engine)) fail("an entry names an engine that is no provider");
  if (!s.engineOf("").empty()) fail("an empty session id was kept");

  // One recording writes the whole record, which reads back the same.
  s.note("fuzz-session", "provider-fuzz", 1);
  ProviderSessions again;
  again.load(state);
  if (again.size() != s.size() || again.engineIDs() != s.engineIDs()) fail("the written record reads back differently");
  if (again.engineOf("fuzz-session") != "provider-fuzz") fail("the recorded entry is missing");
  return 0;
}
