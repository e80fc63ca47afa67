#include <mutex>
#include <set>

#include "base/log.hpp"
#include "server/window/sessionwatch/mirror.hpp"
#include "server/window/sessionwatch/sessionwatch.hpp"
#include "server/window/turn/intake.hpp"
#include "server/window/turn/stallprobe.hpp"
#include "server/window/turn/stophold.hpp"
#include "server/window/turn/turnstate.hpp"

namespace zvt::window {

namespace {

using Steady = std::chrono::steady_clock;

// The windows with a running orphan mirror.
struct OrphanRegistry {
  std::mutex mu;
  std::set<std::string> ids;
  bool add(const std::string& id) {
    std::lock_guard l(mu);
    return ids.insert(id).second;
  }
  void remove(const std::string& id) {
    std::lock_guard l(mu);
    ids.erase(id);
  }
};

}  // namespace

void orphanMirror(Manager& m, const std::string& windowId, const std::string& path, int64_t size) {
  auto& reg = m.slot<OrphanRegistry>();
  if (!reg.add(windowId)) return;
  struct Leave {
    OrphanRegistry& reg;
    const std::string& id;
    ~Leave() { reg.remove(id); }
  } leave{reg, windowId};
  base::logf("orphan mirror: no viewer left but {} is still being written — keeping the transcript in sync until it "
             "goes quiet",
             windowId);
  const MirrorSettings cfg = mirrorSettings();
  const base::Context ctx = m.tasksContext();
  auto lastGrowth = Steady::now();
  while (ctx.sleep_for(cfg.poll)) {
    auto w = m.get(windowId);
    if (!w) return;
    if (w->realTurnRunning()) return;  // the turn runner owns the window now
    auto cur = sessionFileSize(path);
    if (!cur) return;
    if (*cur == size) {
      if (Steady::now() - lastGrowth <= cfg.orphanQuiet || engineIdleTurn(m, *w)) continue;
      if (endMirrorIfMirroring(*w)) m.broadcast(windowStateFrame(*w));
      settleResync(m, *w, "");
      base::logf("orphan mirror: {} went quiet — transcript is complete and marked done", windowId);
      return;
    }
    if (!isMirroring(*w) && inOwnTail(*w)) {
      size = *cur;
      continue;
    }
    size = *cur;
    lastGrowth = Steady::now();
    mirrorTalk(m, *w);
  }
}

}  // namespace zvt::window
