// Failed-handshake bookkeeping of the direct server: a source that keeps failing is
// refused for a while before any WebSocket exchange.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/transport/http.hpp"

namespace zvt::transport {

struct FuseSettings {
  int max_fails = 20;
  std::chrono::seconds cooldown{30};
  std::chrono::seconds idle_expiry{600};
  size_t max_records = 4096;
};

class hsFuse {
 public:
  using Clock = std::chrono::steady_clock;
  explicit hsFuse(FuseSettings s = {}, std::function<Clock::time_point()> now = Clock::now);

  // Each takes the peer's remote address (host and port); all ports of a host share a record.
  bool blocked(std::string_view remote);
  // True exactly when this failure starts a cooldown.
  bool fail(std::string_view remote);
  void ok(std::string_view remote);

  size_t size();
  const FuseSettings& settings() const { return settings_; }

 private:
  struct hsRecord {
    int fails = 0;
    std::optional<Clock::time_point> until;
    Clock::time_point seen;
  };
  void gcLocked(Clock::time_point now);

  const FuseSettings settings_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu;
  std::unordered_map<std::string, hsRecord> m;  // guarded by mu
};

// 429 with Retry-After "30" and the body "too many failed handshakes".
void writeTooManyHandshakes(HttpReply& w);

}  // namespace zvt::transport
