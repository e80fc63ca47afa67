// Git in a window's folder (status, commit, push, pull, reset, diff), cloning a repository
// into a new window, and installing git when the computer has none.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "server/protocol/records.hpp"
#include "server/window/core/manager.hpp"
#include "server/window/lifecycle/create.hpp"

namespace zvt::window {

// --- git in a window's folder; every answer goes through reply ---

// The status of the folder: branch, distance to the upstream, changed files, last commits.
protocol::GitInfo gitInfo(const std::string& dir);

void GitStatus(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId);
// Stages the files (all changes when none), commits and, with push, pushes.
void commit(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId,
            const std::string& message, bool push, const std::vector<std::string>& files);
void GitPush(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId);
void GitPull(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId);
// `payload` is a mode word (hard, keep, soft, else mixed) and a target.
void GitReset(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId,
              const std::string& payload);
void GitDiff(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId,
             const std::string& path);

// --- clone and installation ---

// The folder name a clone of the address gets; may be empty.
std::string repoNameFromURL(const std::string& address);
// git's failure output as a sentence a user understands.
std::string friendlyGitError(const std::string& output);
// What the user is told to do when git cannot be installed from here.
std::string gitInstallAdvice();

// Clones into a fresh folder of the browse root, then opens a window `windowId` there.
void CloneRepo(Manager& m, const CreateDeps& deps, const ReplyFn& reply, const std::string& reqId,
               const std::string& windowId, const std::string& address);
void InstallGit(Manager& m, const ReplyFn& reply, const std::string& reqId);
// Git is available, installed first when it was not; on false the request is answered.
bool ensureGit(Manager& m, const ReplyFn& reply, const std::string& reqId);

// Apple's installer window was opened and the installation goes on outside the server.
inline constexpr base::ErrorId ErrInstallerOpened{"installer-opened"};
// One installation attempt.
base::Status installGit();
// Runs an installer command to its end within 300 seconds.
base::Status runInstallCmd(const std::string& program, const std::vector<std::string>& args);

}  // namespace zvt::window
