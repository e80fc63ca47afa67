// The client side of the sealed handshake and framing, as the apps do it, with knobs that
// let tests play a faulty or hostile client.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "server/transport/crypto.hpp"
#include "server/transport/msg_channel.hpp"

namespace zvt::testing {

struct ClientHandshakeOptions {
  std::string private_key;                     // fixed ephemeral key (32 bytes); random when empty
  std::optional<std::string> pubkey_override;  // sent in place of the client's public key
  std::optional<std::string> marker_override;  // sealed in place of the confirmation marker
};

// The client's two directions after a handshake.
class ClientSealer {
 public:
  ClientSealer(transport::AEAD send, transport::AEAD recv) : send_(std::move(send)), recv_(std::move(recv)) {}
  // The next client-to-server frame (uses up its counter).
  std::string Seal(std::string_view plaintext) { return transport::sealFrame(send_, send_ctr_, plaintext); }
  base::Result<std::string> Open(std::string_view frame) { return transport::openFrame(recv_, recv_ctr_, frame); }
  uint64_t sent() const { return send_ctr_; }
  uint64_t received() const { return recv_ctr_; }

 private:
  transport::AEAD send_;
  transport::AEAD recv_;
  uint64_t send_ctr_ = 0;
  uint64_t recv_ctr_ = 0;
};

struct ClientHandshakeResult {
  std::unique_ptr<ClientSealer> sealer;
  transport::DirectionKeys keys;
  std::string server_pub;
  std::string server_marker_frame;  // the first sealed frame as it came
};

// Reads the server's key, sends the client's, reads the server's marker frame, then always
// sends the client's marker frame before judging the server's, so that a test can watch
// the server refuse a client with the wrong key. Fails with "server auth failed" when the
// server's marker does not open or differs.
base::Result<ClientHandshakeResult> clientHandshakeOn(const base::Context& ctx, transport::msgChannel& ch,
                                                      std::string_view key, const ClientHandshakeOptions& opts = {});

// Two connected in-memory channels (messages queue without limit), for tests and benches.
std::pair<std::shared_ptr<transport::msgChannel>, std::shared_ptr<transport::msgChannel>> memChannelPair();

}  // namespace zvt::testing
