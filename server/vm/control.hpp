// The guest's control channel: one request word per connection ("apply", "status"), answered
// by result lines and "done".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "server/protocol/records.hpp"
#include "server/vm/vm.hpp"

namespace zvt::vm {

inline constexpr base::ErrorId ErrCtlUnavailable{"the control channel is not available"};
inline constexpr base::ErrorId ErrCtlClosed{"the control channel closed before done"};
inline constexpr base::ErrorId ErrCtlTimeout{"the control channel did not finish in time"};

// What the guest reported, bounded however much it sent.
struct ctlResult {
  protocol::VMRegionNow now;
  std::vector<std::string> warns;  // at most 8
  void add(std::string_view line);
};

// Only ASCII letters, digits and `extra`, at most `max` bytes.
std::string keepChars(std::string_view text, std::string_view extra, size_t max);
std::optional<Problem> warnProblem(const std::vector<std::string>& codes);

// Sends `key` (the share's control key) and `word` to 127.0.0.1:port and reads the answer
// into `out`. Fails only with the three errors above; cancelling ctx ends it at once.
base::Status ctlCall(const base::Context& ctx, int port, std::string_view key, std::string_view word,
                     std::chrono::milliseconds timeout, ctlResult& out);

// share/control.key: made once (32 random bytes as hex, 0600); the guest answers only a
// request that starts with it.
base::Result<std::string> ensureControlKey(const std::string& share);
base::Result<std::string> readControlKey(const std::string& share);

}  // namespace zvt::vm
