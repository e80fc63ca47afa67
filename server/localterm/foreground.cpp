// The foreground program of each running shell, looked at every few seconds while any runs,
// so that the list shows which terminals are busy and with what.
#include "base/timer.hpp"
#include "base/workers.hpp"
#include "server/localterm/term.hpp"

namespace zvt::localterm {

// polling_ stays set until pollOnce finds the manager closed or no shell running, so a second call
// starts no second chain of timers. The caller holds mu_.
void Manager::ensurePollingLocked() {
  if (polling_ || closed_) return;
  polling_ = true;
  schedulePoll();
}

void Manager::schedulePoll() {
  // A weak pointer, so a waiting timer does not keep the manager alive.
  std::weak_ptr<Manager> wm = weak_from_this();
  base::after_func(o_.pollEvery, [wm] {
    if (auto m = wm.lock())
      base::go([m] {
        if (m->pollOnce()) m->schedulePoll();
      });
  });
}

bool Manager::pollOnce() {
  struct probe {
    std::shared_ptr<term> t;
    uint64_t gen;
    std::shared_ptr<ptyx::Process> p;
    pid_t pgid;
    std::string fg;
  };
  std::vector<probe> probes;
  {
    std::lock_guard l(mu_);
    if (closed_) {
      polling_ = false;
      return false;
    }
    for (const auto& id : order_) {
      auto t = findLocked(id);
      auto run = t ? std::static_pointer_cast<runState>(t->run) : nullptr;
      if (t && t->state == "running" && run && run->proc) probes.push_back({t, t->gen, run->proc, t->fgPgid, t->fg});
    }
    if (probes.empty()) {
      polling_ = false;
      return false;
    }
  }
  bool change = false;
  for (auto& pr : probes) {
    bool busy = false;
    std::string name;
    pid_t g = 0;
    if (auto fg = pr.p->Foreground()) {
      g = *fg;
      // A shell in its own foreground is idle: with shell pid 100, group 100 is not busy and group
      // 250 is.
      if (g > 0 && g != pr.p->Pid()) {
        busy = true;
        // An unchanged group keeps its known name and saves the lookup.
        name = g == pr.pgid ? pr.fg : ptyx::ProgramName(g);
      }
    }
    std::lock_guard l(mu_);
    // The lock was free during the probe, so a result for an ended or restarted shell is dropped.
    if (pr.t->gen != pr.gen || pr.t->state != "running") continue;
    pr.t->fgPgid = g;
    if (pr.t->busy != busy || pr.t->fg != name) {
      pr.t->busy = busy;
      pr.t->fg = name;
      change = true;
    }
  }
  if (change) broadcastList();
  return true;
}

}  // namespace zvt::localterm
