// A sealed-connection carrier over one WebRTC data channel, and the entry that serves a
// `ctrl` channel as a client connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "server/transport/conn.hpp"
#include "server/transport/datachannel.hpp"
#include "server/transport/msg_channel.hpp"

namespace zvt::transport {

inline constexpr size_t kDCQueue = 256;
// What the stack may hold unsent for one channel before a write waits, as the WebSocket and
// the relay bound theirs; a write that waits out its context ends the channel.
inline constexpr uint64_t kDCWriteAhead = 1 << 20;
inline constexpr auto kDCHandshakeLimit = std::chrono::seconds(15);

class DCChannel final : public msgChannel {
 public:
  base::Status CloseMsg() override;
  base::Status PingMsg(const base::Context& ctx) override;
  base::Result<std::string> ReadMsg(const base::Context& ctx) override;
  base::Status WriteMsg(const base::Context& ctx, std::string_view msg) override;
  // Taken while the stack holds less than the write-ahead, as WriteMsg would without waiting.
  base::Result<Handed> TryWriteMsg(size_t size, const std::function<std::string()>& make) override;
  // The probe only asks the channel's state, so it answers at once, on the caller's thread.
  bool PingsMsgAsync() const override { return true; }
  void PingMsgAsync(std::function<void(base::Status)> done) override { done(pingState()); }

  bool isClosed() const;

  // Shared with the channel's callbacks, which may outlive this object.
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<std::string> q;  // guarded by mu
    bool closed = false;        // raised once, never lowered; guarded by mu
    uint64_t lows = 0;          // the stack's "buffered amount low" signals; guarded by mu
    void raise();
  };

 private:
  friend std::shared_ptr<DCChannel> NewDCChannel(std::shared_ptr<DataChannel> dc);
  explicit DCChannel(std::shared_ptr<DataChannel> dc) : dc(std::move(dc)) {}
  base::Status pingState() const;
  // Whether a message of `size` fits beside what the stack holds now.
  bool fits(size_t size) const;

  std::shared_ptr<DataChannel> dc;
  std::shared_ptr<State> st = std::make_shared<State>();
};

// Registers the channel's callbacks; the queue holds at most kDCQueue messages, and one
// more ends the channel. Writes wait while the stack holds kDCWriteAhead bytes.
std::shared_ptr<DCChannel> NewDCChannel(std::shared_ptr<DataChannel> dc);

// Runs the handshake on the channel (15 s) and then the handler in the calling task; a
// failed handshake closes the channel and the handler is never called.
void ServeDataChannel(const base::Context& ctx, std::shared_ptr<DataChannel> dc, const std::string& key,
                      const Handler& h);

}  // namespace zvt::transport
