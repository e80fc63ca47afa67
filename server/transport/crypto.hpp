// Key agreement, key derivation and the AEAD under sealed connections. Bytes travel as
// std::string throughout, like every other message buffer in the server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zvt::transport {

inline constexpr size_t kX25519KeySize = 32;
inline constexpr size_t kKeySize = 32;    // AES-256
inline constexpr size_t kNonceSize = 12;  // 4 zero bytes + 64-bit counter, big-endian
inline constexpr size_t kTagSize = 16;

// HKDF-SHA256 (extract then expand) over HMAC-SHA256. An empty salt counts as 32 zero
// bytes. `length` is at most 255 * 32.
std::string hkdfSHA256(std::string_view ikm, std::string_view salt, std::string_view info,
                       size_t length);

// An X25519 key pair. Holds the private key; not copyable.
class X25519Key {
 public:
  // A fresh pair from the system's secure random source.
  static base::Result<X25519Key> Generate();
  // The pair of a given 32-byte private scalar (fixed vectors in tests).
  static base::Result<X25519Key> FromPrivate(std::string_view priv);

  X25519Key(X25519Key&&) noexcept;
  X25519Key& operator=(X25519Key&&) noexcept;
  ~X25519Key();

  const std::string& Public() const { return pub_; }
  // The 32-byte shared secret with `peer`; refuses a peer key that yields all zeros.
  base::Result<std::string> Agree(std::string_view peer) const;

 private:
  struct Pkey;
  X25519Key(std::unique_ptr<Pkey> k, std::string pub);
  std::unique_ptr<Pkey> key_;
  std::string pub_;
};

// One AES-256-GCM key with the standard 12-byte nonce and 16-byte tag. Keeps a cipher
// context per direction, so one instance must not be used from two threads at once.
class AEAD {
 public:
  AEAD(AEAD&&) noexcept;
  AEAD& operator=(AEAD&&) noexcept;
  ~AEAD();

  // ciphertext ‖ tag, no additional data.
  std::string Seal(const uint8_t nonce[kNonceSize], std::string_view plaintext);
  // Fails when the frame is shorter than a tag or does not authenticate.
  base::Result<std::string> Open(const uint8_t nonce[kNonceSize], std::string_view frame);

 private:
  friend base::Result<AEAD> newGCM(std::string_view key);
  struct Ctx;
  explicit AEAD(std::unique_ptr<Ctx> c);
  std::unique_ptr<Ctx> c_;
};

// A sealer for one 32-byte key; another size fails with the cipher's error.
base::Result<AEAD> newGCM(std::string_view key);

// The nonce of frame number `ctr`.
void frameNonce(uint64_t ctr, uint8_t out[kNonceSize]);

// Seals `plaintext` as frame number `ctr` and advances the counter first, so a frame whose
// write fails still uses up its number.
std::string sealFrame(AEAD& aead, uint64_t& ctr, std::string_view plaintext);
// Opens `frame` as frame number `ctr`; only a frame that opens advances the counter, so a
// replayed, reordered or dropped-before frame keeps failing.
base::Result<std::string> openFrame(AEAD& aead, uint64_t& ctr, std::string_view frame);

// The two direction keys of a handshake: salt = server public ‖ client public,
// input key material = shared secret ‖ pairing key.
struct DirectionKeys {
  std::string s2c;
  std::string c2s;
};
DirectionKeys deriveKeys(std::string_view shared, std::string_view pairing_key,
                         std::string_view server_pub, std::string_view client_pub);

// Compares all bytes without stopping at the first difference.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace zvt::transport
