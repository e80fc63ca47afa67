// The relay's live connections: the notes on the hop that the stats show, and the sweep
// that ends connections still on a hop the relay has left.
#include "server/egress/relay_impl.hpp"

namespace zvt::egress {

using base::Error;

void Relay::Impl::note(const Error* err) {
  std::lock_guard lk(mu);
  if (!err) {
    lastOK = now();
    errKind = nullptr;
    errText.clear();
    fails = 0;
    return;
  }
  if (err->is(ErrRefused)) return;  // the hop works; the target refused
  lastErr = now();
  fails++;
  if (auto d = DialError::from(*err)) {
    errKind = d->Kind;
    errText = d->Detail;
  } else {
    errKind = &ErrOther;
    errText.clear();
  }
}

bool Relay::Impl::enter(const std::shared_ptr<Live>& l) {
  touch(*l);
  std::lock_guard lk(mu);
  if (closed) return false;
  lives.insert(l);
  if (l->gen != gen && !staleAt.contains(l->gen)) {
    staleAt[l->gen] = now();
    watchStaleLocked();
  }
  return true;
}

void Relay::Impl::leave(const std::shared_ptr<Live>& l) {
  std::lock_guard lk(mu);
  lives.erase(l);
}

void Relay::Impl::watchStaleLocked() {
  if (janitor || closed) return;
  janitor = true;
  try {
    std::thread([self = shared_from_this()] {
      for (;;) {
        {
          std::unique_lock lk(self->mu);
          self->wake.wait_for(lk, self->o.sweep_every, [&] { return self->closed; });
        }
        if (!self->sweepStale()) return;
      }
    }).detach();
  } catch (const std::system_error&) {
    janitor = false;  // tried again at the next change of hop
  }
}

bool Relay::Impl::sweepStale() {
  std::vector<std::shared_ptr<Live>> pick;
  bool more;
  {
    std::lock_guard lk(mu);
    auto t = now();
    std::set<uint64_t> used;
    for (const auto& l : lives) {
      auto it = staleAt.find(l->gen);
      if (it == staleAt.end()) continue;
      used.insert(l->gen);
      if (idle(*l) >= o.stale_idle || t - it->second >= o.stale_max) pick.push_back(l);
    }
    std::erase_if(staleAt, [&](const auto& kv) { return !used.contains(kv.first); });
    more = !staleAt.empty() && !closed;
    janitor = more;
  }
  for (auto& l : pick) l->close();
  return more;
}

}  // namespace zvt::egress
