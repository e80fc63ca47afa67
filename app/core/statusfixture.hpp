// A server status for the tests of what the app shows from one.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "app/core/daemonstatus.hpp"

namespace orvane::testing {

inline DaemonStatus st(bool ready, std::string relay, int64_t clients, int64_t running) {
  DaemonStatus s;
  s.version = "1.0";
  s.pid = 7;
  s.ready = ready;
  s.relay = std::move(relay);
  s.clients = clients;
  s.running = running;
  return s;
}

}  // namespace orvane::testing
