/*
 * Swaps a window's session for a rewritten copy under a new id, and finds processes outside the
 * server that use the same session. replaceSession drives the rest: it takes the hold, checks for
 * foreign processes, writes the new transcript, registers the new window and only then retires the
 * old one. Up to the registration each step can still be refused, which gives the hold back and
 * leaves the old files in place. After it there is no way back, and file trouble is only logged.
 * The hold is the window's own state field, guarded by its lock, so a successful hold must end in
 * a release or in closing the window.
 */
#include "server/window/lifecycle/replacesession.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/safe_path.hpp"
#include "base/strings.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/core/services.hpp"
#include "server/window/core/store.hpp"
#include "server/window/files/trash.hpp"
#include "server/window/core/winid.hpp"
#include "server/window/lifecycle/close.hpp"
#include "server/window/record/msglog.hpp"
#include "server/window/record/rewrite.hpp"
#include "server/window/record/sessions.hpp"
#include "server/window/turn/intake.hpp"
#include "server/window/turn/turnhooks.hpp"
#include "server/window/turn/turnstate.hpp"
#include "server/window/core/tuning.hpp"

namespace zvt::window {

namespace fs = std::filesystem;

namespace {

// "/p/abc.jsonl" gives "/p/abc", the session's folder; a path without that ending gives an empty
// string, which callers take as no folder.
std::string withoutJsonl(const std::string& p) {
  return p.ends_with(".jsonl") ? p.substr(0, p.size() - 6) : std::string();
}

// Into the trash rather than gone, so that a forget can still be undone by hand.
void trashQuietly(Manager& m, const std::string& path, std::string_view what) {
  // lstat looks at the link itself, so a dangling link still counts as present; a path that does
  // not exist is skipped without a log line.
  struct stat st{};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return;
  auto moved = moveToTrash(path, ownTrashDir(m.storePath), m.now());
  if (!moved) base::logf("forget: {} {} left in place: {}", what, path, moved.error().message());
}

// The bytes of a regular file, opened without following a link.
base::Result<std::string> readNoFollow(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOCTTY keeps a terminal from becoming
  // the server's controlling one.
  auto fd = base::open_nofollow(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return base::Fail(std::move(fd).error());
  return base::read_placed_fd(fd->get(), path, tuning::kSessionReadMax);
}

}  // namespace

ReplaceHooks& replaceHooks() {
  static ReplaceHooks h;
  return h;
}

// Checks and takes the window under one lock, so no turn can start between the last check and the
// state change. The first match decides: a running window with queued messages gives 2, not 3.
// Unknown capabilities or an empty `allowed` count as not allowed. With a non-zero code nothing
// was changed, so there is nothing to release.
forgetHold holdForForget(Window& w, const std::function<bool(const protocol::Capabilities&)>& allowed) {
  int64_t now = nowMs();
  base::MutexLock l(w.mu);
  forgetHold h;
  if (!w.caps || !allowed || !allowed(*w.caps)) {
    h.code = 1;
  } else if (w.state == "running") {
    h.code = 2;
  } else if (!w.pending.empty() || !w.starting.empty()) {
    h.code = 3;
  } else if (w.bgLive && w.bgTasks > 0) {
    h.code = 4;
  }
  if (h.code != 0) return h;
  h.lastTurnEnd = w.lastTurnEnd;
  h.state = w.state;
  w.state = "running";
  w.turnStartMs = now;
  return h;
}

// Undoes a hold whose code was 0. The hold required an empty queue, so messages found here arrived
// while it lasted; they are started after the lock is released.
void releaseForget(Manager& m, const std::shared_ptr<Window>& w, const forgetHold& saved) {
  bool queued = false;
  {
    base::MutexLock l(w->mu);
    // A window that was in "error" stays so: its paused queue must not start by itself.
    w->state = saved.state.empty() ? "idle" : saved.state;
    w->turnStartMs = 0;
    w->lastTurnEnd = saved.lastTurnEnd;
    queued = !w->pending.empty();
  }
  if (queued && saved.state != "error") runQueuedIfIdle(m, w);
}

// The name is cut at its first dot and loses a leading "agent-", so "subagents/agent-abc.jsonl"
// gives "abc". Files under "workflows/" share the name of their subfolder as key.
std::string sessionFileKey(std::string_view rel) {
  auto parts = base::split(rel, '/');
  if (parts.size() >= 2 && parts[0] == "workflows") return std::string(parts[1]);
  std::string_view last = parts.empty() ? rel : parts.back();
  last = last.substr(0, last.find('.'));
  if (last.starts_with("agent-")) last.remove_prefix(6);
  return std::string(last);
}

// `kept` is the transcript text that decides which files move. An empty newPath moves nothing.
// Files that are not mentioned, or that fail to move, stay in the old folder and go to the trash
// with it. A link in place of the old folder ends the call at once.
void migrateSessionDir(Manager& m, const std::string& oldPath, const std::string& newPath, const std::string& oldId,
                       const std::string& newId, std::string_view kept) {
  std::string oldDir = withoutJsonl(oldPath);
  struct stat st{};
  if (oldDir.empty() || ::lstat(oldDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::string newDir = withoutJsonl(newPath);
  if (!newDir.empty()) {
    std::error_code ec;
    // The walk never follows a link: links are neither descended into nor moved.
    for (auto it = fs::recursive_directory_iterator(oldDir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      auto status = it->symlink_status(ec);
      if (ec || !fs::is_regular_file(status)) continue;
      std::string rel = fs::relative(it->path(), oldDir, ec).generic_string();
      if (ec) continue;
      std::string key = sessionFileKey(rel);
      // A plain substring hit is enough. The empty key is tested first, because find would report
      // it in any text.
      if (key.empty() || kept.find(key) == std::string_view::npos) continue;
      std::string target = base::path_join(newDir, rel);
      auto fail = [&](const std::string& why) {
        base::logf("forget: moving session file {} failed: {}", rel, why);
      };
      if (auto made = base::make_dirs(base::dir_name(target), 0755); !made) {
        fail(made.error().message());
        continue;
      }
      std::string name = base::base_name(rel);
      size_t dot = name.rfind('.');
      // Taken from the last dot, unlike the key: "agent-a1.meta.json" has the key "a1" and the
      // extension "json".
      std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
      // JSON files can hold the session id in their text, so they are written anew with the id
      // replaced; other files are renamed unchanged.
      if (ext == "jsonl" || ext == "json") {
        auto data = readNoFollow(it->path().string());
        if (!data) {
          fail(data.error().message());
          continue;
        }
        struct stat fst{};
        mode_t mode = ::lstat(it->path().c_str(), &fst) == 0 ? (fst.st_mode & 0777) : 0600;
        // The source is unlinked only after this write succeeded, so a failure leaves it for the
        // trash.
        if (auto w = writeFileAtomic(target, replaceText(std::move(*data), oldId, newId), mode); !w) {
          fail(w.error().message());
          continue;
        }
        ::unlink(it->path().c_str());
      } else if (::rename(it->path().c_str(), target.c_str()) != 0) {
        fail(std::strerror(errno));
      }
    }
  }
  auto moved = moveToTrash(oldDir, ownTrashDir(m.storePath), m.now());
  if (!moved) base::logf("forget: removing the old session subdirectory failed: {}", moved.error().message());
}

std::vector<int> parseForeignResumers(std::string_view listing, const std::string& session) {
  std::vector<int> out;
  // With an empty session the needle would be "--resume " and match rows of other sessions.
  if (session.empty()) return out;
  std::string needle = "--resume " + session;
  for (auto raw : base::split(listing, '\n')) {
    std::string_view line = base::trim_space(raw);
    if (line.find(needle) == std::string_view::npos || line.find("claude") == std::string_view::npos ||
        line.find("--input-format") != std::string_view::npos)
      continue;
    int pid = 0;
    // The bound in the loop keeps pid within int: at most 99999999 goes into the last step, which
    // gives at most 999999999.
    size_t i = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9' && pid < 100000000) pid = pid * 10 + (line[i++] - '0');
    // A row that does not start with digits leaves pid at 0 and is dropped.
    if (pid >= 1) out.push_back(pid);
  }
  return out;
}

std::vector<int> foreignSessionPIDs(const Window& w) {
  std::string session, engine;
  {
    base::MutexLock l(w.mu);
    session = w.claudeSession;
    engine = w.engine;
  }
  if (session.empty() || baseKind(engine) != "claude") return {};
  // The process table read from /proc; this server's own children are not foreign.
  std::string listing;
  const pid_t self = ::getpid();
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return {};
  while (auto* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::string dir = "/proc/" + std::string(name);
    auto stat = base::read_file(dir + "/stat");
    if (!stat) continue;
    // The command name stands in parentheses and may itself hold spaces or ")", so the last ")"
    // ends it. "12 (a b) S 1" leaves " S 1", which splits into "", "S", "1", with the parent in
    // fields[2].
    size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    auto fields = base::split(std::string_view(*stat).substr(close + 1), ' ');
    // After ")": "", state, ppid, ...
    if (fields.size() > 2 && fields[2] == std::to_string(self)) continue;
    auto cmd = base::read_file(dir + "/cmdline");
    if (!cmd || cmd->empty()) continue;
    // Arguments in cmdline are separated by NUL; as spaces they let "--resume <id>" match across
    // two arguments.
    std::replace(cmd->begin(), cmd->end(), '\0', ' ');
    listing += std::string(name) + " " + *cmd + "\n";
  }
  ::closedir(d);
  std::vector<int> pids = parseForeignResumers(listing, session);
  // The parent check above leaves out children only, so the server's own pid is removed here.
  std::erase(pids, static_cast<int>(self));
  return pids;
}

// The order carries the guarantees: the new transcript is written beside the old one, the new
// window is registered, and only then are the old window and its files removed.
void replaceSession(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId,
                    const std::string& newWindowId, const rewriteOp& op) {
  auto say = [&](const std::string& key, i18n::Args args = {}) {
    reply(protocol::ErrorK(reqId, windowId, key, std::move(args)));
  };
  auto w = m.get(windowId);
  if (!w) return say("窗口不存在");
  if (newWindowId.empty() || newWindowId == windowId || !safeWindowId(newWindowId) || m.get(newWindowId))
    return say("新窗口 id 不对");
  forgetHold hold = holdForForget(*w, op.allowed);
  // Hold codes 1 to 4 select refusals[0] to refusals[3]. This path uses `say`, since a failed hold
  // has nothing to release.
  if (hold.code != 0) return say(op.refusals[hold.code - 1]);
  // Once the hold is taken, each early exit must go through here, or the window would stay
  // "running" with no turn behind it.
  auto refuse = [&](const std::string& key, i18n::Args args = {}) {
    releaseForget(m, w, hold);
    say(key, std::move(args));
  };

  // Asked before anything is stopped, so this refusal does not cost the window its process.
  if (!foreignSessionPIDs(*w).empty()) return refuse(op.refusals[4]);
  w->stopProcess();
  // The cast gives null both for a missing executor and for one without Closer, and closing is
  // then skipped.
  if (auto* closer = dynamic_cast<executor::Closer*>(m.exec.get())) closer->Close(windowId);

  std::string session;
  {
    base::MutexLock l(w->mu);
    session = w->claudeSession;
  }
  std::string path = session.empty() ? "" : findSessionIn(session, w->Dir);
  if (path.empty()) return refuse(op.refusals[5]);
  auto data = base::read_placed(path, tuning::kSessionReadMax);
  if (!data) return refuse("读取会话记录失败:%s", {data.error().message()});
  // Without a rewrite function the bytes are copied unchanged and their entries counted.
  RewriteOut out = op.rewrite ? op.rewrite(*data) : RewriteOut{*data, sessionEntries(*data), ""};
  if (!out.error.empty()) return refuse(out.error);

  struct stat st{};
  mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0600;
  std::string newSession, newPath;
  // With nothing kept, newSession and newPath stay empty: no file is written, and the new window
  // starts without a session.
  if (out.kept > 0) {
    newSession = newSessionID();
    newPath = base::path_join(base::dir_name(path), newSession + ".jsonl");
    if (auto wr = writeFileAtomic(newPath, replaceText(out.data, session, newSession), mode); !wr)
      return refuse("写入会话记录失败:%s", {wr.error().message()});
  }
  // Must come before the old ledger goes to the trash below.
  if (replaceHooks().learnWrapsFromLedger) replaceHooks().learnWrapsFromLedger(m, windowId);

  persistedWindow rec = w->persisted();
  rec.id = newWindowId;
  rec.claudeSession = newSession;
  // A chain keeps its first id: w1 replaced by w2 sets origin w1, and w2 replaced by w3 leaves it
  // at w1.
  if (rec.origin.empty()) rec.origin = windowId;
  if (op.pins) rec.pins = op.pins(rec.pins);
  rec.lastTurnEnd = hold.lastTurnEnd;
  rec.handoff.clear();
  rec.supActive = false;
  rec.supRound = rec.supStall = rec.supLastDone = 0;
  std::shared_ptr<Window> nw = m.windowFromPersisted(rec);

  {
    base::UniqueMutexLock l(m.mu);
    // The id was free at the start; another request may have taken it since.
    if (m.windows.contains(newWindowId)) {
      // Unlocked first, because refusing may start queued messages and should not do so under the
      // manager's lock.
      l.unlock();
      if (!newPath.empty()) ::unlink(newPath.c_str());
      return refuse("新窗口 id 不对");
    }
    nw->unsaved = true;
    m.windows[newWindowId] = nw;
    // The new id goes in just before the old one: [w0, w1] becomes [w0, w2, w1], and closing w1
    // leaves [w0, w2]. If the old id is not listed, the new one goes to the front.
    auto at = std::find(m.order.begin(), m.order.end(), windowId);
    m.order.insert(at == m.order.end() ? m.order.begin() : at, newWindowId);
  }
  (void)m.persist();
  {
    base::MutexLock l(m.mu);
    nw->unsaved = false;
  }
  // Sent before forgotFrom, so that clients already know the new window when they are told to move
  // to it.
  m.broadcastWindows();
  protocol::Outbound f;
  f.type = "forgotFrom";
  f.reqId = reqId;
  f.windowId = windowId;
  f.newWindowId = newWindowId;
  m.broadcast(f);

  // The new window was built from the record that carries the queue, so the old copy is emptied
  // before closing.
  clearPending(*w);
  // The member follows the new window; its queued group prompts moved with the queue.
  if (turnHooks().groupWindowReplaced) turnHooks().groupWindowReplaced(m, windowId, newWindowId, {});
  CloseWindow(m, windowId, false);
  trashQuietly(m, path, "old session file");
  // out.data still has the old session id in it; only the written file had it replaced.
  migrateSessionDir(m, path, newPath, session, newSession, out.data);
  trashQuietly(m, msgLogPath(m.storePath, windowId), "old ledger");

  bool queued = false;
  {
    base::MutexLock l(nw->mu);
    queued = !nw->pending.empty();
  }
  // Started last, when the old window is closed and the session's side files are in their new
  // folder.
  if (queued) runQueuedIfIdle(m, nw);
}

}  // namespace zvt::window
