// The clients of the local terminals and their subscriptions: one bounded queue a client
// and terminal, sent from while it holds frames.
#include <algorithm>

#include "base/workers.hpp"
#include "server/localterm/term.hpp"

namespace zvt::localterm {

using protocol::Outbound;

// ---- subscriptions ----

void sub::attach(size_t n, std::shared_ptr<const Outbound> frame) {
  bool wake;
  {
    std::lock_guard l(mu_);
    q_.clear();
    q_.push_back({std::move(frame), n});
    qBytes_ = n;
    attached_ = true;
    resync_ = false;
    wake = takeRoomWaiterLocked();
    signalLocked();
  }
  if (wake) base::go(onRoom_);  // the caller may hold the manager's lock
}

void sub::detach() { stop(false); }

void sub::close() { stop(true); }

void sub::stop(bool closing) {
  bool wake;
  {
    std::lock_guard l(mu_);
    q_.clear();
    qBytes_ = 0;
    attached_ = false;
    if (closing) closed_ = true;
    resync_ = false;
    wake = takeRoomWaiterLocked();
  }
  if (wake) base::go(onRoom_);  // the caller may hold the manager's lock
}

// A waiting reader is told once the bytes it waits for fit, or the queue takes no data.
bool sub::takeRoomWaiterLocked() {
  if (roomWanted_ == 0) return false;
  if (!closed_ && attached_ && !resync_ && qBytes_ + roomWanted_ > maxBacklog_) return false;
  roomWanted_ = 0;
  return bool(onRoom_);
}

bool sub::roomFor(size_t n) {
  std::lock_guard l(mu_);
  if (closed_ || !attached_ || resync_ || qBytes_ + n <= maxBacklog_) return true;
  roomWanted_ = n;
  return false;
}

void sub::resyncUnlessRoom(size_t n) {
  std::lock_guard l(mu_);
  if (closed_ || !attached_ || resync_ || qBytes_ + n <= maxBacklog_) return;
  roomWanted_ = 0;
  resyncLocked();
  signalLocked();
}

// What the client has not taken goes, but the control frames, followed by the notice; no
// data until it attaches again.
void sub::resyncLocked() {
  std::deque<queued> keep;
  for (auto& q : q_)
    if (q.n == 0 && q.f->type != "ltSnapshot") keep.push_back(std::move(q));
  auto rs = std::make_shared<Outbound>();
  rs->type = "ltResync";
  rs->termId = termID_;
  keep.push_back({std::move(rs), 0});
  q_.swap(keep);
  qBytes_ = 0;
  resync_ = true;
}

void sub::pushData(size_t n, std::shared_ptr<const Outbound> frame) {
  std::lock_guard l(mu_);
  if (closed_ || !attached_ || resync_) return;
  if (qBytes_ + n > maxBacklog_) {
    resyncLocked();
  } else {
    q_.push_back({std::move(frame), n});
    qBytes_ += n;
  }
  signalLocked();
}

void sub::pushCtl(std::shared_ptr<const Outbound> frame) {
  std::lock_guard l(mu_);
  if (closed_ || !attached_) return;
  q_.push_back({std::move(frame), 0});
  signalLocked();
}

void sub::signalLocked() {
  if (sending_ || closed_ || q_.empty()) return;
  sending_ = true;
  base::go([self = shared_from_this()] { self->run(); });
}

void sub::run() {
  for (;;) {
    queued next;
    bool wake;
    {
      std::lock_guard l(mu_);
      if (closed_ || q_.empty()) {
        sending_ = false;
        return;
      }
      next = std::move(q_.front());
      q_.pop_front();
      qBytes_ -= std::min(qBytes_, next.n);
      wake = takeRoomWaiterLocked();
    }
    if (wake) onRoom_();
    if (wait_) wait_(*next.f);
  }
}

// ---- clients ----

std::shared_ptr<sub> Client::subFor(const std::string& termID) {
  std::lock_guard l(mu_);
  if (closed_) return nullptr;
  auto& s = subs_[termID];
  if (!s) {
    s = std::make_shared<sub>(termID, wait, maxBacklog_, [wm = m_, termID] {
      if (auto m = wm.lock()) m->roomMade(termID);
    });
  }
  return s;
}

void Client::drop(const std::string& termID) {
  std::shared_ptr<sub> s;
  {
    std::lock_guard l(mu_);
    auto it = subs_.find(termID);
    if (it == subs_.end()) return;
    s = std::move(it->second);
    subs_.erase(it);
  }
  s->close();
}

void Client::Close() {
  auto m = m_.lock();
  std::unique_lock<std::mutex> ml;
  if (m) ml = std::unique_lock(m->mu_);
  if (m) m->clientRefs_.erase(this);
  std::map<std::string, std::shared_ptr<sub>> subs;
  {
    std::lock_guard l(mu_);
    subs.swap(subs_);
    closed_ = true;
  }
  for (auto& [id, s] : subs) {
    if (m) {
      if (auto it = m->terms_.find(id); it != m->terms_.end()) it->second->subs.erase(this);
    }
    s->close();
  }
}

}  // namespace zvt::localterm
