#include "base/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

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

// One thread fires every deadline in the process.
class DeadlineTimer {
 public:
  using Key = std::pair<Context::Clock::time_point, uint64_t>;
  static DeadlineTimer& get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the whole process
    return *t;
  }
  Key add(Context::Clock::time_point when, std::weak_ptr<Context::State> s) {
    std::lock_guard lk(mu_);
    Key k{when, ++seq_};
    auto it = q_.emplace(k, std::move(s)).first;
    // The thread sleeps until the first deadline: a later one need not wake it.
    if (it == q_.begin()) cv_.notify_one();
    return k;
  }
  // A context cancelled before its deadline lets go of its entry at once, so short
  // operations with long deadlines hold nothing until the deadline passes.
  void remove(const Key& k) {
    std::lock_guard lk(mu_);
    q_.erase(k);
  }
  size_t size() {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = q_.begin();
      // A copy: the entry may be removed while this waits.
      const auto when = it->first.first;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      auto s = it->second.lock();
      q_.erase(it);
      if (s) {
        lk.unlock();
        s->cancel(Error(ErrDeadlineExceeded, "context deadline exceeded"));
        s.reset();
        lk.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t seq_ = 0;
  std::map<Key, std::weak_ptr<Context::State>> q_;
};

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
  static std::shared_ptr<State> bg = std::make_shared<State>();
  return Context(bg);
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
    auto key = DeadlineTimer::get().add(deadline, ctx.s_);
    return {ctx, [cancel, key] {
              cancel();
              DeadlineTimer::get().remove(key);
            }};
  }
  return {ctx, cancel};
}

size_t Context::PendingDeadlines() { return DeadlineTimer::get().size(); }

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
