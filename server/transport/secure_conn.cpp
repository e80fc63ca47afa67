#include "server/transport/secure_conn.hpp"

#include "server/transport/labels.hpp"

namespace zvt::transport {

secureConn::secureConn(std::shared_ptr<msgChannel> ch, AEAD s, AEAD r)
    : c(std::move(ch)), send(std::move(s)), recv(std::move(r)) {}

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

base::Result<std::unique_ptr<secureConn>> serverHandshakeOn(const base::Context& ctx, std::shared_ptr<msgChannel> c,
                                                            std::string_view key, const HandshakeOptions& opts) {
  // 1: a fresh ephemeral key for every connection.
  auto eph = ZVT_TRY(opts.ephemeral ? opts.ephemeral() : X25519Key::Generate());
  ZVT_TRYV(c->WriteMsg(ctx, eph.Public()));

  // 2: the client's public key, exactly 32 bytes.
  auto client_pub = ZVT_TRY(c->ReadMsg(ctx));
  if (client_pub.size() != kX25519KeySize) return base::Failf("bad client pubkey");
  auto shared = ZVT_TRY(eph.Agree(client_pub));

  // 3, 4: both direction keys from the exchange and the pairing key.
  DirectionKeys keys = deriveKeys(shared, key, eph.Public(), client_pub);
  auto sc = ZVT_TRY(newSecureConn(std::move(c), keys.s2c, keys.c2s));

  // 5: the server proves its key first, so a client can tell a wrong server apart.
  ZVT_TRYV(sc->writeRaw(ctx, kMarker));

  // 6: only a client holding the pairing key can seal a frame that opens here.
  auto got = sc->readRaw(ctx);
  if (!got) return base::Failf("client auth failed (wrong key or MITM)");
  if (!constantTimeEqual(*got, kMarker)) return base::Failf("client auth marker mismatch");
  return sc;
}

}  // namespace zvt::transport
