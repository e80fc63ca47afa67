#include "server/transport/media.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include "server/transport/crypto.hpp"
#include "server/transport/labels.hpp"

namespace zvt::transport {
namespace {

std::string inflateRaw(const std::string& in) {
  z_stream zs{};
  inflateInit2(&zs, -15);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<bad stream>";
}

TEST(Media, SignatureWindowAndExactBytes) {
  const std::string tok = "pairing-key";
  const int64_t now = 1'700'000'000;
  auto sig = [&](std::string exp) { return mediaSignature(tok, {"file", "/a/b"}, exp); };
  struct Case {
    std::string exp, auth;
    bool ok;
  } cases[] = {
      {std::to_string(now), sig(std::to_string(now)), true},
      {std::to_string(now - 300), sig(std::to_string(now - 300)), true},
      {std::to_string(now + 300), sig(std::to_string(now + 300)), true},
      {std::to_string(now - 301), sig(std::to_string(now - 301)), false},
      {std::to_string(now + 301), sig(std::to_string(now + 301)), false},
      // Leading zeros parse, and the signature covers the text as sent.
      {"000" + std::to_string(now), sig("000" + std::to_string(now)), true},
      {"000" + std::to_string(now), sig(std::to_string(now)), false},
      {std::to_string(now), sig(std::to_string(now)) + "=", false},
      {std::to_string(now), "", false},
      {"soon", sig("soon"), false},
      {"", sig(""), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mediaAuthOK(tok, {"file", "/a/b"}, c.exp, c.auth, now), c.ok) << c.exp << " " << c.auth;
  }
  EXPECT_EQ(sig("1").size(), 43u);
  EXPECT_FALSE(mediaAuthOK(tok, {"file", "/a/c"}, std::to_string(now), sig(std::to_string(now)), now))
      << "another path";
  EXPECT_TRUE(mediaAuthOK("", {"file", "/a/b"}, "", "", now)) << "no pairing key, no signatures";
}

TEST(Media, SealOpenAndDeflate) {
  const std::string key = deriveMediaKey("pairing-key");
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(key, hkdfSHA256("pairing-key", kMediaSaltLabel, kMediaInfoLabel, 32));
  for (std::string content : {std::string(), std::string("hello"), std::string(100000, 'z')}) {
    auto sealed = mediaSeal(key, content);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), content.size() + 28);
    EXPECT_EQ(*mediaOpen(key, *sealed), content);
    std::string tampered = *sealed;
    tampered.back() ^= 1;
    EXPECT_FALSE(mediaOpen(key, tampered));
  }
  EXPECT_NE(*mediaSeal(key, "same"), *mediaSeal(key, "same")) << "a fresh nonce per body";
  EXPECT_EQ(mediaOpen(key, "short").error().message(), "media ciphertext too short");
  EXPECT_FALSE(mediaOpen(deriveMediaKey("other"), *mediaSeal(key, "x")));

  std::string text(5000, 'a');
  auto z = deflateRaw(text);
  ASSERT_TRUE(z);
  EXPECT_LT(z->size(), 100u);
  EXPECT_EQ(inflateRaw(*z), text);
}

}  // namespace
}  // namespace zvt::transport
