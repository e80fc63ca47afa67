#include "base/context.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/timer.hpp"

namespace zvt::base {

struct Context::State {
  std::stop_source source;
  std::mutex mu;
  Error err;  // guarded by mu; set before source.request_stop()
  bool ended = false;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the parent alive while a child exists
  std::optional<std::stop_callback<std::function<void()>>> link;

  void cancel(const Error& why) {
    {
      std::lock_guard lk(mu);
      if (ended) return;
      ended = true;
      err = why;
    }
    source.request_stop();
  }
  // A parent's stop reaches its children through callbacks that run one after another, so a
  // child also counts as stopped as soon as any ancestor is: no one sees a done parent with
  // a child still running.
  bool stopped() const { return source.stop_requested() || (parent && parent->stopped()); }
  Error error() {
    {
      std::lock_guard lk(mu);
      if (ended || !parent) return err;
    }
    return parent->stopped() ? parent->error() : Error();
  }
};

struct Context::Callback::Impl {
  std::stop_callback<std::function<void()>> cb;
  Impl(std::stop_token t, std::function<void()> fn) : cb(std::move(t), std::move(fn)) {}
};

Context::Callback::~Callback() = default;

namespace {

// Deadlines not yet passed nor cancelled. They wait on the process's one timer thread
// (base/timer), which wakes only for a deadline that becomes the earliest.
std::atomic<size_t> g_deadlines{0};

std::shared_ptr<Context::State> child_of(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  s->deadline = parent->deadline;
  std::weak_ptr<Context::State> weak = s;
  std::weak_ptr<Context::State> wparent = parent;
  s->link.emplace(parent->source.get_token(), std::function<void()>([weak, wparent] {
                    auto c = weak.lock();
                    auto p = wparent.lock();
                    if (c && p) c->cancel(p->error());
                  }));
  return s;
}

}  // namespace

Context Context::Background() {
  // Never destroyed: detached reapers may still ask for it while the process exits.
  static auto* bg = new std::shared_ptr<State>(std::make_shared<State>());
  return Context(*bg);
}

std::pair<Context, CancelFunc> Context::with_cancel() const {
  auto s = child_of(s_);
  std::weak_ptr<State> weak = s;
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->cancel(Error(ErrCanceled, "context canceled"));
  };
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::with_deadline(Clock::time_point deadline) const {
  auto [ctx, cancel] = with_cancel();
  auto& st = *ctx.s_;
  if (!st.deadline || deadline < *st.deadline) {
    st.deadline = deadline;
    ++g_deadlines;
    std::weak_ptr<State> weak = ctx.s_;
    auto timer = after_func(deadline - Clock::now(), [weak] {
      --g_deadlines;
      if (auto s = weak.lock()) s->cancel(Error(ErrDeadlineExceeded, "context deadline exceeded"));
    });
    // A context cancelled before its deadline lets go of its timer at once, so short
    // operations with long deadlines hold nothing until the deadline passes.
    return {ctx, [cancel, timer] {
              cancel();
              if (timer->stop()) --g_deadlines;
            }};
  }
  return {ctx, cancel};
}

size_t Context::PendingDeadlines() { return g_deadlines.load(); }

std::pair<Context, CancelFunc> Context::with_timeout(Clock::duration d) const {
  return with_deadline(Clock::now() + d);
}

bool Context::done() const { return s_->stopped(); }

Error Context::err() const { return s_->error(); }

std::optional<Context::Clock::time_point> Context::deadline() const { return s_->deadline; }

std::stop_token Context::stop_token() const { return s_->source.get_token(); }

bool Context::sleep_for(Clock::duration d) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  return !cv.wait_for(lk, s_->source.get_token(), d, [] { return false; }) && !done();
}

void Context::wait() const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait(lk, s_->source.get_token(), [] { return false; });
}

Context::Callback Context::on_done(std::function<void()> fn) const {
  Callback c;
  c.impl_ = std::make_unique<Callback::Impl>(s_->source.get_token(), std::move(fn));
  return c;
}

}  // namespace zvt::base
