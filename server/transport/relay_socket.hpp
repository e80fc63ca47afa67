// WebSocket connections to the relay service, over plain TCP or TLS, seen through the same
// blocking calls as the direct server's sockets. The relay lives outside this machine, so
// its links normally run over TLS checked against the system's trust store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "server/transport/msg_channel.hpp"
#include "server/transport/websocket.hpp"

namespace zvt::transport {

// One relay WebSocket. One reader and one writer may call at the same time; writes, pings
// and closes are queued in order. Pings are answered only while some task is reading.
class RelaySocket {
 public:
  using Message = WebSocket::Message;
  virtual ~RelaySocket() = default;

  // When the context ends during a read or a write, the connection is dropped.
  virtual base::Result<Message> Read(const base::Context& ctx) = 0;
  virtual base::Status Write(const base::Context& ctx, std::string_view data, bool binary) = 0;
  // The same without waiting for the message to go out while less than 1 MiB of messages
  // waits; past that it waits for room. A failed write shows in the next call. For the
  // frames of a client's session, which only need them in order.
  virtual base::Status WriteAhead(const base::Context& ctx, std::string_view data, bool binary) = 0;
  // The same without ever waiting: false, with nothing made nor taken, while WriteAhead would
  // wait for room. `make` builds the message of `size` bytes once it is taken.
  virtual base::Result<bool> TryWriteAhead(size_t size, const std::function<std::string()>& make, bool binary) = 0;
  // Sends a ping and waits for its pong; only the wait ends with the context.
  virtual base::Status Ping(const base::Context& ctx) = 0;
  // Sends a ping and returns at once; `done` runs once, on the io pool, with the pong or the
  // link's failure (never, for a link that neither answers nor fails).
  virtual void PingAsync(std::function<void(base::Status)> done) = 0;
  // Sends a close frame, waits briefly for the peer's, then drops the connection.
  virtual base::Status Close(int code, std::string_view reason) = 0;
  // Drops the TCP connection at once, without a closing handshake.
  virtual void Drop() = 0;
  // Largest message accepted; a larger one ends the reads.
  virtual void SetReadLimit(uint64_t bytes) = 0;
  // The close frame the peer sent, once a read failed with ErrWSClosed.
  virtual CloseStatus PeerClose() const = 0;
};

// Where a relay listens: scheme, host and port of its base address plus any path prefix.
struct RelayEndpoint {
  bool tls = true;
  std::string host;    // without brackets
  std::string port;    // always set (default 443 or 80)
  std::string prefix;  // path before the endpoint names, without a trailing "/"

  // "wss://host:port/prefix"
  std::string String() const;
  // The Host header's value.
  std::string HostHeader() const;
};

// The base address of a relay setting: one trailing "/" and then a trailing "/agent" cut
// off. Accepts ws, wss, and http and https as their WebSocket twins. A plain address to a
// host that is not loopback is refused: the room token and every session's secrets would
// cross the network in the clear.
base::Result<RelayEndpoint> parseRelayURL(std::string_view url);

struct RelayTLS {
  // Certificates (PEM) to trust instead of the system store; for a test relay.
  std::string ca_pem;
};

// Dials the WebSocket at `path_and_query` under the endpoint. When the relay answers the
// upgrade with an HTTP response instead, the error says so.
base::Result<std::shared_ptr<RelaySocket>> DialRelaySocket(const base::Context& ctx, const RelayEndpoint& ep,
                                                           std::string_view path_and_query,
                                                           const RelayTLS& tls = {});

// Binary messages under a sealed connection, as wsChannel does for the direct server.
class relayChannel final : public msgChannel {
 public:
  explicit relayChannel(std::shared_ptr<RelaySocket> s) : s_(std::move(s)) {}
  base::Status CloseMsg() override;
  base::Status PingMsg(const base::Context& ctx) override;
  base::Result<std::string> ReadMsg(const base::Context& ctx) override;
  base::Status WriteMsg(const base::Context& ctx, std::string_view msg) override;
  base::Result<Handed> TryWriteMsg(size_t size, const std::function<std::string()>& make) override;
  bool PingsMsgAsync() const override { return true; }
  void PingMsgAsync(std::function<void(base::Status)> done) override { s_->PingAsync(std::move(done)); }

  RelaySocket& socket() { return *s_; }

 private:
  std::shared_ptr<RelaySocket> s_;
};

// Query escaping: unreserved characters stay, a space becomes "+", the rest is %XX.
std::string queryEscape(std::string_view v);

}  // namespace zvt::transport
