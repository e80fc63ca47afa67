#include "server/window/close.hpp"

#include <sys/stat.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "re2/re2.h"
#include "server/window/sessions.hpp"
#include "server/window/trash.hpp"

namespace zvt::window {

std::string chatLogPath(const Manager& m, const std::string& windowId) {
  static const RE2 kId("[a-zA-Z0-9_-][a-zA-Z0-9._-]{0,63}");
  if (m.storePath.empty() || windowId.empty() || !RE2::FullMatch(windowId, kId)) return "";
  return base::path_join(base::path_join(base::dir_name(m.storePath), "chatlogs"), windowId + ".jsonl");
}

void dropChatLog(Manager& m, const std::string& windowId) {
  std::string p = chatLogPath(m, windowId);
  struct stat st{};
  if (p.empty() || ::lstat(p.c_str(), &st) != 0) return;
  auto moved = moveToTrash(p, ownTrashDir(m.storePath), m.now());
  if (!moved)
    base::logf("delete window: chat log {} left in place (could not move it to the trash: {})", base::base_name(p),
               moved.error().message());
}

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

void CloseWindow(Manager& m, const std::string& windowId, bool purge) {
  auto w = m.get(windowId);
  if (!w) return;
  CancelFn cancel;
  {
    std::lock_guard l(w->mu);
    w->pending.clear();
    cancel = std::move(w->cancel);
    w->cancel = nullptr;
  }
  forgetMsgLog(windowId);
  // Stops the running turn; called without the window's lock, as cancel functions may
  // call back into the window.
  if (cancel) cancel();
  w->stopProcess();
  if (auto* closer = dynamic_cast<executor::Closer*>(m.exec.get())) closer->Close(windowId);

  std::string session, dir = w->Dir;
  {
    std::lock_guard l(w->mu);
    session = w->claudeSession;
  }
  bool shared = false;
  {
    std::lock_guard l(m.mu);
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
    purgeWindowData(m, dir, session, !shared);
  }
  m.persist();
  m.broadcast(m.windowsFrame());
  // Group membership ends with the group manager, which this package does not hold.
}

}  // namespace zvt::window
