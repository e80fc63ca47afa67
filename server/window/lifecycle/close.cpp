#include "server/window/lifecycle/close.hpp"

#include <sys/stat.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/window/core/compactat.hpp"
#include "server/window/files/trash.hpp"
#include "server/window/record/chatlog.hpp"
#include "server/window/record/msglog.hpp"
#include "server/window/record/sessions.hpp"
#include "server/window/turn/turnhooks.hpp"
#include "server/window/turn/turnstate.hpp"

namespace zvt::window {

void purgeWindowData(Manager& m, const std::string& dir, const std::string& session, bool lastInFolder) {
  if (session.empty()) return;
  std::string file = findSessionIn(session, dir);
  if (file.empty()) return;
  auto moved = moveToTrash(file, ownTrashDir(m.storePath), m.now());
  if (!moved) {
    base::logf("delete window: session file {} left in place (could not move it to the trash: {})",
               base::base_name(file), moved.error().message());
    return;
  }
  base::logf("delete window: session file moved to {} (last window in dir: {})", *moved, lastInFolder);
}

namespace {

// The keep folder holds a copy of the conversation, so it leaves with the conversation's
// files. A link in its place is left alone.
void dropCompactKeep(Manager& m, const std::string& windowId) {
  std::string dir = keepDirOf(m, windowId);
  struct stat st{};
  if (dir.empty() || ::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  auto moved = moveToTrash(dir, ownTrashDir(m.storePath), m.now());
  if (!moved)
    base::logf("delete window: compaction keep {} left in place (could not move it to the trash: {})",
               base::base_name(dir), moved.error().message());
}

}  // namespace

void CloseWindow(Manager& m, const std::string& windowId, bool purge) {
  auto w = m.get(windowId);
  if (!w) return;
  CancelFn cancel;
  std::string groupId = w->groupOf().first;
  {
    base::MutexLock l(w->mu);
    cancel = std::move(w->cancel);
    w->cancel = nullptr;
  }
  // The queue, the message being started and the one in flight all go with the window.
  clearPending(*w);
  forgetMsgLog(m, windowId);
  // Stops the running turn; called without the window's lock, as cancel functions may
  // call back into the window.
  if (cancel) cancel();
  w->stopProcess();
  if (auto* closer = dynamic_cast<executor::Closer*>(m.exec.get())) closer->Close(windowId);

  std::string session, dir = w->Dir;
  {
    base::MutexLock l(w->mu);
    session = w->claudeSession;
  }
  // A member leaves its group (and groups.json) before its window leaves windows.json, so a
  // kill between the two saves never leaves a member without its window. No window lock is
  // held: the group side may call back into windows.
  if (!groupId.empty() && turnHooks().groupWindowClosed) turnHooks().groupWindowClosed(m, windowId);
  bool shared = false;
  {
    base::MutexLock l(m.mu);
    m.windows.erase(windowId);
    std::erase(m.order, windowId);
    for (const auto& [id, other] : m.windows) {
      if (other->Dir == dir) {
        shared = true;
        break;
      }
    }
  }
  if (purge) {
    dropChatLog(m, windowId);
    dropCompactKeep(m, windowId);
    purgeWindowData(m, dir, session, !shared);
  }
  m.persist();
  m.broadcastWindows();
}

}  // namespace zvt::window
