/*
 * Runs callbacks on the GLib main context: posted work goes through a locked queue and a
 * dispatcher, while timers and descriptor watches are GLib sources filed under an id. Only the
 * queue is locked, so timers, watches and cancels belong on the loop thread. An id gone from the
 * source map is finished or cancelled, which is how a slot learns that its own callback cancelled
 * it.
 */
#include "app/platform/glibloop.hpp"

#include <glibmm/main.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace orvane {

GlibMainLoop::GlibMainLoop() { wake_.connect(sigc::mem_fun(*this, &GlibMainLoop::drain)); }

GlibMainLoop::~GlibMainLoop() {
  // The slots hold `this`, so none may stay connected after the loop is gone.
  for (auto& [id, c] : sources_) c.disconnect();
}

void GlibMainLoop::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(fn));
  }
  wake_.emit();
}

void GlibMainLoop::drain() {
  // Only what was posted before this wake-up; later posts bring their own.
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mu_);
    // Swapped out so the callbacks run unlocked: one that posts again would otherwise deadlock on
    // mu_.
    batch.swap(posted_);
  }
  for (auto& fn : batch) fn();
}

WatchId GlibMainLoop::timer(Clock::duration d, bool repeat, std::function<void()> fn) {
  const WatchId id = next_++;
  // Rounded up so a timer is not early: 1.2 ms becomes 2, and a negative delay becomes 0.
  const auto ms = std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(d).count());
  auto slot = [this, id, repeat, fn = std::move(fn)]() -> bool {
    // A one-shot leaves the map before fn runs, so cancelling its id from inside finds nothing.
    if (!repeat) sources_.erase(id);
    fn();
    // fn may have cancelled its own timer.
    return repeat && sources_.contains(id);
  };
  sources_[id] = Glib::signal_timeout().connect(slot, static_cast<unsigned>(ms));
  return id;
}

WatchId GlibMainLoop::after(Clock::duration d, std::function<void()> fn) { return timer(d, false, std::move(fn)); }

WatchId GlibMainLoop::every(Clock::duration d, std::function<void()> fn) { return timer(d, true, std::move(fn)); }

WatchId GlibMainLoop::watchFd(int fd, unsigned events, std::function<bool(unsigned)> fn) {
  const WatchId id = next_++;
  Glib::IOCondition cond{};
  if (events & kFdRead) cond |= Glib::IOCondition::IO_IN | Glib::IOCondition::IO_PRI;
  if (events & kFdWrite) cond |= Glib::IOCondition::IO_OUT;
  // A hang-up or error always ends a wait, as poll() reports them unasked.
  cond |= Glib::IOCondition::IO_HUP | Glib::IOCondition::IO_ERR;
  auto slot = [this, id, fn = std::move(fn)](Glib::IOCondition seen) -> bool {
    unsigned ev = 0;
    if ((seen & (Glib::IOCondition::IO_IN | Glib::IOCondition::IO_PRI)) != Glib::IOCondition{}) ev |= kFdRead;
    if ((seen & Glib::IOCondition::IO_OUT) != Glib::IOCondition{}) ev |= kFdWrite;
    if ((seen & (Glib::IOCondition::IO_HUP | Glib::IOCondition::IO_ERR | Glib::IOCondition::IO_NVAL)) !=
        Glib::IOCondition{})
      ev |= kFdHangup;
    // A hang-up alone does not end the watch; fn sees kFdHangup, perhaps beside kFdRead, and
    // decides by its result.
    const bool more = fn(ev);
    if (!more || !sources_.contains(id)) {
      sources_.erase(id);
      return false;
    }
    return true;
  };
  sources_[id] = Glib::signal_io().connect(slot, fd, cond);
  return id;
}

void GlibMainLoop::cancel(WatchId id) {
  auto it = sources_.find(id);
  if (it == sources_.end()) return;
  it->second.disconnect();
  sources_.erase(it);
}

}  // namespace orvane
