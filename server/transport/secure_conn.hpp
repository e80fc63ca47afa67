// The sealed connection: an X25519 handshake mixed with the pairing key, then one
// AES-256-GCM frame per message with a counter nonce in each direction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "server/transport/conn.hpp"
#include "server/transport/crypto.hpp"
#include "server/transport/msg_channel.hpp"

namespace zvt::transport {

class secureConn final : public Conn {
 public:
  // `sent` and `received`: the frames each direction already used (the handshake's).
  secureConn(std::shared_ptr<msgChannel> c, AEAD send, AEAD recv, uint64_t sent = 0, uint64_t received = 0);

  // Seals one frame and writes it. Not to be called from two tasks at once.
  base::Status writeRaw(const base::Context& ctx, std::string_view plaintext);
  // Reads one frame and opens it; a frame that does not open is an error and leaves the
  // counter where it was.
  base::Result<std::string> readRaw(const base::Context& ctx);

  base::Status Close() override;
  base::Status Ping(const base::Context& ctx) override;
  base::Result<protocol::Inbound> Read(const base::Context& ctx) override;
  bool ReadsAsync() const override { return c->ReadsMsgAsync(); }
  // Opens and decodes on the carrier's thread, as the read ends.
  void ReadAsync(const base::Context& ctx, std::function<void(base::Result<protocol::Inbound>)> done) override;
  base::Status Write(const base::Context& ctx, const protocol::Outbound& frame) override;
  base::Status WriteText(const base::Context& ctx, const protocol::Outbound& frame, std::string_view json) override;
  // Seals the frame only once the channel takes it, so a frame not taken uses no counter.
  base::Result<Handed> TryWriteText(const protocol::Outbound& frame, std::string_view json) override;
  bool PingsAsync() const override { return c->PingsMsgAsync(); }
  void PingAsync(std::function<void(base::Status)> done) override { c->PingMsgAsync(std::move(done)); }

  uint64_t sent() const { return sendCtr; }
  uint64_t received() const { return recvCtr; }
  msgChannel& channel() { return *c; }

 private:
  std::shared_ptr<msgChannel> c;
  AEAD send;
  AEAD recv;
  uint64_t sendCtr = 0;
  uint64_t recvCtr = 0;
};

base::Result<std::unique_ptr<secureConn>> newSecureConn(std::shared_ptr<msgChannel> c,
                                                        std::string_view send_key,
                                                        std::string_view recv_key);

struct HandshakeOptions {
  // The ephemeral key pair of one handshake; a fresh random pair unless a test fixes it.
  std::function<base::Result<X25519Key>()> ephemeral;
};

// The server's side of the handshake as steps, for a carrier that moves the messages
// itself: the direct WebSocket runs them on its own I/O thread, with no thread waiting.
class serverHandshake {
 public:
  // 1: a fresh ephemeral key for every connection.
  static base::Result<serverHandshake> Start(std::string_view key, const HandshakeOptions& opts = {});
  // The first message: the server's public key.
  const std::string& Hello() const { return eph_.Public(); }
  // 2-5: the client's public key; answers the sealed marker to send.
  base::Result<std::string> ClientKey(std::string_view msg);
  // 6: the client's sealed marker; only a client holding the pairing key gets past it.
  base::Status ClientMarker(std::string_view msg);
  // The connection on `c`, its counters past the handshake's frames; once, after ClientMarker.
  std::unique_ptr<secureConn> Conn(std::shared_ptr<msgChannel> c);

 private:
  serverHandshake(std::string key, X25519Key eph) : key_(std::move(key)), eph_(std::move(eph)) {}
  std::string key_;
  X25519Key eph_;
  std::optional<AEAD> send_, recv_;
  uint64_t sendCtr_ = 0, recvCtr_ = 0;
};

// Runs the server side of the handshake on `c`. The context bounds the whole exchange;
// on failure the caller closes the channel.
base::Result<std::unique_ptr<secureConn>> serverHandshakeOn(const base::Context& ctx,
                                                            std::shared_ptr<msgChannel> c,
                                                            std::string_view key,
                                                            const HandshakeOptions& opts = {});

}  // namespace zvt::transport
