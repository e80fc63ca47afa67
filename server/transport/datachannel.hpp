// One WebRTC data channel as the rest of the server sees it. The WebRTC peer implements it
// over its stack; tests implement it in memory. Callbacks run on the stack's threads and
// must not block.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zvt::transport {

class DataChannel {
 public:
  enum class State { kConnecting, kOpen, kClosing, kClosed };
  // One received message: its bytes and whether it came as binary.
  using MessageFn = std::function<void(std::string data, bool binary)>;
  using EventFn = std::function<void()>;

  virtual ~DataChannel() = default;
  virtual std::string Label() const = 0;
  virtual State ReadyState() const = 0;
  virtual base::Status Send(std::string_view data) = 0;      // one binary message
  virtual base::Status SendText(std::string_view text) = 0;  // one text message
  virtual uint64_t BufferedAmount() const = 0;
  virtual void SetBufferedAmountLowThreshold(uint64_t n) = 0;
  virtual base::Status Close() = 0;

  // Each replaces the previous callback of its kind.
  virtual void OnMessage(MessageFn fn) = 0;
  virtual void OnOpen(EventFn fn) = 0;
  virtual void OnClose(EventFn fn) = 0;
  virtual void OnError(EventFn fn) = 0;
  virtual void OnBufferedAmountLow(EventFn fn) = 0;
};

}  // namespace zvt::transport
