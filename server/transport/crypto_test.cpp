#include "server/transport/crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "server/transport/test_util.hpp"

namespace zvt::transport {
namespace {

using test::hex;
using test::unhex;

// OpenSSL's own HKDF, as an independent reference.
std::string referenceHKDF(std::string_view ikm, std::string_view salt, std::string_view info, size_t len) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  OSSL_PARAM params[5];
  int i = 0;
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size());
  if (!salt.empty())
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[i] = OSSL_PARAM_construct_end();
  std::string out(len, '\0');
  EXPECT_EQ(EVP_KDF_derive(kctx, reinterpret_cast<unsigned char*>(out.data()), len, params), 1);
  EVP_KDF_CTX_free(kctx);
  EVP_KDF_free(kdf);
  return out;
}

TEST(HKDF, MatchesRFC5869AndReference) {
  // RFC 5869 test cases 1 and 3 (the latter with empty salt and info).
  EXPECT_EQ(hex(hkdfSHA256(std::string(22, '\x0b'), unhex("000102030405060708090a0b0c"),
                           unhex("f0f1f2f3f4f5f6f7f8f9"), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  EXPECT_EQ(hex(hkdfSHA256(std::string(22, '\x0b'), "", "", 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");

  struct Case {
    std::string ikm, salt, info;
    size_t len;
  };
  const Case cases[] = {
      {"secret", "salt", "zvt-s2c-key", 32}, {"secret", "", "info", 1},  {std::string(80, 'x'), "s", "", 33},
      {"k", std::string(64, 's'), "i", 64},  {"k", "s", "i", 255 * 32}, {"", "", "", 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hkdfSHA256(c.ikm, c.salt, c.info, c.len), referenceHKDF(c.ikm, c.salt, c.info, c.len))
        << "len " << c.len << " salt " << c.salt.size();
  }
  // An empty salt is the same as 32 zero bytes.
  EXPECT_EQ(hkdfSHA256("ikm", "", "info", 32), hkdfSHA256("ikm", std::string(32, '\0'), "info", 32));
}

TEST(X25519, RFC7748VectorsAndLowOrderPoints) {
  auto alice = X25519Key::FromPrivate(unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto bob = X25519Key::FromPrivate(unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(hex(alice->Public()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(bob->Public()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(hex(alice->Agree(bob->Public()).value()), shared);
  EXPECT_EQ(hex(bob->Agree(alice->Public()).value()), shared);

  // Points of small order give the all-zero secret and must be refused.
  for (const char* p : {"0000000000000000000000000000000000000000000000000000000000000000",
                        "0100000000000000000000000000000000000000000000000000000000000000",
                        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
                        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    auto r = alice->Agree(unhex(p));
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().message(), "x25519: bad remote public key: low order point");
  }
  EXPECT_FALSE(alice->Agree(std::string(31, '\x09')));

  auto a = X25519Key::Generate();
  auto b = X25519Key::Generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Public(), b->Public());
  EXPECT_EQ(a->Agree(b->Public()).value(), b->Agree(a->Public()).value());
}

TEST(GCM, KeySizeAndNonceLayout) {
  for (size_t n : {0, 16, 24, 31, 33}) {
    auto g = newGCM(std::string(n, 'k'));
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), "crypto/aes: invalid key size " + std::to_string(n));
  }
  // The frame counter sits big-endian after four zero bytes.
  uint8_t nonce[kNonceSize];
  frameNonce(0x0102030405060708ULL, nonce);
  EXPECT_EQ(hex(std::string_view(reinterpret_cast<char*>(nonce), kNonceSize)), "000000000102030405060708");

  auto g = newGCM(std::string(32, 'k')).value();
  uint64_t ctr = 0x0102030405060708ULL;
  std::string frame = sealFrame(g, ctr, "hello");
  EXPECT_EQ(ctr, 0x0102030405060709ULL);
  EXPECT_EQ(frame.size(), 5 + kTagSize);
  EXPECT_EQ(g.Open(nonce, frame).value(), "hello");
}

TEST(Frames, OnlyTheNextFrameOpens) {
  auto sender = newGCM(std::string(32, 's')).value();
  auto receiver = newGCM(std::string(32, 's')).value();
  uint64_t sctr = 0;
  std::string f0 = sealFrame(sender, sctr, "zero");
  std::string f1 = sealFrame(sender, sctr, "one");
  std::string f2 = sealFrame(sender, sctr, "two");
  std::string tampered = f1;
  tampered[1] ^= 0x40;
  std::string bad_tag = f1;
  bad_tag.back() ^= 1;
  auto other = newGCM(std::string(32, 'o')).value();
  uint64_t octr = 1;
  std::string wrong_key = sealFrame(other, octr, "one");

  uint64_t rctr = 0;
  ASSERT_EQ(openFrame(receiver, rctr, f0).value(), "zero");
  struct Case {
    const char* name;
    std::string frame;
  };
  const Case bad[] = {
      {"replayed", f0},       {"reordered", f2},         {"tampered body", tampered}, {"tampered tag", bad_tag},
      {"wrong key", wrong_key}, {"short", f1.substr(0, 15)}, {"empty", ""},
  };
  for (const auto& c : bad) {
    auto r = openFrame(receiver, rctr, c.frame);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "cipher: message authentication failed") << c.name;
    EXPECT_EQ(rctr, 1u) << c.name << ": a failed frame must not move the counter";
  }
  EXPECT_EQ(openFrame(receiver, rctr, f1).value(), "one");
  EXPECT_EQ(openFrame(receiver, rctr, f2).value(), "two");
  EXPECT_EQ(rctr, 3u);
  // An empty plaintext is a valid frame of just the tag.
  std::string e = sealFrame(sender, sctr, "");
  EXPECT_EQ(e.size(), kTagSize);
  EXPECT_EQ(openFrame(receiver, rctr, e).value(), "");
}

}  // namespace
}  // namespace zvt::transport
