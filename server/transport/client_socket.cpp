#include "server/transport/client_socket.hpp"

#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/transport/ws_channel.hpp"

namespace zvt::transport {

void serveClientSocket(const base::Context& ctx, const HttpRequest& req, std::shared_ptr<WebSocket> ws,
                       const ClientSocketOptions& opts, const Handler& handler) {
  ws->SetReadLimit(opts.read_limit);
  base::logf("client connected: {}", req.remote);
  std::shared_ptr<Conn> conn;
  if (!opts.enc_key.empty()) {
    auto [hctx, cancel] = ctx.with_timeout(opts.handshake_limit);
    auto sc = serverHandshakeOn(hctx, std::make_shared<wsChannel>(ws), opts.enc_key, opts.handshake);
    cancel();
    if (opts.handshakeDone) opts.handshakeDone();
    if (!sc) {
      if (opts.fuse != nullptr && opts.fuse->fail(req.remote)) {
        base::logf("handshake failed from {}: {} —— {} consecutive failures, this source is on cooldown for {}",
                   req.remote, sc.error().message(), opts.fuse->settings().max_fails,
                   base::format_duration(opts.fuse->settings().cooldown));
      }
      (void)ws->Close(kClosePolicy, "handshake");
      return;
    }
    if (opts.fuse != nullptr) opts.fuse->ok(req.remote);
    conn = std::move(*sc);
  } else {
    if (opts.handshakeDone) opts.handshakeDone();
    conn = std::make_shared<wsConn>(ws);
  }
  handler(ctx, scopeWrap(req, std::move(conn)));
  base::logf("client disconnected: {}", req.remote);
}

std::optional<HttpReply> refuseIfBlocked(hsFuse& fuse, const HttpRequest& req) {
  if (!fuse.blocked(req.remote)) return std::nullopt;
  HttpReply r;
  writeTooManyHandshakes(r);
  return r;
}

}  // namespace zvt::transport
