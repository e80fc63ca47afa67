// Replacing a window's Claude session with a rewritten copy: the one transaction that
// forgetting and reply editing share. The window is held (it reads "running", so no turn
// starts), the caller rewrites the session file's bytes, the result is written under a new
// session id, a new window built from the old one takes its place, and the old window,
// its session file, session folder and message ledger go (the files to the trash).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/window/core/manager.hpp"

namespace zvt::window {

struct RewriteOut {
  std::string data;
  int64_t kept = 0;   // records with a uuid left; 0: the new window has no session
  std::string error;  // a message key; empty on success
};

struct rewriteOp {
  std::function<bool(const protocol::Capabilities&)> allowed;
  // For: not allowed; a turn runs; messages queued; background tasks; open in a terminal
  // outside the server; nothing to change.
  std::string refusals[6];
  std::function<RewriteOut(const std::string& data)> rewrite;
  std::function<std::vector<pinnedEvent>(const std::vector<pinnedEvent>&)> pins;
};

// What the hold saved, to put back when the transaction does not go through.
struct forgetHold {
  int code = 0;  // 0 held; 1 not allowed; 2 running; 3 queued; 4 background tasks
  std::string lastTurnEnd;
  std::string state;
};
forgetHold holdForForget(Window& w, const std::function<bool(const protocol::Capabilities&)>& allowed);
void releaseForget(Manager& m, const std::shared_ptr<Window>& w, const forgetHold& saved);

// Answers only through frames: an error to the requester, or windows/forgotFrom/windows
// to every client.
void replaceSession(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId,
                    const std::string& newWindowId, const rewriteOp& op);

// Moves the side files of the old session that the kept transcript still mentions to the
// new session's folder, then puts the old folder in the trash.
void migrateSessionDir(Manager& m, const std::string& oldPath, const std::string& newPath, const std::string& oldId,
                       const std::string& newId, std::string_view kept);
// The key a side file (path relative to the session folder) is known by in the transcript.
std::string sessionFileKey(std::string_view rel);

// `claude` processes this server did not start that resume the window's session.
std::vector<int> foreignSessionPIDs(const Window& w);
// The same over a listing of "pid command line" rows; for tests.
std::vector<int> parseForeignResumers(std::string_view listing, const std::string& session);

// What the replacement asks of features built elsewhere; an empty hook does nothing.
struct ReplaceHooks {
  std::function<void(Manager&, const std::string& windowId)> learnWrapsFromLedger;
};
ReplaceHooks& replaceHooks();

}  // namespace zvt::window
