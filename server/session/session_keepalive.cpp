// The session's keep-alive: pings on a task of their own, or probes from the shared timer
// thread for a connection that pings without waiting.
#include <memory>
#include <mutex>

#include "base/log.hpp"
#include "base/timer.hpp"
#include "server/session/session.hpp"

namespace zvt::session {

void Session::keepAlive(const base::Context& ctx) {
  int fails = 0;
  while (ctx.sleep_for(settings_.pingEvery)) {
    auto [pctx, cancel] = ctx.with_timeout(settings_.pingTimeout);
    auto st = conn->Ping(pctx);
    cancel();
    if (ctx.done()) return;
    if (!notePing(st, fails)) return;
  }
}

bool Session::notePing(const base::Status& st, int& fails) {
  if (st) {
    fails = 0;
    return true;
  }
  if (++fails < 2) return true;
  base::logf(
      "keepalive: client does not answer WebSocket pings (normal for the iOS app — it uses its own app-level "
      "heartbeat); stopping WS keepalive for this session.");
  return false;
}

// A connection that pings without waiting is kept alive from the shared timer thread: a
// probe every pingEvery after the last answer, each given pingTimeout.
void Session::armPing() {
  std::weak_ptr<Session> weak = weak_from_this();
  auto t = base::after_func(settings_.pingEvery, [weak] {
    if (auto s = weak.lock()) s->probe();
  });
  std::lock_guard lk(kaMu_);
  if (kaEnded_) {
    t->stop();
    return;
  }
  kaTimer_ = std::move(t);
}

void Session::probe() {
  uint64_t n;
  {
    std::lock_guard lk(kaMu_);
    if (kaEnded_) return;
    n = ++kaProbe_;
  }
  std::weak_ptr<Session> weak = weak_from_this();
  auto timeout = base::after_func(settings_.pingTimeout, [weak, n] {
    if (auto s = weak.lock()) s->probed(n, base::Failf("no pong in time"));
  });
  {
    std::lock_guard lk(kaMu_);
    if (kaEnded_) {
      timeout->stop();
      return;
    }
    kaTimer_ = timeout;
  }
  conn->PingAsync([weak, n](base::Status st) {
    if (auto s = weak.lock()) s->probed(n, st);
  });
}

void Session::probed(uint64_t n, const base::Status& st) {
  std::shared_ptr<base::Timer> timeout;
  bool again;
  {
    std::lock_guard lk(kaMu_);
    // The pong and the timeout race; the first one counts.
    if (kaEnded_ || n != kaProbe_ || kaSettled_ == n) return;
    kaSettled_ = n;
    timeout = std::move(kaTimer_);
    again = !sessionContext().done() && notePing(st, kaFails_);
  }
  if (timeout) timeout->stop();
  if (again) armPing();
}

void Session::stopKeepAlive() {
  std::shared_ptr<base::Timer> t;
  {
    std::lock_guard lk(kaMu_);
    kaEnded_ = true;
    t = std::move(kaTimer_);
  }
  if (t) t->stop();
}

}  // namespace zvt::session
