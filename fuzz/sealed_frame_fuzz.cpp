// The sealed-frame opener and the request decoder behind it.
//
// Random bytes almost never authenticate, so each input is used twice: as a frame to open
// (it must fail cleanly and leave the counter alone), and as a plaintext that is sealed,
// opened and decoded as a request, which is what a peer holding the key can make the
// server decode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/transport/conn.hpp"
#include "server/transport/crypto.hpp"

using namespace zvt::transport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static AEAD sender = newGCM(std::string(kKeySize, 'k')).value();
  static AEAD receiver = newGCM(std::string(kKeySize, 'k')).value();
  std::string_view in(reinterpret_cast<const char*>(data), size);

  uint64_t ctr = 7;
  auto forged = openFrame(receiver, ctr, in);
  if (ctr != (forged ? 8 : 7)) std::abort();

  uint64_t sctr = 0, rctr = 0;
  std::string frame = sealFrame(sender, sctr, in);
  if (frame.size() != size + kTagSize) std::abort();
  auto opened = openFrame(receiver, rctr, frame);
  if (!opened || *opened != in || rctr != 1) std::abort();

  auto req = decodeInbound(*opened);
  if (req) {
    // A decoded request is re-encodable; the frames a handler builds from it go the same way.
    std::string again = zvt::protocol::to_json(*req);
    if (!decodeInbound(again)) std::abort();
  }

  // The handshake's second message: any 32 bytes as the client's key.
  if (size == kX25519KeySize) {
    static X25519Key server = X25519Key::Generate().value();
    (void)server.Agree(in);
  }
  return 0;
}
