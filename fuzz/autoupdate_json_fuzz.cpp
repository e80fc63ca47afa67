// autoupdate.json, the automatic updater's record of its last attempt: an attempt read is
// saved and reads back the same, and a decision taken with it is one of the updater's
// outcome words (nothing is started: the fixture's updater is always kept waiting).
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "base/file.hpp"
#include "server/window/update/autoupdate.hpp"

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
    char tmpl[] = "/tmp/zvt-autoupdate-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return std::string(tmpl);
  }();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string path = dir + "/autoupdate.json";
  ::unlink(path.c_str());
  if (!base::write_file_atomic(path, text, 0600)) fail("the fixture could not write");

  AutoUpdate cfg;
  cfg.Channel = "installer";
  cfg.StateDir = dir;
  cfg.Blocked = [](SysTime) { return std::string("a turn is running"); };
  cfg.Spawn = [] { return base::Status(base::Fail(base::Error("no update in a fuzz run"))); };
  cfg.Announce = [](const std::string&) {};
  autoUpdater u(cfg);
  auto a = u.loadAttempt();
  if (!a) return 0;

  static const std::set<std::string> outcomes = {"off",     "uptodate",    "started", "backoff",      "busy",
                                                 "unconfirmed", "waiting", "changed", "spawn-failed", "fired"};
  const SysTime now = SysTime(std::chrono::seconds(1'700'000'000));
  const std::string target = a->target.empty() ? "9.9.9" : a->target;
  if (!outcomes.count(u.step(now, "0.0.1", target))) fail("an unknown outcome");

  ::unlink(path.c_str());
  u.saveAttempt(a->target, a->from, a->at);
  auto back = u.loadAttempt();
  if (!back || back->target != a->target || back->from != a->from || back->at != a->at)
    fail("a saved attempt did not read back the same");
  return 0;
}
