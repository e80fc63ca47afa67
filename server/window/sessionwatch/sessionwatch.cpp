#include "server/window/sessionwatch/sessionwatch.hpp"

#include <sys/stat.h>

#include "server/protocol/frames.hpp"
#include "server/window/record/events.hpp"
#include "server/window/record/historytail.hpp"
#include "server/window/record/sessions.hpp"
#include "server/window/sessionwatch/mirror.hpp"
#include "server/window/turn/bgtail.hpp"
#include "server/window/turn/bgtasks.hpp"
#include "server/window/turn/binding.hpp"
#include "server/window/turn/intake.hpp"
#include "server/window/turn/stallprobe.hpp"
#include "server/window/turn/stophold.hpp"
#include "server/window/turn/turnstate.hpp"

namespace zvt::window {

namespace {

using Lock = base::MutexLock;
using Steady = std::chrono::steady_clock;

// Path lookups after the window has a session: each of the first 8 ticks, then every 8th.
constexpr int kEagerLookups = 8;

bool ownTurn(const Window& w) {
  Lock l(w.mu);
  return w.state == "running" && !w.mirroring;
}

protocol::Outbound bgTailsFrame(const Window& w) {
  protocol::Outbound f;
  f.type = "bgTails";
  f.windowId = w.ID;
  f.bgTaskList = bgTaskListWithTails(w);
  return f;
}

}  // namespace

MirrorSettings& mirrorSettings() {
  static MirrorSettings s;
  return s;
}

std::optional<int64_t> sessionFileSize(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

bool mirrorOffIfMirroring(Window& w) {
  Lock l(w.mu);
  if (!w.mirroring) return false;
  w.mirroring = false;
  w.state = "idle";
  return true;
}

bool endMirrorIfMirroring(Window& w) {
  Lock l(w.mu);
  if (!w.mirroring) return false;
  w.mirroring = false;
  w.state = "idle";
  w.turnStartMs = 0;
  return true;
}

void mirrorTalk(Manager& m, Window& w) {
  if (!isMirroring(w)) {
    // An own turn that began since the growth was seen owns the window.
    if (!beginIdleMirror(w)) return;
    m.broadcast(windowStateFrame(w));
  }
  if (reconcileBgTasks(m, w)) m.broadcast(windowStateFrame(w));
  auto t = readWindowTranscript(m, w);
  if (t.events.empty() || !seedEvents(w, std::move(t.events))) return;
  auto events = history(w);
  m.broadcast(historyFrame(m, w.ID, events, protocol::HistorySig(events), t.more));
}

void WatchWindow(Manager& m, const base::Context& ctx, const std::string& windowId) {
  auto w = m.get(windowId);
  if (!w) return;
  const MirrorSettings cfg = mirrorSettings();
  const std::string engine = w->engineOf();
  const std::string kind = baseKind(engine);
  std::string path = windowSessionPath(m, *w);
  int64_t size = -1;
  if (!path.empty()) {
    size = sessionFileSize(path).value_or(-1);
  } else if (kind != "claude" && kind != "codex") {
    return;
  }
  std::optional<Steady::time_point> lastTalk;  // none: long ago
  int lookups = 0;
  auto quietFor = [&](std::chrono::milliseconds span) { return !lastTalk || Steady::now() - *lastTalk > span; };

  while (ctx.sleep_for(cfg.poll)) {
    if (m.get(windowId) != w) return;  // closed
    if (path.empty()) {
      if (session(*w).empty()) continue;
      ++lookups;
      if (lookups > kEagerLookups && lookups % kEagerLookups != 0) continue;
      path = windowSessionPath(m, *w);
      if (path.empty()) continue;
      if (auto s = sessionFileSize(path)) size = *s;
    }
    if (ownTurn(*w)) {
      // Growth during an own turn is that turn's, never outside talk.
      if (auto s = sessionFileSize(path)) size = *s;
      if (refreshBgTails(*w)) m.broadcast(bgTailsFrame(*w));
      continue;
    }
    if (expireIdleBgTasksIfDue(*w)) m.broadcast(windowStateFrame(*w));
    if (refreshBgTails(*w)) m.broadcast(windowStateFrame(*w));
    auto cur = sessionFileSize(path);
    if (!cur) continue;
    if (*cur == size) {
      if (isMirroring(*w) && quietFor(cfg.quiet) && !engineIdleTurn(m, *w) && mirrorOffIfMirroring(*w)) {
        m.broadcast(windowStateFrame(*w));
        settleResync(m, *w, "");
      }
      continue;
    }
    const bool mirroring = isMirroring(*w);
    if (!mirroring && inOwnTail(*w)) {
      size = *cur;
      continue;
    }
    const bool talk = mirroring || sessionGrowthIsTalk(engine, path, size, *cur);
    size = *cur;
    if (!talk) continue;
    lastTalk = Steady::now();
    mirrorTalk(m, *w);
  }

  // The viewer left. A stopping server leaves the window as it is.
  if (m.tasksContext().done() || !isMirroring(*w)) return;
  if (auto s = sessionFileSize(path); s && !quietFor(cfg.handOver)) {
    const int64_t at = *s;
    m.runDetached([&m, windowId, path, at] { orphanMirror(m, windowId, path, at); });
    return;
  }
  if (engineIdleTurn(m, *w)) return;
  if (endMirrorIfMirroring(*w)) m.broadcast(windowStateFrame(*w));
}

void StartWatchWindow(Manager& m, const base::Context& ctx, const std::string& windowId) {
  auto [c, cancel] = ctx.with_cancel();
  m.runDetached([&m, c = std::move(c), cancel = std::move(cancel), windowId] {
    // The watch also ends when the Manager goes, whatever the viewer's session does.
    auto bound = m.tasksContext().on_done(cancel);
    WatchWindow(m, c, windowId);
    cancel();
  });
}

}  // namespace zvt::window
