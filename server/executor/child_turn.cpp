#include "server/executor/child_turn.hpp"

#include "base/workers.hpp"

namespace zvt::executor {

void Strand::post(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  q_.push_back(std::move(fn));
  if (running_ || paused_) return;
  running_ = true;
  drain(lock);
}

void Strand::pause() {
  std::lock_guard lock(mu_);
  paused_ = true;
}

void Strand::resume(std::function<void()> first) {
  std::unique_lock lock(mu_);
  q_.push_front(std::move(first));
  paused_ = false;
  // A piece that paused may not have returned yet: its loop goes on with the rest.
  if (running_) return;
  running_ = true;
  drain(lock);
}

void Strand::drain(std::unique_lock<std::mutex>& lock) {
  while (!paused_ && !q_.empty()) {
    std::function<void()> fn = std::move(q_.front());
    q_.pop_front();
    lock.unlock();
    fn();
    fn = nullptr;  // what it held goes before the lock is taken again
    lock.lock();
  }
  running_ = false;
}

void ChildTurn::begin(std::function<void()> first) {
  self_ = shared_from_this();
  post(std::move(first));
}

void ChildTurn::post(std::function<void()> fn) {
  strand_.post([this, fn = std::move(fn)] {
    if (!ending_) fn();
  });
}

base::Scheduled ChildTurn::timer(std::function<void()> fn) {
  std::weak_ptr<ChildTurn> w = weak_from_this();
  return base::Scheduler::shared().make([w, fn = std::move(fn)] {
    if (auto t = w.lock()) t->post(fn);
  });
}

base::Status ChildTurn::launch(base::ProcessSpec invocation, const RpcSettings& settings) {
  std::weak_ptr<ChildTurn> w = weak_from_this();
  LineChild::Events ev;
  ev.line = [w](std::string_view l) {
    if (auto t = w.lock()) t->post([t = t.get(), l = std::string(l)] { t->line(l); });
  };
  ev.closed = [w](base::Error e) {
    if (auto t = w.lock()) t->post([t = t.get(), e = std::move(e)] { t->closed(e); });
  };
  ev.write_failed = [w](base::Error e) {
    if (auto t = w.lock()) t->post([t = t.get(), e = std::move(e)] { t->writeFailed(e); });
  };
  child_ = ZVT_TRY(LineChild::start(std::move(invocation), settings, std::move(ev)));
  // The canceller may hold locks of its own: its callback only brings the cancel forward
  // onto the shared timers.
  cancel_ = timer([this] { cancelled(); });
  on_cancel_.reset(
      new base::Context::Callback(ctx_.on_done([c = &cancel_] { c->at(base::Scheduled::Clock::now()); })));
  return base::Ok();
}

void ChildTurn::aside(std::function<bool()> ask, std::function<void(bool)> then) {
  strand_.pause();
  auto t = shared_from_this();
  auto th = std::make_shared<std::function<void(bool)>>(std::move(then));
  if (base::try_go([t, ask = std::move(ask), th]() mutable {
        bool answer = ask();
        t->strand_.resume([t, th, answer] {
          if (!t->ending_) (*th)(answer);
        });
      }))
    return;
  // No thread to ask on: answered as refused, and the turn goes on.
  strand_.resume([t, th] {
    if (!t->ending_) (*th)(false);
  });
}

void ChildTurn::end(RunResult rr, bool graceful, std::function<void(RunResult&)> settle) {
  if (ending_) return;
  ending_ = true;
  rr_ = std::move(rr);
  settle_ = std::move(settle);
  if (!child_) {
    finish();
    return;
  }
  child_->stop(graceful, [t = shared_from_this()] { t->strand_.post([t] { t->finish(); }); });
}

void ChildTurn::finish() {
  on_cancel_.reset();
  cancel_.stop();
  if (settle_) settle_(rr_);
  if (auto cleanup = std::exchange(cleanup_, nullptr)) cleanup();
  DoneFunc done = std::move(done_);
  RunResult rr = std::move(rr_);
  auto keep = std::move(self_);
  if (done) done(std::move(rr));
}

base::Status RpcTurn::launchRpc(base::ProcessSpec invocation, const RpcSettings& settings) {
  ZVT_TRYV(launch(std::move(invocation), settings));
  rpc_.emplace(child_, with_version_);
  return base::Ok();
}

void RpcTurn::deliver(base::Result<RpcMessage> m) {
  Handler h = std::exchange(next_, nullptr);
  if (h && !ending()) h(std::move(m));
}

void RpcTurn::await(Handler h) {
  next_ = std::move(h);
  if (watch_ctx_ && ctx_.done())
    deliver(base::Fail(ctx_.err()));
  else if (closed_)
    deliver(base::Fail(*closed_));
}

void RpcTurn::cancelled() {
  if (next_ && watch_ctx_ && ctx_.done()) deliver(base::Fail(ctx_.err()));
}

void RpcTurn::line(std::string_view l) {
  cancelled();  // a waiter learns of the context's end before any later line
  if (!next_ || ending()) return;
  auto m = ParseRpcLine(l);
  if (!m) {
    deliver(base::Fail(m.error()));
  } else if (*m) {
    deliver(std::move(**m));
  }
}

void RpcTurn::closed(base::Error e) {
  closed_ = std::move(e);
  if (next_) await(std::exchange(next_, nullptr));
}

void RpcTurn::writeFailed(base::Error e) {
  if (next_) deliver(base::Fail(std::move(e)));
}

void RpcTurn::call(std::string_view method, std::string_view params, Other other, Handler cb) {
  auto id = rpc_->request(method, params);
  if (!id) {
    cb(base::Fail(id.error()));
    return;
  }
  answerOf(*id, std::move(other), std::move(cb));
}

void RpcTurn::answerOf(int64_t id, Other other, Handler cb) {
  await([this, id, other = std::move(other), cb = std::move(cb)](base::Result<RpcMessage> m) mutable {
    if (!m) return cb(base::Fail(m.error()));
    if (m->kind == RpcMessage::Response && m->id.is_int64() && m->id.as_int64() == id) return cb(std::move(m));
    if (other) {
      if (auto st = other(*m); !st) return cb(base::Fail(st.error()));
    } else if (m->kind == RpcMessage::Request) {
      (void)rpc_->respondError(m->id, kRpcMethodNotFound, "not supported by this client");
    }
    if (!ending()) answerOf(id, std::move(other), std::move(cb));
  });
}

}  // namespace zvt::executor
