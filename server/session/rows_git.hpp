#pragma once

#include "server/window/core/manager.hpp"

namespace zvt::session {

// Registers the git rows over `m`, which must outlive every session: gitStatus, gitDiff,
// gitCommit, gitCommitPush, gitPush, gitPull, gitReset, cloneRepo and installGit. Each runs
// on a task of its own, so the session keeps reading while git works.
void registerGitRows(window::Manager* m);

}  // namespace zvt::session
