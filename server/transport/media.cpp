#include "server/transport/media.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <charconv>

#include "server/transport/crypto.hpp"
#include "server/transport/labels.hpp"

namespace zvt::transport {

namespace {

std::string base64urlNoPad(const unsigned char* p, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// windowBits: -15 raw DEFLATE, 31 gzip.
base::Result<std::string> deflateWith(std::string_view data, int windowBits) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Failf("deflate: init failed");
  }
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t used = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return base::Failf("deflate: {}", rc);
  out.resize(used);
  return out;
}

}  // namespace

std::string deriveMediaKey(std::string_view pairing_key) {
  return hkdfSHA256(pairing_key, kMediaSaltLabel, kMediaInfoLabel, 32);
}

base::Result<std::string> mediaSeal(std::string_view key, std::string_view content) {
  AEAD aead = ZVT_TRY(newGCM(key));
  uint8_t nonce[kNonceSize];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return base::Failf("media seal: no random bytes");
  std::string out(reinterpret_cast<const char*>(nonce), sizeof nonce);
  out += aead.Seal(nonce, content);
  return out;
}

base::Result<std::string> mediaOpen(std::string_view key, std::string_view sealed) {
  if (sealed.size() < kNonceSize) return base::Failf("media ciphertext too short");
  AEAD aead = ZVT_TRY(newGCM(key));
  uint8_t nonce[kNonceSize];
  std::copy(sealed.begin(), sealed.begin() + kNonceSize, nonce);
  return aead.Open(nonce, sealed.substr(kNonceSize));
}

struct mediaOpener::Ctx {
  std::string key;
  EVP_CIPHER_CTX* evp = nullptr;
  std::string head;  // the nonce, until it is whole
  std::string tail;  // the last bytes seen, at most a tag's worth
  bool started = false;
  ~Ctx() {
    if (evp != nullptr) EVP_CIPHER_CTX_free(evp);
  }
};

mediaOpener::mediaOpener(std::unique_ptr<Ctx> c) : c_(std::move(c)) {}
mediaOpener::mediaOpener(mediaOpener&&) noexcept = default;
mediaOpener& mediaOpener::operator=(mediaOpener&&) noexcept = default;
mediaOpener::~mediaOpener() = default;

base::Result<mediaOpener> mediaOpener::start(std::string_view key) {
  if (key.size() != kKeySize) return base::Failf("crypto/aes: invalid key size {}", key.size());
  auto c = std::make_unique<Ctx>();
  c->key = std::string(key);
  c->evp = EVP_CIPHER_CTX_new();
  if (c->evp == nullptr || EVP_DecryptInit_ex(c->evp, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
    return base::Failf("media open: cipher init failed");
  }
  return mediaOpener(std::move(c));
}

base::Status mediaOpener::put(std::string_view in, std::string& out) {
  Ctx& c = *c_;
  if (!c.started) {
    const size_t take = std::min(in.size(), kNonceSize - c.head.size());
    c.head.append(in.substr(0, take));
    in.remove_prefix(take);
    if (c.head.size() < kNonceSize) return base::Ok();
    if (EVP_DecryptInit_ex(c.evp, nullptr, nullptr, reinterpret_cast<const unsigned char*>(c.key.data()),
                           reinterpret_cast<const unsigned char*>(c.head.data())) != 1) {
      return base::Failf("media open: cipher init failed");
    }
    c.started = true;
  }
  // Everything but the last tag's worth of bytes is ciphertext.
  std::string data = std::move(c.tail);
  data.append(in);
  const size_t keep = std::min(data.size(), kTagSize);
  c.tail = data.substr(data.size() - keep);
  const size_t n = data.size() - keep;
  if (n == 0) return base::Ok();
  const size_t at = out.size();
  out.resize(at + n);
  int len = 0;
  if (EVP_DecryptUpdate(c.evp, reinterpret_cast<unsigned char*>(out.data() + at), &len,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(n)) != 1) {
    out.resize(at);
    return base::Failf("media open: decrypt failed");
  }
  out.resize(at + static_cast<size_t>(len));
  return base::Ok();
}

base::Status mediaOpener::finish() {
  Ctx& c = *c_;
  if (!c.started) return base::Failf("media ciphertext too short");
  if (c.tail.size() < kTagSize) return base::Failf("cipher: message authentication failed");
  if (EVP_CIPHER_CTX_ctrl(c.evp, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), c.tail.data()) != 1) {
    return base::Failf("cipher: message authentication failed");
  }
  unsigned char rest[16];
  int len = 0;
  if (EVP_DecryptFinal_ex(c.evp, rest, &len) != 1) return base::Failf("cipher: message authentication failed");
  return base::Ok();
}

base::Result<std::string> deflateRaw(std::string_view data) { return deflateWith(data, -15); }
base::Result<std::string> gzipBytes(std::string_view data) { return deflateWith(data, 31); }

std::string mediaSignature(std::string_view token, const std::vector<std::string>& fields, std::string_view exp) {
  std::string msg;
  for (const auto& f : fields) {
    msg += f;
    msg += '\n';
  }
  msg += exp;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), mac, &len);
  return base64urlNoPad(mac, len);
}

bool mediaAuthOK(std::string_view token, const std::vector<std::string>& fields, std::string_view exp,
                 std::string_view auth, int64_t now_unix, int64_t skew) {
  if (token.empty()) return true;
  int64_t e = 0;
  std::string_view digits = exp;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), e);
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) return false;
  if (e < now_unix - skew || e > now_unix + skew) return false;
  std::string want = mediaSignature(token, fields, exp);
  if (want.size() != auth.size()) return false;
  return constantTimeEqual(want, auth);
}

}  // namespace zvt::transport
