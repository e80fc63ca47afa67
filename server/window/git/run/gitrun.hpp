// Running the system's git for the workspace tools: the default route's environment, a
// process group of its own that is ended at the time limit, and clone progress read from
// standard error. Also the last-commit time of a folder that window and session lists show.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/process.hpp"

namespace zvt::window {

// The environment for tools on the default network route; the route's error when it
// cannot be built (the tool is then not started).
base::Result<base::Environ> defaultEnviron();

struct GitOutput {
  std::string out;                 // standard output and standard error together
  std::optional<base::Error> err;  // exit status, time-out or start failure
  bool ok() const { return !err.has_value(); }
};

struct GitRunOpts {
  std::chrono::milliseconds limit = std::chrono::seconds(30);
  // Ends git with SIGTERM first and SIGKILL only after a grace, so that a push or pull cut
  // off at its limit can remove its index.lock and leave no half-written merge.
  bool gentle = false;
  base::Context ctx = base::Context::Background();
};

GitOutput runGit(const std::string& dir, const std::vector<std::string>& args, const GitRunOpts& opts = {});

// A stage ("Downloading", "Unpacking") and the percent of the whole.
struct CloneProgress {
  std::string stage;
  int pct = 0;
};
using GitProgressFn = std::function<void(const CloneProgress&)>;

// As runGit, reading standard error as it comes in lines cut at CR and LF, each offered to
// parseCloneProgress; a stage found goes to `progress`.
GitOutput runGitProgress(const std::string& dir, const GitProgressFn& progress, const std::vector<std::string>& args,
                         const GitRunOpts& opts);

std::optional<CloneProgress> parseCloneProgress(std::string_view line);

// The last line of the trimmed text, trimmed again.
std::string lastLine(std::string_view text);

// Whether a clone may be taken from the address: network addresses only (https, http, ssh,
// git, and the scp form user@host:path); a local path, file://, ext:: and an address holding a
// NUL are refused, since they would copy from anywhere on this computer (cloneRepo and
// importSkill both use it).
bool cloneAddressAllowed(std::string_view address);

// Unix seconds of the folder's last commit; 0 when there is none or git fails.
int64_t lastCommitUnix(const std::string& dir);

// Unix seconds of the folder's last git commit from the cache (0 when none is cached yet);
// a missing or 30-second-old entry is refreshed in the background, one folder at a time.
int64_t cachedLastCommitUnix(const std::string& dir);
// True when git run in `dir` with `env` could find no repository: no ".git" (nor a bare
// repository) in the folder or any folder above it, and none named by the environment.
bool outsideAnyRepository(const std::string& dir, const base::Environ& env);
// A number that rises whenever some folder's cached answer changes: an answer read while it
// stayed the same is still the cached one.
uint64_t lastCommitGeneration();
// Fills the folder's entry as a refresh would (tests, and callers that just ran git there).
void noteLastCommitUnix(const std::string& dir, int64_t unix);

}  // namespace zvt::window
