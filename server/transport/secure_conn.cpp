#include "server/transport/secure_conn.hpp"

#include "server/transport/labels.hpp"

namespace zvt::transport {

secureConn::secureConn(std::shared_ptr<msgChannel> ch, AEAD s, AEAD r, uint64_t sent, uint64_t received)
    : c(std::move(ch)), send(std::move(s)), recv(std::move(r)), sendCtr(sent), recvCtr(received) {}

base::Status secureConn::writeRaw(const base::Context& ctx, std::string_view plaintext) {
  std::string frame = sealFrame(send, sendCtr, plaintext);
  return c->WriteMsg(ctx, frame);
}

base::Result<std::string> secureConn::readRaw(const base::Context& ctx) {
  auto msg = ZVT_TRY(c->ReadMsg(ctx));
  return openFrame(recv, recvCtr, msg);
}

base::Status secureConn::Close() { return c->CloseMsg(); }
base::Status secureConn::Ping(const base::Context& ctx) { return c->PingMsg(ctx); }

base::Result<protocol::Inbound> secureConn::Read(const base::Context& ctx) {
  auto pt = ZVT_TRY(readRaw(ctx));
  return decodeInbound(pt);
}

void secureConn::ReadAsync(const base::Context& ctx, std::function<void(base::Result<protocol::Inbound>)> done) {
  c->ReadMsgAsync(ctx, [this, done = std::move(done)](base::Result<std::string> msg) {
    if (!msg) return done(base::Fail(msg.error()));
    auto pt = openFrame(recv, recvCtr, *msg);
    if (!pt) return done(base::Fail(pt.error()));
    done(decodeInbound(*pt));
  });
}

base::Status secureConn::Write(const base::Context& ctx, const protocol::Outbound& frame) {
  return writeRaw(ctx, encodeOutbound(frame));
}

base::Status secureConn::WriteText(const base::Context& ctx, const protocol::Outbound&, std::string_view json) {
  return writeRaw(ctx, json);
}

base::Result<Handed> secureConn::TryWriteText(const protocol::Outbound&, std::string_view json) {
  return c->TryWriteMsg(json.size() + kTagSize, [&] { return sealFrame(send, sendCtr, json); });
}

base::Result<std::unique_ptr<secureConn>> newSecureConn(std::shared_ptr<msgChannel> c, std::string_view send_key,
                                                        std::string_view recv_key) {
  auto s = ZVT_TRY(newGCM(send_key));
  auto r = ZVT_TRY(newGCM(recv_key));
  return std::make_unique<secureConn>(std::move(c), std::move(s), std::move(r));
}

base::Result<serverHandshake> serverHandshake::Start(std::string_view key, const HandshakeOptions& opts) {
  auto eph = ZVT_TRY(opts.ephemeral ? opts.ephemeral() : X25519Key::Generate());
  return serverHandshake(std::string(key), std::move(eph));
}

base::Result<std::string> serverHandshake::ClientKey(std::string_view client_pub) {
  // 2: exactly 32 bytes.
  if (client_pub.size() != kX25519KeySize) return base::Failf("bad client pubkey");
  auto shared = ZVT_TRY(eph_.Agree(client_pub));
  // 3, 4: both direction keys from the exchange and the pairing key.
  DirectionKeys keys = deriveKeys(shared, key_, eph_.Public(), client_pub);
  send_.emplace(ZVT_TRY(newGCM(keys.s2c)));
  recv_.emplace(ZVT_TRY(newGCM(keys.c2s)));
  // 5: the server proves its key first, so a client can tell a wrong server apart.
  return sealFrame(*send_, sendCtr_, kMarker);
}

base::Status serverHandshake::ClientMarker(std::string_view msg) {
  if (!recv_) return base::Failf("client auth failed (wrong key or MITM)");
  auto got = openFrame(*recv_, recvCtr_, msg);
  if (!got) return base::Failf("client auth failed (wrong key or MITM)");
  if (!constantTimeEqual(*got, kMarker)) return base::Failf("client auth marker mismatch");
  return base::Ok();
}

std::unique_ptr<secureConn> serverHandshake::Conn(std::shared_ptr<msgChannel> c) {
  return std::make_unique<secureConn>(std::move(c), std::move(*send_), std::move(*recv_), sendCtr_, recvCtr_);
}

base::Result<std::unique_ptr<secureConn>> serverHandshakeOn(const base::Context& ctx, std::shared_ptr<msgChannel> c,
                                                            std::string_view key, const HandshakeOptions& opts) {
  auto hs = ZVT_TRY(serverHandshake::Start(key, opts));
  ZVT_TRYV(c->WriteMsg(ctx, hs.Hello()));
  auto client_pub = ZVT_TRY(c->ReadMsg(ctx));
  auto marker = ZVT_TRY(hs.ClientKey(client_pub));
  ZVT_TRYV(c->WriteMsg(ctx, marker));
  // A marker that never comes counts as a wrong one.
  auto got = c->ReadMsg(ctx);
  if (!got) return base::Failf("client auth failed (wrong key or MITM)");
  ZVT_TRYV(hs.ClientMarker(*got));
  return hs.Conn(std::move(c));
}

}  // namespace zvt::transport
