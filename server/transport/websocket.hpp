// A WebSocket connection seen through blocking calls. The stream itself lives on the shared
// io pool, touched only from its strand: one read at a time, and writes, pings and closes
// queued in order. One reader and one writer may call at the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "server/transport/http.hpp"

namespace zvt::transport {

// The peer closed the connection with a close frame.
inline constexpr base::ErrorId ErrWSClosed{"websocket closed"};

struct CloseStatus {
  int code = 0;  // 0: no close frame was received
  std::string reason;
};

class WebSocket {
 public:
  struct Message {
    bool binary = true;
    std::string data;
  };

  struct Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl);
  ~WebSocket();  // drops the TCP connection unless Close already ended it
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // When the context ends during a read or a write, the connection is dropped: the
  // stream cannot be resumed after a cut-off message.
  base::Result<Message> Read(const base::Context& ctx);
  // The same without waiting: `done` runs once with the message or the failure, on the
  // stream's strand or before this returns.
  void ReadAsync(const base::Context& ctx, std::function<void(base::Result<Message>)> done);
  base::Status Write(const base::Context& ctx, std::string_view data, bool binary);
  // Hands over a message of `size` bytes, which `make` builds, without waiting: false, with
  // nothing made nor taken, while Write would have to wait for room. A failed write shows here
  // as in Write. Not to be called while a Write of the same writer waits.
  base::Result<bool> TryWrite(size_t size, const std::function<std::string()>& make, bool binary);
  // Sends a ping and waits for its pong. Pongs are seen by the reader, so a ping is
  // answered only while some task is reading.
  base::Status Ping(const base::Context& ctx);
  // Sends a ping and returns at once; `done` runs once, on the io pool, with the pong or the
  // connection's failure (never, for a peer that neither answers nor fails).
  void PingAsync(std::function<void(base::Status)> done);
  // Sends a close frame and waits briefly for the peer's, then drops the connection.
  base::Status Close(int code, std::string_view reason);

  // Largest message accepted; a larger one ends the reads.
  void SetReadLimit(uint64_t bytes);
  const std::string& RemoteAddr() const;
  // The close frame the peer sent, once a read failed with ErrWSClosed.
  CloseStatus PeerClose() const;

 private:
  std::shared_ptr<Impl> impl_;
};

struct DialOptions {
  std::vector<std::pair<std::string, std::string>> headers;  // extra request headers
  std::string host_header;                                   // default: the dialled address
};

// Dials ws://<host_port><path>. When the server answers the upgrade with an HTTP response
// instead, the error says so and `refusal` (if given) receives that response.
base::Result<std::unique_ptr<WebSocket>> DialWebSocket(const base::Context& ctx,
                                                       std::string_view host_port,
                                                       std::string_view path,
                                                       const DialOptions& opts = {},
                                                       HttpReply* refusal = nullptr);

}  // namespace zvt::transport
