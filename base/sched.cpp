#include "base/sched.hpp"

#include <optional>

namespace zvt::base {

// Guarded by the scheduler's mutex.
struct Scheduled::Entry {
  std::function<void()> fn;
  std::optional<Clock::time_point> next;  // the run asked for
  std::multimap<Clock::time_point, std::shared_ptr<Entry>>::iterator slot;
  bool queued = false;  // slot is valid
  bool running = false;
  bool stopped = false;
  std::thread::id runner;
};

Scheduled& Scheduled::operator=(Scheduled&& o) noexcept {
  if (this != &o) {
    stop();
    s_ = o.s_;
    e_ = std::move(o.e_);
    o.s_ = nullptr;
  }
  return *this;
}

Scheduled::~Scheduled() { stop(); }

void Scheduled::at(Clock::time_point t) const {
  if (e_) s_->at(e_, t);
}

void Scheduled::stop() const {
  if (e_) s_->stop(e_);
}

Scheduler::Scheduler(int threads) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

Scheduler::~Scheduler() {
  {
    std::lock_guard l(mu_);
    ending_ = true;
    cv_.notify_all();
  }
  for (auto& t : threads_) t.join();
}

Scheduler& Scheduler::shared() {
  static auto* s = new Scheduler(2);
  return *s;
}

Scheduled Scheduler::make(std::function<void()> fn) {
  auto e = std::make_shared<Scheduled::Entry>();
  e->fn = std::move(fn);
  return Scheduled(this, std::move(e));
}

void Scheduler::at(const std::shared_ptr<Scheduled::Entry>& e, Clock::time_point t) {
  std::lock_guard l(mu_);
  if (e->stopped) return;
  e->next = t;
  // A running callback is queued again when its run ends, so it never runs twice at once.
  if (e->running) return;
  if (e->queued) due_.erase(e->slot);
  e->slot = due_.emplace(t, e);
  e->queued = true;
  if (e->slot == due_.begin()) cv_.notify_one();
}

void Scheduler::stop(const std::shared_ptr<Scheduled::Entry>& e) {
  std::function<void()> drop;
  {
    std::unique_lock l(mu_);
    e->stopped = true;
    e->next.reset();
    if (e->queued) {
      due_.erase(e->slot);
      e->queued = false;
    }
    if (e->running && e->runner == std::this_thread::get_id()) return;  // let go when the run ends
    ran_.wait(l, [&] { return !e->running; });
    drop.swap(e->fn);
  }
}

void Scheduler::work() {
  std::unique_lock l(mu_);
  for (;;) {
    if (ending_) return;
    if (due_.empty()) {
      cv_.wait(l);
      continue;
    }
    auto first = due_.begin();
    if (const Clock::time_point t = first->first; t > Clock::now()) {
      cv_.wait_until(l, t);  // a copy: the entry may go while this waits
      continue;
    }
    std::shared_ptr<Scheduled::Entry> e = std::move(first->second);
    due_.erase(first);
    e->queued = false;
    e->next.reset();
    e->running = true;
    e->runner = std::this_thread::get_id();
    l.unlock();
    e->fn();
    std::function<void()> drop;
    l.lock();
    e->running = false;
    if (e->stopped) {
      drop.swap(e->fn);
    } else if (e->next) {
      e->slot = due_.emplace(*e->next, e);
      e->queued = true;
    }
    ran_.notify_all();
    // What the callback held goes without the lock: it may own handles of this scheduler.
    if (drop) {
      l.unlock();
      drop = nullptr;
      l.lock();
    }
  }
}

}  // namespace zvt::base
