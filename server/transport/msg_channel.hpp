// The carrier under a sealed connection: one call moves exactly one whole message.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace zvt::transport {

// What a write that may not wait did with its message.
enum class Handed {
  kTaken,        // on its way, in order after everything taken before
  kFull,         // nothing taken: it would have to wait for room
  kUnsupported,  // nothing taken: this carrier cannot take a message without waiting
};

class msgChannel {
 public:
  virtual ~msgChannel() = default;
  virtual base::Status CloseMsg() = 0;
  virtual base::Status PingMsg(const base::Context& ctx) = 0;
  virtual base::Result<std::string> ReadMsg(const base::Context& ctx) = 0;
  // Whether ReadMsgAsync works on this carrier.
  virtual bool ReadsMsgAsync() const { return false; }
  // Starts the read of the next message: `done` runs once with it or the failure, on the
  // carrier's I/O thread or before this returns. One at a time.
  virtual void ReadMsgAsync(const base::Context& ctx, std::function<void(base::Result<std::string>)> done) {
    (void)ctx;
    done(base::Failf("no read without waiting"));
  }
  virtual base::Status WriteMsg(const base::Context& ctx, std::string_view msg) = 0;
  // Takes a message of `size` bytes, which `make` builds only once it is taken, without
  // waiting. A carrier that failed answers with its error.
  virtual base::Result<Handed> TryWriteMsg(size_t size, const std::function<std::string()>& make) {
    (void)size;
    (void)make;
    return Handed::kUnsupported;
  }
  // Whether PingMsgAsync works on this carrier.
  virtual bool PingsMsgAsync() const { return false; }
  // Starts a liveness probe without waiting for it: `done` runs once with the answer or the
  // failure, on another thread or, where the answer is known at once, before this returns.
  virtual void PingMsgAsync(std::function<void(base::Status)> done) { done(base::Failf("no ping without waiting")); }
};

}  // namespace zvt::transport
