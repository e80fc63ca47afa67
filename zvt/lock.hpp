// One server per state directory: an exclusive advisory lock on zvt.lock, and the pid file.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "zvt/config.hpp"

namespace zvt::cli {

using ReleaseFunc = std::function<void()>;

// Takes the lock of the configuration's state directory (creating it, 0700). Without a state
// directory the release does nothing. A lock held by another server fails with the
// second-instance hint.
base::Result<ReleaseFunc> acquireInstanceLock(const Config& c);
// The lock on `path`; `opened` runs between opening the file and locking it (tests use it
// to let another holder release in between).
base::Result<ReleaseFunc> lockFile(const Config& c, const std::string& dir, const std::string& path,
                                   const std::function<void()>& opened = {});

// At start, under the lock: the state folder 0700 and its secret files 0600 (each change
// logged), `transcripts/` and `chatlogs/` made 0700, and the atomic writer's temporary files
// of an ended run removed.
void secureStateDir(const std::string& dir);
// At start: each state file the server reads that exists is a regular file, else an error
// naming it ("<path>: not a regular file"), so a fifo or folder there is said rather than
// waited on. `store` is windows.json; the others lie beside it.
base::Status checkStateFiles(const std::string& store);

pid_t lockHolder(const std::string& lock_path);
std::string secondInstanceHint(const Config& c, const std::string& state_dir, pid_t holder);
std::string freeInstanceName(const std::string& base);
std::string freePortNear(const std::string& port);
std::string instanceStateDir(const std::string& name);
// The pid file and log file of the configuration's state directory.
std::pair<std::string, std::string> daemonPaths(const Config& c);
pid_t readPid(const std::string& path);
bool processAlive(pid_t pid);
// Writes the pid file (decimal pid, no newline, 0644).
base::Status writePidFile(const std::string& path, pid_t pid);

}  // namespace zvt::cli
