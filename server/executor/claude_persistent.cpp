// The table of windows' processes and the operations on a live process: interrupts,
// follow-ups, background tasks, models and routes.
#include "server/executor/claude_persistent.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>

#include "base/log.hpp"
#include "server/executor/claude_input.hpp"
#include "server/executor/claude_persistent_proc.hpp"

namespace zvt::executor {

namespace stream {

// Compared in close_proc with the process being closed, to tell whether the close runs on one of
// that process's own question tasks.
thread_local const StreamClaude::Proc* t_in_ask = nullptr;

int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "default" and an empty name mean the same, no model chosen, and are stored in one form so they
// compare equal.
std::string norm_model(std::string_view m) { return m == "default" ? std::string() : std::string(m); }

// May be called again: the paths are cleared and the route callback is dropped after its first
// run.
void Files::release() {
  for (auto& f : paths) ::unlink(f.c_str());
  paths.clear();
  if (route) route();
  route = nullptr;
}

// Ends the process in rising steps: close its input and wait close_wait, send SIGTERM and wait
// term_grace, then SIGKILL. Without graceful it goes from closing the input straight to SIGKILL.
// It blocks until the process has ended and its question tasks are done, so no caller here holds
// mu_ or the process's mu.
void close_proc(StreamClaude::Proc& p, bool graceful) {
  p.close_input();
  auto wait_for = [&](std::chrono::milliseconds limit) {
    auto [ctx, cancel] = base::Context::Background().with_timeout(limit);
    auto w = p.proc.wait(ctx);
    cancel();
    return w.has_value();
  };
  bool ended = p.proc.exited() || (graceful && wait_for(p.settings.close_wait));
  if (!ended && graceful) {
    ::kill(-p.pid, SIGTERM);
    ended = wait_for(p.settings.term_grace);
  }
  // Whatever it started in its group goes with it.
  ::kill(-p.pid, SIGKILL);
  // No limit is needed after SIGKILL; the wait collects the exit of the process.
  if (!ended) (void)p.proc.wait(base::Context::Background());

  p.stop = true;
  stop_reading(p);
  {
    std::unique_lock lock(p.mu);
    for (auto& [id, a] : p.asks) a.cancel();
    p.asks.clear();
    // From here live() gives out nothing for this process, even while it is still in the table.
    p.dead = true;
    p.cv.notify_all();
    // The question tasks call back into their owner: none may outlive the close, except
    // the one the close is called from.
    int self = t_in_ask == &p ? 1 : 0;
    // The wait lets go of mu, so the tasks can take it to finish. Called from one of three running
    // tasks, it returns once asks_running is down to 1; waiting for 0 would be waiting for itself.
    p.cv.wait(lock, [&] { return p.asks_running <= self; });
  }
  // Comes last, when the process that was given these files has ended.
  p.files.release();
}

}  // namespace stream

using stream::close_proc;
using stream::norm_model;
using stream::route_text;

StreamClaude::StreamClaude() = default;

StreamClaude::~StreamClaude() {
  std::map<std::string, std::shared_ptr<Proc>> all;
  {
    // Setting closing_ and emptying the table happen under one lock, while the closing itself runs
    // outside it, as it can take several time-outs.
    std::lock_guard lock(mu_);
    closing_ = true;
    all.swap(procs_);
  }
  for (auto& [w, p] : all) close_proc(*p, true);
  // The turns those processes ran end on short threads that use the driver.
  std::unique_lock lock(helpers_mu_);
  helpers_cv_.wait(lock, [&] { return helpers_ == 0; });
}

// Takes mu_ first and the process's mu second, so it must not be called with either held. The
// shared pointer keeps the object valid, but the process may still die right after the return.
std::shared_ptr<StreamClaude::Proc> StreamClaude::live(const std::string& window_id) {
  std::lock_guard lock(mu_);
  auto it = procs_.find(window_id);
  if (it == procs_.end()) return nullptr;
  std::lock_guard plock(it->second->mu);
  return it->second->dead ? nullptr : it->second;
}

// Removes the entry without closing the process, so of several callers just one gets to close it.
// With only set, a newer process of the same window is left alone.
std::shared_ptr<StreamClaude::Proc> StreamClaude::take(const std::string& window_id, const Proc* only) {
  std::lock_guard lock(mu_);
  auto it = procs_.find(window_id);
  if (it == procs_.end() || (only != nullptr && it->second.get() != only)) return nullptr;
  auto p = std::move(it->second);
  procs_.erase(it);
  return p;
}

int StreamClaude::PidOf(const std::string& window_id) {
  auto p = live(window_id);
  return p ? int(p->pid) : 0;
}

void StreamClaude::Close(const std::string& window_id) {
  if (auto p = take(window_id)) close_proc(*p, true);
}

bool StreamClaude::Interrupt(const std::string& window_id) {
  auto p = live(window_id);
  if (!p) return false;
  std::string id;
  bool cancel_queued = false;
  {
    std::lock_guard lock(p->mu);
    // An interrupt the engine reads before the turn's message would be lost, and the turn
    // would run to its end: until the message is written the turn is cancelled instead.
    if (!p->idle && (!p->own_run || !p->prompt_sent)) return false;
    // Set before the write, so it is in place when the engine reacts, and taken back below if the
    // write fails.
    p->interrupting = true;
    id = p->next_request_id();
    cancel_queued = p->caps.contains(std::string(kCapCancelQueued));
  }
  // Follow-ups still queued end with the turn (they are handed back as lost), so the
  // engine must not run them afterwards.
  if (p->write(controlRequest(id, "interrupt", [&](base::JsonWriter& w) {
        if (cancel_queued) w.field("cancel_queued", true);
      })))
    return true;
  std::lock_guard lock(p->mu);
  p->interrupting = false;
  return false;
}

bool StreamClaude::IdleTurnActive(const std::string& window_id) {
  auto p = live(window_id);
  if (!p) return false;
  std::lock_guard lock(p->mu);
  // Here idle stands for a turn that is running, not for a process at rest: Interrupt accepts it
  // and RefreshRoutes counts it as in use.
  return p->idle;
}

base::Status StreamClaude::SubmitFollowUp(const std::string& window_id, const std::string& prompt,
                                          const std::string& id) {
  auto refused = [] { return base::Fail(ErrFollowUpRefused, ErrFollowUpRefused.name); };
  // Without a listener in OnFollowUp, or without an id to match the engine's reports, the
  // follow-up is refused before the process is looked up.
  if (id.empty() || !OnFollowUp) return refused();
  auto p = live(window_id);
  if (!p) return refused();
  {
    std::lock_guard lock(p->mu);
    if (p->stale || !p->own || p->idle || !p->caps.contains(std::string(kCapLifecycle))) return refused();
    // Recorded first: the engine may report on it before the write returns.
    p->followups.emplace_back(id, "sent");
  }
  if (auto st = p->write(userEnvelope(prompt, id)); !st) {
    std::lock_guard lock(p->mu);
    // Undoes the record made above, so a message that was not written does not count as pending.
    std::erase_if(p->followups, [&](auto& f) { return f.first == id; });
    return base::Fail(st.error().wrap("follow-up write"));
  }
  return base::Ok();
}

// Asks the engine to drop the message; the entry in followups is not touched here.
base::Status StreamClaude::CancelFollowUp(const std::string& window_id, const std::string& id) {
  auto p = live(window_id);
  if (!p) return base::Fail(ErrFollowUpRefused, ErrFollowUpRefused.name);
  return p->control("cancel_async_message", [&](base::JsonWriter& w) { w.field("message_uuid", id); });
}

base::Status StreamClaude::SendFollowUpNow(const std::string& window_id, const std::string& id) {
  auto p = live(window_id);
  if (!p) return base::Fail(ErrFollowUpRefused, ErrFollowUpRefused.name);
  std::string rid;
  {
    std::lock_guard lock(p->mu);
    // An id no longer in followups is refused. The request is an interrupt too, but it names one
    // message and leaves p->interrupting as it is.
    bool pending = std::any_of(p->followups.begin(), p->followups.end(), [&](auto& f) { return f.first == id; });
    if (!pending || !p->caps.contains(std::string(kCapSendNow)))
      return base::Fail(ErrFollowUpRefused, ErrFollowUpRefused.name);
    rid = p->next_request_id();
  }
  return p->write(controlRequest(rid, "interrupt", [&](base::JsonWriter& w) {
    w.field("send_now", true);
    w.field("message_uuid", id);
  }));
}

base::Status StreamClaude::StopBgTask(const std::string& window_id, const std::string& task_id) {
  auto p = live(window_id);
  if (!p) return base::Fail(ErrNoLiveProcess, ErrNoLiveProcess.name);
  return p->control("stop_task", [&](base::JsonWriter& w) { w.field("task_id", task_id); });
}

SessionIdler::Idle StreamClaude::SessionIdle(const std::string& window_id) {
  auto p = live(window_id);
  if (!p) return {};
  std::lock_guard lock(p->mu);
  // An empty result means the state is not known, which differs from {false, true}, a process
  // known to be at work.
  if (!p->state_known) return {};
  return {p->state == "idle", true};
}

base::Status StreamClaude::SetModel(const std::string& window_id, const std::string& model) {
  auto p = live(window_id);
  if (!p) return base::Fail(ErrNoLiveProcess, ErrNoLiveProcess.name);
  return p->control("set_model", [&](base::JsonWriter& w) {
    // An empty name or "default" is sent as null, other names as given. p->model does not change
    // here; AdoptModel records it without telling the engine.
    if (norm_model(model).empty()) {
      w.key("model");
      w.null();
    } else {
      w.field("model", model);
    }
  });
}

void StreamClaude::AdoptModel(const std::string& window_id, const std::string& model) {
  auto p = live(window_id);
  if (!p) return;
  std::lock_guard lock(p->mu);
  p->model = norm_model(model);
}

// Compares the route each process was started with to the one Route gives now. Processes at rest
// with a changed route are stopped; busy ones are marked stale, after which SubmitFollowUp refuses
// them, and are counted per account in the result.
std::map<std::string, int> StreamClaude::RefreshRoutes() {
  std::map<std::string, int> busy;
  if (!Route) return busy;
  // A copy of the table, so that Route and the closing below run without mu_.
  std::vector<std::shared_ptr<Proc>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [w, p] : procs_) all.push_back(p);
  }
  for (auto& p : all) {
    auto r = Route(p->account, p->base_env, std::string());
    std::string fp;
    if (r) {
      fp = route_text(*r);
      // The route was fetched just for its text, so what came with it is released at once.
      if (r->cleanup) r->cleanup();
    }
    // A route that cannot be fetched counts as changed.
    if (r && fp == p->route_fp) continue;
    bool in_use;
    {
      std::lock_guard lock(p->mu);
      if (p->dead) continue;
      in_use = p->own_run || p->idle || !p->bg.empty();
      if (in_use) p->stale = true;
    }
    if (in_use) {
      busy[p->account]++;
      continue;
    }
    base::logf("stream: window {} — its route changed; the idle process (pid {}) is stopped", p->window, int(p->pid));
    // The window may have got another process since the copy was made; take then returns nothing
    // and that one keeps running.
    if (auto mine = take(p->window, p.get())) close_proc(*mine, true);
  }
  return busy;
}

}  // namespace zvt::executor
