#include "server/transport/fuse.hpp"

#include "server/transport/addr.hpp"

namespace zvt::transport {

hsFuse::hsFuse(FuseSettings s, std::function<Clock::time_point()> now)
    : settings_(s), now_(std::move(now)) {}

bool hsFuse::blocked(std::string_view remote) {
  std::lock_guard lk(mu);
  auto it = m.find(hostOf(remote));
  if (it == m.end()) return false;
  auto now = now_();
  it->second.seen = now;
  return it->second.until && now <= *it->second.until;
}

bool hsFuse::fail(std::string_view remote) {
  std::lock_guard lk(mu);
  auto now = now_();
  gcLocked(now);
  hsRecord& r = m[hostOf(remote)];
  r.seen = now;
  if (r.until && now > *r.until) {
    r.fails = 0;
    r.until.reset();
  }
  ++r.fails;
  if (r.fails >= settings_.max_fails && !r.until) {
    r.until = now + settings_.cooldown;
    return true;
  }
  return false;
}

void hsFuse::ok(std::string_view remote) {
  std::lock_guard lk(mu);
  m.erase(hostOf(remote));
}

size_t hsFuse::size() {
  std::lock_guard lk(mu);
  return m.size();
}

void hsFuse::gcLocked(Clock::time_point now) {
  const bool full = m.size() >= settings_.max_records;
  auto oldest = m.end();
  for (auto it = m.begin(); it != m.end();) {
    if (now - it->second.seen > settings_.idle_expiry) {
      it = m.erase(it);
      continue;
    }
    if (full && (oldest == m.end() || it->second.seen < oldest->second.seen)) oldest = it;
    ++it;
  }
  // Erasing from an unordered_map leaves iterators to other elements valid.
  if (full && m.size() >= settings_.max_records && oldest != m.end()) m.erase(oldest);
}

void writeTooManyHandshakes(HttpReply& w) {
  w.status = 429;
  w.set("Retry-After", "30");
  w.set("Content-Type", "text/plain; charset=utf-8");
  w.body = "too many failed handshakes";
}

}  // namespace zvt::transport
