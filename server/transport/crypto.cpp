#include "server/transport/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstring>

#include "base/check.hpp"
#include "server/transport/labels.hpp"

namespace {

// OpenSSL frees its per-thread state from an exit handler by default. Threads of the I/O
// pool and of the relay may still be running then, and freeing it under them corrupts the
// heap; the process is ending anyway, so the state is left to it.
[[maybe_unused]] const bool kOpenSSLNoAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace

namespace zvt::transport {

namespace {

std::string opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

std::array<uint8_t, 32> hmacSHA256(std::string_view key, std::string_view msg) {
  std::array<uint8_t, 32> out{};
  unsigned int n = 0;
  const uint8_t* r = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                          reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), out.data(), &n);
  ZVT_CHECK(r != nullptr && n == out.size());
  return out;
}

const EVP_CIPHER* aes256gcm() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  ZVT_CHECK(c != nullptr);
  return c;
}

}  // namespace

std::string hkdfSHA256(std::string_view ikm, std::string_view salt, std::string_view info,
                       size_t length) {
  ZVT_CHECK(length <= 255 * 32);
  static constexpr char kZeroSalt[32] = {};
  if (salt.empty()) salt = std::string_view(kZeroSalt, sizeof kZeroSalt);
  auto prk = hmacSHA256(salt, ikm);
  std::string_view prk_view(reinterpret_cast<const char*>(prk.data()), prk.size());

  std::string out;
  out.reserve(length + 32);
  std::string block;  // T(i-1) ‖ info ‖ i
  std::array<uint8_t, 32> t{};
  size_t t_len = 0;
  for (unsigned i = 1; out.size() < length; ++i) {
    block.assign(reinterpret_cast<const char*>(t.data()), t_len);
    block.append(info);
    block.push_back(static_cast<char>(i));
    t = hmacSHA256(prk_view, block);
    t_len = t.size();
    out.append(reinterpret_cast<const char*>(t.data()), t.size());
  }
  out.resize(length);
  OPENSSL_cleanse(prk.data(), prk.size());
  OPENSSL_cleanse(t.data(), t.size());
  return out;
}

// ---- X25519 ----

struct X25519Key::Pkey {
  EVP_PKEY* p = nullptr;
  ~Pkey() { EVP_PKEY_free(p); }
};

X25519Key::X25519Key(std::unique_ptr<Pkey> k, std::string pub) : key_(std::move(k)), pub_(std::move(pub)) {}
X25519Key::X25519Key(X25519Key&&) noexcept = default;
X25519Key& X25519Key::operator=(X25519Key&&) noexcept = default;
X25519Key::~X25519Key() = default;

namespace {

base::Result<std::string> rawPublic(EVP_PKEY* p) {
  std::string pub(kX25519KeySize, '\0');
  size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(p, reinterpret_cast<uint8_t*>(pub.data()), &n) != 1 ||
      n != kX25519KeySize) {
    return base::Fail(base::Error(opensslError("x25519: public key")));
  }
  return pub;
}

}  // namespace

base::Result<X25519Key> X25519Key::Generate() {
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  if (pctx == nullptr) return base::Fail(base::Error(opensslError("x25519: key generation")));
  auto k = std::make_unique<Pkey>();
  bool ok = EVP_PKEY_keygen_init(pctx) == 1 && EVP_PKEY_keygen(pctx, &k->p) == 1;
  EVP_PKEY_CTX_free(pctx);
  if (!ok) return base::Fail(base::Error(opensslError("x25519: key generation")));
  auto pub = ZVT_TRY(rawPublic(k->p));
  return X25519Key(std::move(k), std::move(pub));
}

base::Result<X25519Key> X25519Key::FromPrivate(std::string_view priv) {
  if (priv.size() != kX25519KeySize) return base::Failf("x25519: bad private key length {}", priv.size());
  auto k = std::make_unique<Pkey>();
  k->p = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                      reinterpret_cast<const uint8_t*>(priv.data()), priv.size());
  if (k->p == nullptr) return base::Fail(base::Error(opensslError("x25519: private key")));
  auto pub = ZVT_TRY(rawPublic(k->p));
  return X25519Key(std::move(k), std::move(pub));
}

base::Result<std::string> X25519Key::Agree(std::string_view peer) const {
  if (peer.size() != kX25519KeySize) return base::Failf("x25519: bad public key length {}", peer.size());
  EVP_PKEY* pp = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                             reinterpret_cast<const uint8_t*>(peer.data()), peer.size());
  if (pp == nullptr) return base::Fail(base::Error(opensslError("x25519: bad public key")));
  EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new(key_->p, nullptr);
  std::string secret(kX25519KeySize, '\0');
  size_t n = secret.size();
  bool ok = dctx != nullptr && EVP_PKEY_derive_init(dctx) == 1 && EVP_PKEY_derive_set_peer(dctx, pp) == 1 &&
            EVP_PKEY_derive(dctx, reinterpret_cast<uint8_t*>(secret.data()), &n) == 1 && n == kX25519KeySize;
  EVP_PKEY_CTX_free(dctx);
  EVP_PKEY_free(pp);
  // OpenSSL already refuses low-order points; the explicit check keeps that guarantee
  // independent of the library's version.
  static constexpr char kZeros[kX25519KeySize] = {};
  if (!ok || CRYPTO_memcmp(secret.data(), kZeros, kX25519KeySize) == 0) {
    OPENSSL_cleanse(secret.data(), secret.size());
    ERR_clear_error();
    return base::Failf("x25519: bad remote public key: low order point");
  }
  return secret;
}

// ---- AES-256-GCM ----

struct AEAD::Ctx {
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  ~Ctx() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

AEAD::AEAD(std::unique_ptr<Ctx> c) : c_(std::move(c)) {}
AEAD::AEAD(AEAD&&) noexcept = default;
AEAD& AEAD::operator=(AEAD&&) noexcept = default;
AEAD::~AEAD() = default;

base::Result<AEAD> newGCM(std::string_view key) {
  if (key.size() != kKeySize) return base::Failf("crypto/aes: invalid key size {}", key.size());
  auto c = std::make_unique<AEAD::Ctx>();
  c->enc = EVP_CIPHER_CTX_new();
  c->dec = EVP_CIPHER_CTX_new();
  const auto* k = reinterpret_cast<const uint8_t*>(key.data());
  if (c->enc == nullptr || c->dec == nullptr ||
      EVP_EncryptInit_ex2(c->enc, aes256gcm(), k, nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(c->dec, aes256gcm(), k, nullptr, nullptr) != 1) {
    return base::Fail(base::Error(opensslError("crypto/aes")));
  }
  return AEAD(std::move(c));
}

std::string AEAD::Seal(const uint8_t nonce[kNonceSize], std::string_view plaintext) {
  std::string out(plaintext.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  int n = 0, fin = 0;
  bool ok = EVP_EncryptInit_ex2(c_->enc, nullptr, nullptr, nonce, nullptr) == 1 &&
            EVP_EncryptUpdate(c_->enc, o, &n, reinterpret_cast<const uint8_t*>(plaintext.data()),
                              static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(c_->enc, o + n, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(c_->enc, EVP_CTRL_GCM_GET_TAG, kTagSize, o + plaintext.size()) == 1;
  // Sealing with a valid key and nonce cannot fail short of memory exhaustion.
  ZVT_CHECK(ok && static_cast<size_t>(n + fin) == plaintext.size());
  return out;
}

base::Result<std::string> AEAD::Open(const uint8_t nonce[kNonceSize], std::string_view frame) {
  if (frame.size() < kTagSize) return base::Failf("cipher: message authentication failed");
  size_t len = frame.size() - kTagSize;
  std::string out(len, '\0');
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  const auto* in = reinterpret_cast<const uint8_t*>(frame.data());
  // The tag is only read by OpenSSL, but the control call takes a non-const pointer.
  uint8_t tag[kTagSize];
  std::memcpy(tag, in + len, kTagSize);
  int n = 0, fin = 0;
  bool ok = EVP_DecryptInit_ex2(c_->dec, nullptr, nullptr, nonce, nullptr) == 1 &&
            EVP_DecryptUpdate(c_->dec, o, &n, in, static_cast<int>(len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c_->dec, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
            EVP_DecryptFinal_ex(c_->dec, o + n, &fin) == 1;
  if (!ok) {
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    return base::Failf("cipher: message authentication failed");
  }
  return out;
}

void frameNonce(uint64_t ctr, uint8_t out[kNonceSize]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(ctr >> (56 - 8 * i));
}

std::string sealFrame(AEAD& aead, uint64_t& ctr, std::string_view plaintext) {
  uint8_t nonce[kNonceSize];
  frameNonce(ctr, nonce);
  ++ctr;
  return aead.Seal(nonce, plaintext);
}

base::Result<std::string> openFrame(AEAD& aead, uint64_t& ctr, std::string_view frame) {
  uint8_t nonce[kNonceSize];
  frameNonce(ctr, nonce);
  auto pt = ZVT_TRY(aead.Open(nonce, frame));
  ++ctr;
  return pt;
}

DirectionKeys deriveKeys(std::string_view shared, std::string_view pairing_key,
                         std::string_view server_pub, std::string_view client_pub) {
  std::string salt;
  salt.reserve(server_pub.size() + client_pub.size());
  salt.append(server_pub).append(client_pub);
  std::string ikm;
  ikm.reserve(shared.size() + pairing_key.size());
  ikm.append(shared).append(pairing_key);
  DirectionKeys k{hkdfSHA256(ikm, salt, kLabelS2C, kKeySize),
                  hkdfSHA256(ikm, salt, kLabelC2S, kKeySize)};
  OPENSSL_cleanse(ikm.data(), ikm.size());
  return k;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  uint8_t acc = 0;
  for (size_t i = 0; i < a.size(); ++i) acc |= static_cast<uint8_t>(a[i] ^ b[i]);
  return acc == 0;
}

}  // namespace zvt::transport
