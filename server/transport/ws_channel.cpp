#include "server/transport/ws_channel.hpp"

namespace zvt::transport {

base::Status wsChannel::CloseMsg() { return c->Close(kCloseNormal, "bye"); }
base::Status wsChannel::PingMsg(const base::Context& ctx) { return c->Ping(ctx); }

base::Result<std::string> wsChannel::ReadMsg(const base::Context& ctx) {
  auto m = ZVT_TRY(c->Read(ctx));
  if (!m.binary) return base::Failf("expected binary frame");
  return std::move(m.data);
}

void wsChannel::ReadMsgAsync(const base::Context& ctx, std::function<void(base::Result<std::string>)> done) {
  c->ReadAsync(ctx, [done = std::move(done)](base::Result<WebSocket::Message> m) {
    if (!m) return done(base::Fail(m.error()));
    if (!m->binary) return done(base::Failf("expected binary frame"));
    done(std::move(m->data));
  });
}

base::Status wsChannel::WriteMsg(const base::Context& ctx, std::string_view msg) {
  return c->Write(ctx, msg, /*binary=*/true);
}

namespace {

base::Result<Handed> tryWrite(WebSocket& ws, size_t size, const std::function<std::string()>& make, bool binary) {
  auto taken = ZVT_TRY(ws.TryWrite(size, make, binary));
  return taken ? Handed::kTaken : Handed::kFull;
}

}  // namespace

base::Result<Handed> wsChannel::TryWriteMsg(size_t size, const std::function<std::string()>& make) {
  return tryWrite(*c, size, make, /*binary=*/true);
}

base::Status wsConn::Close() { return c->Close(kCloseNormal, "bye"); }
base::Status wsConn::Ping(const base::Context& ctx) { return c->Ping(ctx); }

base::Result<protocol::Inbound> wsConn::Read(const base::Context& ctx) {
  auto m = ZVT_TRY(c->Read(ctx));
  return decodeInbound(m.data);
}

void wsConn::ReadAsync(const base::Context& ctx, std::function<void(base::Result<protocol::Inbound>)> done) {
  c->ReadAsync(ctx, [done = std::move(done)](base::Result<WebSocket::Message> m) {
    if (!m) return done(base::Fail(m.error()));
    done(decodeInbound(m->data));
  });
}

base::Status wsConn::Write(const base::Context& ctx, const protocol::Outbound& frame) {
  return c->Write(ctx, encodeOutbound(frame), /*binary=*/false);
}

base::Result<Handed> wsConn::TryWriteText(const protocol::Outbound&, std::string_view json) {
  return tryWrite(*c, json.size(), [&] { return std::string(json); }, /*binary=*/false);
}

base::Status wsConn::WriteText(const base::Context& ctx, const protocol::Outbound&, std::string_view json) {
  return c->Write(ctx, json, /*binary=*/false);
}

}  // namespace zvt::transport
