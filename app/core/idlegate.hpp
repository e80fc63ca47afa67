// Opens once the server has been seen idle continuously for a minute.
#pragma once

#include <chrono>
#include <optional>

namespace orvane {

struct IdleGate {
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kIdleFor{60};

  std::optional<Clock::time_point> idleSince;

  // One observation; true when idle has held for kIdleFor up to now.
  bool observe(bool idle, Clock::time_point now) {
    if (!idle) {
      idleSince.reset();
      return false;
    }
    if (!idleSince) idleSince = now;
    return now - *idleSince >= kIdleFor;
  }
};

}  // namespace orvane
