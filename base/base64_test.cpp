#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace zvt::base {
namespace {

TEST(Base64, RoundTripsAndRefusesAnythingButPaddedText) {
  for (const std::string& raw : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                                std::string("\x00\xff\x1b[0m", 7)}) {
    auto back = base64_decode(base64_encode(raw));
    ASSERT_TRUE(back) << raw;
    EXPECT_EQ(*back, raw);
  }
  EXPECT_EQ(base64_encode("\x1b[0m"), "G1swbQ==");
  for (const char* bad : {"abc", "a===", "ab=c", "ab*d", "=abc", "ab==cd==", "YQ==\n"}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

// Known texts for each tail length, and every byte value at every position of a group.
TEST(Base64, MatchesKnownTextsAndKeepsEveryByte) {
  const std::pair<const char*, const char*> known[] = {
      {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [raw, text] : known) {
    EXPECT_EQ(base64_encode(raw), text);
    EXPECT_EQ(base64_decode(text).value_or("?"), raw);
  }
  std::string all;
  for (int shift = 0; shift < 3; ++shift)
    for (int b = 0; b < 256; ++b) all += std::string(size_t(shift), 'x') + char(b) + char(255 - b);
  EXPECT_EQ(base64_decode(base64_encode(all)).value_or(""), all);
  EXPECT_EQ(base64_encode("\xfb\xff\xbf"), "+/+/");
}

}  // namespace
}  // namespace zvt::base
