// Carrying out a strict profile on macOS: the system sandbox runs the command.
#include <unistd.h>

#include <cstdio>

#include "server/executor/strict.hpp"

namespace zvt::executor {

namespace {
constexpr const char* kSandboxExec = "/usr/bin/sandbox-exec";
}

// Looks anew on each call; nothing is cached.
bool StrictAvailable() { return ::access(kSandboxExec, X_OK) == 0; }

std::string StrictUnavailableReason() { return StrictAvailable() ? std::string() : "/usr/bin/sandbox-exec is missing"; }

void SetConfineHelper(std::string) {}

base::Result<Confinement> Confine(const std::string& profile, const base::Environ&, const std::string&) {
  Confinement c;
  // The profile travels as an argument, so no file or helper has to outlive the start and release
  // has nothing to do.
  c.prefix = {kSandboxExec, "-p", profile};
  c.release = [] {};
  return c;
}

// The prefix built above does not name this mode, so a call is answered like a usage error.
int ConfineMain(const std::vector<std::string>&) {
  std::fputs("__confine: the system sandbox confines processes here\n", stderr);
  return 2;
}

}  // namespace zvt::executor
