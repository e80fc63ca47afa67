// Serving one upgraded client WebSocket: the sealed handshake (or plain JSON in insecure
// mode), the failed-handshake fuse, the page scope, then the connection handler.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "server/transport/conn.hpp"
#include "server/transport/fuse.hpp"
#include "server/transport/http.hpp"
#include "server/transport/secure_conn.hpp"
#include "server/transport/websocket.hpp"

namespace zvt::transport {

struct ClientSocketOptions {
  std::string enc_key;  // the pairing key; empty in insecure mode
  hsFuse* fuse = nullptr;
  std::chrono::milliseconds handshake_limit{10'000};
  uint64_t read_limit = 8 << 20;  // larger messages end the connection's reads
  HandshakeOptions handshake;
  // Called once the handshake has ended, either way (in insecure mode: at once).
  std::function<void()> handshakeDone;
};

void serveClientSocket(const base::Context& ctx, const HttpRequest& req, std::shared_ptr<WebSocket> ws,
                       const ClientSocketOptions& opts, const Handler& handler);

// The answer to an upgrade request from a source that is cooling down, if it is.
std::optional<HttpReply> refuseIfBlocked(hsFuse& fuse, const HttpRequest& req);

}  // namespace zvt::transport
