// The approval hook socket's request: one JSON value read from the connection within the
// size and time limits, and the tool call it names.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace zvt::window {

// Limits on one hook connection's request.
struct HookLimits {
  size_t maxBytes;
  std::chrono::milliseconds readTime;
};

struct HookCall {
  std::string windowId, tool, toolUseId, toolInput;  // toolInput as compact JSON
};

// None when the connection ends, passes a limit or `stop` is raised before one whole JSON
// value came, when the value does not parse (depth up to 128), or when it does not have the
// request's shape. A payload of another shape is a call with no tool at all.
std::optional<HookCall> readHookCall(int fd, const HookLimits& limits, const std::atomic<bool>* stop);

}  // namespace zvt::window
