/*
 * Keeps a table of executors by name and passes each turn on to one of them. A turn picks its
 * engine by the name in the request, or the default for an empty one, and forRequest notes the
 * choice in windows_; later calls for that window find the executor through that binding and ask
 * by dynamic_cast whether it offers the optional interface. A window with no binding gets a
 * refusal, false or an empty value, except in Close. The four maps share one mutex, held only
 * while they are read or changed. Executors are called after it is released, through a shared_ptr
 * copy that keeps them alive if another thread replaces or removes the engine meanwhile.
 */
#include "server/executor/multi.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "base/workers.hpp"

namespace zvt::executor {

Multi::Multi(std::string default_engine) : default_(std::move(default_engine)) {}

void Multi::Register(const std::string& name, std::shared_ptr<Executor> exec, Capabilities caps,
                     const std::string& label) {
  if (name.empty() || !exec) return;
  std::shared_ptr<Executor> old;
  std::vector<std::string> bound;
  {
    std::lock_guard lock(mu_);
    auto it = execs_.find(name);
    // Executors are compared by pointer, so registering the same one again only updates its
    // capabilities and label and leaves its windows' processes running.
    if (it != execs_.end() && it->second != exec) {
      old = it->second;
      // The bindings themselves stay in windows_, so the next call for such a window reaches the
      // new executor, which may never have run a turn for it.
      for (auto& [w, e] : windows_)
        if (e == name) bound.push_back(w);
    }
    execs_[name] = std::move(exec);
    caps_[name] = std::move(caps);
    if (!label.empty()) labels_[name] = label;
  }
  // The replaced executor's processes run with its old settings; end them outside the lock.
  if (auto* c = dynamic_cast<Closer*>(old.get()))
    for (auto& w : bound) c->Close(w);
}

void Multi::Unregister(const std::string& name) {
  std::shared_ptr<Executor> old;
  std::vector<std::string> bound;
  {
    std::lock_guard lock(mu_);
    // An empty engine name stands for the default, so that entry is not allowed to go.
    if (name == default_) return;
    auto it = execs_.find(name);
    if (it == execs_.end()) return;
    // This reference outlives the erase: the executor is still needed for the Close calls below,
    // and it cannot be destroyed while the lock is held.
    old = it->second;
    execs_.erase(it);
    caps_.erase(name);
    labels_.erase(name);
    // Erasing invalidates the iterator, so the loop goes on from the one erase returns. Unlike in
    // Register the bindings go too, and EngineOf answers empty for these windows afterwards.
    for (auto w = windows_.begin(); w != windows_.end();) {
      if (w->second == name) {
        bound.push_back(w->first);
        w = windows_.erase(w);
      } else {
        ++w;
      }
    }
  }
  if (auto* c = dynamic_cast<Closer*>(old.get()))
    for (auto& w : bound) c->Close(w);
}

bool Multi::Enabled(const std::string& name) const {
  std::lock_guard lock(mu_);
  return execs_.contains(name.empty() ? default_ : name);
}

std::vector<EngineInfo> Multi::EngineList() const {
  std::lock_guard lock(mu_);
  std::vector<EngineInfo> out;
  // Runs with mu_ held, which is not recursive, so it reads the maps directly instead of calling
  // CapabilitiesFor.
  auto add = [&](const std::string& name) {
    EngineInfo info;
    info.name = name;
    if (auto l = labels_.find(name); l != labels_.end()) info.label = l->second;
    Capabilities caps;
    if (auto c = caps_.find(name); c != caps_.end()) caps = c->second;
    // Set on a copy: caps_ keeps what was registered, and CapabilitiesFor returns that unchanged.
    caps.skillArchive = true;
    info.caps = caps;
    out.push_back(std::move(info));
  };
  if (execs_.contains(default_)) add(default_);
  for (auto& [name, e] : execs_)  // a std::map walks in name order
    if (name != default_) add(name);
  return out;
}

Capabilities Multi::CapabilitiesFor(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = caps_.find(name.empty() ? default_ : name);
  return it == caps_.end() ? Capabilities{} : it->second;
}

std::shared_ptr<Executor> Multi::lookup(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = execs_.find(name.empty() ? default_ : name);
  return it == execs_.end() ? nullptr : it->second;
}

std::shared_ptr<Executor> Multi::forWindow(const std::string& window_id) const {
  std::lock_guard lock(mu_);
  auto w = windows_.find(window_id);
  if (w == windows_.end()) return nullptr;
  // Unregister removes an engine and its bindings under one lock, and forRequest binds only to a
  // registered name, so a binding does not outlive its engine.
  auto it = execs_.find(w->second);
  return it == execs_.end() ? nullptr : it->second;
}

std::string Multi::EngineOf(const std::string& window_id) const {
  std::lock_guard lock(mu_);
  auto w = windows_.find(window_id);
  return w == windows_.end() ? std::string() : w->second;
}

std::vector<ModelChoice> Multi::ModelsFor(const base::Context& ctx, const std::string& name) const {
  auto e = lookup(name);
  // A dynamic_cast of a null pointer gives null, so an unknown engine and one without the
  // interface end in the same empty answer. The forwarding methods below rely on this too.
  if (auto* l = dynamic_cast<ModelLister*>(e.get())) return l->Models(ctx);
  return {};
}

std::optional<EngineUsage> Multi::UsageFor(const base::Context& ctx, const std::string& name) const {
  auto e = lookup(name);
  if (auto* u = dynamic_cast<UsageReporter*>(e.get())) return u->Usage(ctx);
  return std::nullopt;
}

std::string Multi::BinFingerprintFor(const std::string& name) const {
  auto e = lookup(name);
  auto* b = dynamic_cast<BinaryHolder*>(e.get());
  if (b == nullptr) return {};
  std::string path = b->BinPath();
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  // The seconds are widened before the multiplication so that the product is 64-bit. An mtime of 2
  // s and 5 ns gives 2000000005, and a 5-byte file then reads "path|5|2000000005".
  int64_t mtime_ns = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return fmt::format("{}|{}|{}", path, int64_t(st.st_size), mtime_ns);
}

// Fills in the name even when it returns null, because the callers put it in their error message.
std::shared_ptr<Executor> Multi::forRequest(const Request& req, std::string* name) {
  *name = req.Engine.empty() ? default_ : req.Engine;
  std::lock_guard lock(mu_);
  auto it = execs_.find(*name);
  if (it == execs_.end()) return nullptr;
  // Bound only once the engine is found, so a refused request leaves an earlier binding alone. The
  // latest turn wins: a window that runs on another engine is rebound here. A request without a
  // window id runs unbound.
  if (!req.WindowID.empty()) windows_[req.WindowID] = *name;
  return it->second;
}

RunResult Multi::Run(const base::Context& ctx, const Request& req, const OutputFunc& out) {
  std::string name;
  auto e = forRequest(req, &name);
  if (!e) return {Result{}, base::Error(fmt::format("engine {} is not available", base::quote(name)))};
  return e->Run(ctx, req, out);
}

void Multi::Start(const base::Context& ctx, const Request& req, OutputFunc out, DoneFunc done) {
  std::string name;
  auto e = forRequest(req, &name);
  if (!e) {
    // The refusal comes through done on the caller's thread, before Start returns, so a caller
    // must not hold a lock that its done function takes.
    done({Result{}, base::Error(fmt::format("engine {} is not available", base::quote(name)))});
    return;
  }
  StartTurn(e, ctx, req, std::move(out), std::move(done));
}

void StartTurn(const std::shared_ptr<Executor>& e, const base::Context& ctx, const Request& req, OutputFunc out,
               DoneFunc done) {
  if (auto* s = dynamic_cast<TurnStarter*>(e.get())) {
    s->Start(ctx, req, std::move(out), std::move(done));
    return;
  }
  // Both the task and this function hold done, because the last line still needs it to end the
  // turn when try_go returns false.
  auto d = std::make_shared<DoneFunc>(std::move(done));
  // The captures are copies because the caller's ctx and req may be gone when the thread runs; e
  // keeps the executor alive through an Unregister during the turn.
  if (base::try_go([e, ctx, req, out = std::move(out), d] { (*d)(e->Run(ctx, req, out)); })) return;
  (*d)({Result{}, base::Error("no thread could be started")});  // this turn is refused, the server goes on
}

// Makes a blocking call out of Start. The context is only handed on and the wait has no time
// limit, so the return depends on the starter calling done.
RunResult WaitForTurn(TurnStarter& s, const base::Context& ctx, const Request& req, const OutputFunc& out) {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<RunResult> rr;
  };
  // The callback holds its own reference, so the mutex still exists while it unlocks, even if the
  // waiter has already returned.
  auto w = std::make_shared<Wait>();
  // Nothing is output after done, so the caller's function can be lent for the turn.
  s.Start(ctx, req, [&out](std::string_view chunk) { if (out) out(chunk); }, [w](RunResult rr) {
    std::lock_guard lock(w->mu);
    w->rr = std::move(rr);
    w->cv.notify_all();
  });
  std::unique_lock lock(w->mu);
  // The predicate covers a done that came before the wait began, even inside Start itself, as well
  // as spurious wakeups.
  w->cv.wait(lock, [&] { return w->rr.has_value(); });
  return std::move(*w->rr);
}

void Multi::Close(const std::string& window_id) {
  std::vector<std::shared_ptr<Executor>> targets;
  {
    std::lock_guard lock(mu_);
    auto w = windows_.find(window_id);
    if (w != windows_.end()) {
      if (auto it = execs_.find(w->second); it != execs_.end()) targets.push_back(it->second);
      // Unbound before the executor is called, so an Interrupt that arrives meanwhile finds no
      // engine and answers false.
      windows_.erase(w);
    } else {
      // Covers a window that never ran and one already closed, so an executor must accept a Close
      // for a window it does not know.
      for (auto& [n, e] : execs_) targets.push_back(e);
    }
  }
  for (auto& e : targets)
    if (auto* c = dynamic_cast<Closer*>(e.get())) c->Close(window_id);
}

bool Multi::Interrupt(const std::string& window_id) {
  auto e = forWindow(window_id);
  auto* i = dynamic_cast<Interrupter*>(e.get());
  return i != nullptr && i->Interrupt(window_id);
}

bool Multi::IdleTurnActive(const std::string& window_id) {
  auto e = forWindow(window_id);
  auto* r = dynamic_cast<IdleTurnReporter*>(e.get());
  return r != nullptr && r->IdleTurnActive(window_id);
}

base::Status Multi::SubmitFollowUp(const std::string& window_id, const std::string& prompt,
                                   const std::string& id) {
  auto e = forWindow(window_id);
  if (auto* f = dynamic_cast<FollowUpper*>(e.get())) return f->SubmitFollowUp(window_id, prompt, id);
  // An unbound window gets the same error as an engine without follow-ups; the caller cannot tell
  // them apart.
  return base::Fail(ErrFollowUpRefused, ErrFollowUpRefused.name);
}

base::Status Multi::CancelFollowUp(const std::string& window_id, const std::string& id) {
  auto e = forWindow(window_id);
  if (auto* f = dynamic_cast<FollowUpper*>(e.get())) return f->CancelFollowUp(window_id, id);
  return base::Fail(ErrFollowUpRefused, ErrFollowUpRefused.name);
}

base::Status Multi::SendFollowUpNow(const std::string& window_id, const std::string& id) {
  auto e = forWindow(window_id);
  if (auto* f = dynamic_cast<FollowUpper*>(e.get())) return f->SendFollowUpNow(window_id, id);
  return base::Fail(ErrFollowUpRefused, ErrFollowUpRefused.name);
}

base::Status Multi::StopBgTask(const std::string& window_id, const std::string& task_id) {
  auto e = forWindow(window_id);
  if (auto* s = dynamic_cast<BgTaskStopper*>(e.get())) return s->StopBgTask(window_id, task_id);
  return base::Fail(ErrNoLiveProcess, ErrNoLiveProcess.name);
}

SessionIdler::Idle Multi::SessionIdle(const std::string& window_id) {
  auto e = forWindow(window_id);
  if (auto* s = dynamic_cast<SessionIdler*>(e.get())) return s->SessionIdle(window_id);
  return {};
}

base::Status Multi::SetModel(const std::string& window_id, const std::string& model) {
  auto e = forWindow(window_id);
  if (auto* m = dynamic_cast<ModelSetter*>(e.get())) return m->SetModel(window_id, model);
  return base::Fail(ErrNoLiveProcess, ErrNoLiveProcess.name);
}

// Has no result to report with: where SetModel would fail, this does nothing.
void Multi::AdoptModel(const std::string& window_id, const std::string& model) {
  auto e = forWindow(window_id);
  if (auto* m = dynamic_cast<ModelSetter*>(e.get())) m->AdoptModel(window_id, model);
}

std::map<std::string, int> Multi::RefreshRoutes() {
  std::vector<std::shared_ptr<Executor>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [n, e] : execs_) all.push_back(e);
  }
  std::map<std::string, int> total;
  // Counts for an account that several engines report are added up: 2 from one and 1 from another
  // give 3.
  for (auto& e : all)
    if (auto* r = dynamic_cast<RouteRefresher*>(e.get()))
      for (auto& [acct, n] : r->RefreshRoutes()) total[acct] += n;
  return total;
}

}  // namespace zvt::executor
