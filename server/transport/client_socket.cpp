#include "server/transport/client_socket.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "base/workers.hpp"
#include "server/transport/accepted_socket.hpp"
#include "server/transport/ws_channel.hpp"

namespace zvt::transport {

namespace {

// A failed handshake counts against its source, which cools down past the fuse's limit.
void noteFailed(const ClientSocketOptions& opts, const HttpRequest& req, const base::Error& e) {
  if (opts.fuse != nullptr && opts.fuse->fail(req.remote)) {
    base::logf("handshake failed from {}: {} —— {} consecutive failures, this source is on cooldown for {}",
               req.remote, e.message(), opts.fuse->settings().max_fails,
               base::format_duration(opts.fuse->settings().cooldown));
  }
}

void serveConn(const base::Context& ctx, const HttpRequest& req, std::shared_ptr<Conn> conn,
               const Handler& handler) {
  handler(ctx, scopeWrap(req, std::move(conn)));
  base::logf("client disconnected: {}", req.remote);
}

}  // namespace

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
      noteFailed(opts, req, sc.error());
      (void)ws->Close(kClosePolicy, "handshake");
      return;
    }
    if (opts.fuse != nullptr) opts.fuse->ok(req.remote);
    conn = std::move(*sc);
  } else {
    if (opts.handshakeDone) opts.handshakeDone();
    conn = std::make_shared<wsConn>(ws);
  }
  serveConn(ctx, req, std::move(conn), handler);
}

std::optional<HttpReply> refuseIfBlocked(hsFuse& fuse, const HttpRequest& req) {
  if (!fuse.blocked(req.remote)) return std::nullopt;
  HttpReply r;
  writeTooManyHandshakes(r);
  return r;
}

namespace {

using asio::redirect_error;
using asio::use_awaitable;

// One binary message of the handshake, on the strand.
asio::awaitable<base::Result<std::string>> readBinary(WebSocket::Impl& impl) {
  beast::error_code ec;
  co_await impl.ws.async_read(impl.rbuf, redirect_error(use_awaitable, ec));
  if (ec) {
    if (ec == beast::websocket::error::closed) co_return base::Fail(closedError(impl.ws.reason()));
    co_return base::Fail(wsError("read", ec));
  }
  if (!impl.ws.got_binary()) co_return base::Failf("expected binary frame");
  std::string m = beast::buffers_to_string(impl.rbuf.data());
  impl.rbuf.consume(impl.rbuf.size());
  co_return m;
}

asio::awaitable<base::Status> writeBinary(WebSocket::Impl& impl, const std::string& msg) {
  beast::error_code ec;
  impl.ws.binary(true);
  co_await impl.ws.async_write(asio::buffer(msg), redirect_error(use_awaitable, ec));
  if (ec) co_return base::Fail(wsError("write", ec));
  co_return base::Ok();
}

// The same steps and answers as serverHandshakeOn; `hctx` ending drops the socket, which
// ends the step waiting for it. Arguments inside a co_await are named values or references:
// g++ 12 mishandles temporaries with destructors there.
asio::awaitable<base::Result<serverHandshake>> handshakeOnStrand(const base::Context& hctx,
                                                                 const std::shared_ptr<WebSocket::Impl>& ip,
                                                                 const ClientSocketOptions& opts) {
  // Let go of when this returns, before the caller's cancel() would run it.
  auto onEnd = hctx.on_done([weak = std::weak_ptr<WebSocket::Impl>(ip)] {
    if (auto i = weak.lock()) asio::post(i->ws.get_executor(), [i] { i->drop(); });
  });
  WebSocket::Impl& impl = *ip;
  auto ended = [&](const base::Error& e) { return hctx.done() ? hctx.err() : e; };
  auto hs = serverHandshake::Start(opts.enc_key, opts.handshake);
  if (!hs) co_return base::Fail(hs.error());
  auto hello = co_await writeBinary(impl, hs->Hello());
  corkSocket(impl, false);  // the upgrade's answer and this message go out together
  if (!hello) co_return base::Fail(ended(hello.error()));
  auto pub = co_await readBinary(impl);
  if (!pub) co_return base::Fail(ended(pub.error()));
  auto marker = hs->ClientKey(*pub);
  if (!marker) co_return base::Fail(marker.error());
  if (auto st = co_await writeBinary(impl, *marker); !st) co_return base::Fail(ended(st.error()));
  // A marker that never comes counts as a wrong one.
  auto got = co_await readBinary(impl);
  if (!got) co_return base::Failf("client auth failed (wrong key or MITM)");
  if (auto st = hs->ClientMarker(*got); !st) co_return base::Fail(st.error());
  co_return std::move(*hs);
}

}  // namespace

asio::awaitable<void> serveAcceptedSocket(base::Context ctx, HttpRequest req, std::shared_ptr<WebSocket::Impl> impl,
                                          ClientSocketOptions opts, Handler handler, std::function<void()> ended) {
  impl->ws.read_message_max(opts.read_limit);
  base::logf("client connected: {}", req.remote);
  std::shared_ptr<Conn> conn;
  if (!opts.enc_key.empty()) {
    auto [hctx, cancel] = ctx.with_timeout(opts.handshake_limit);
    auto hs = co_await handshakeOnStrand(hctx, impl, opts);
    cancel();
    if (opts.handshakeDone) opts.handshakeDone();
    if (!hs) {
      noteFailed(opts, req, hs.error());
      corkSocket(*impl, false);  // when it failed before its first message
      // Bounded by the stream's close timeout; a socket already dropped fails at once.
      beast::error_code ec;
      const beast::websocket::close_reason why(static_cast<beast::websocket::close_code>(kClosePolicy), "handshake");
      co_await impl->ws.async_close(why, redirect_error(use_awaitable, ec));
      impl->fail(base::Error("websocket: use of closed connection"));
      impl->drop();
      ended();
      co_return;
    }
    if (opts.fuse != nullptr) opts.fuse->ok(req.remote);
    conn = hs->Conn(std::make_shared<wsChannel>(std::make_shared<WebSocket>(impl)));
  } else {
    if (opts.handshakeDone) opts.handshakeDone();
    conn = std::make_shared<wsConn>(std::make_shared<WebSocket>(impl));
  }
  // The session's opening frames leave together, at its first read.
  impl->holdOut();
  impl->readEarly();
  if (handler.started()) {
    // Started here, on the strand: it returns at once, and holds no thread while it waits for
    // the client; the worker a plain handler needs would be one more wake per connection.
    auto c = scopeWrap(req, std::move(conn));
    handler.start(ctx, std::move(c), [remote = req.remote, ended = std::move(ended)] {
      base::logf("client disconnected: {}", remote);
      ended();
    });
    co_return;
  }
  base::go([ctx = std::move(ctx), req = std::move(req), conn = std::move(conn), handler = std::move(handler),
            ended = std::move(ended)]() mutable {
    serveConn(ctx, req, std::move(conn), handler);
    ended();
  });
}

}  // namespace zvt::transport
