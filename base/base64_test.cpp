#include "base/base64.hpp"

#include <algorithm>
#include <string>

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

// Every length up to a few words and every start inside a word, against a plain encoder that
// takes one character at a time: the wide loop and the narrow one must meet exactly.
TEST(Base64, WideAndNarrowLoopsMeetAtEveryLength) {
  auto plain = [](std::string_view raw) {
    static constexpr char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < raw.size(); i += 3) {
      const size_t n = std::min<size_t>(3, raw.size() - i);
      uint32_t v = 0;
      for (size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? uint8_t(raw[i + k]) : 0);
      for (size_t k = 0; k < 4; ++k) out += k <= n ? abc[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
  };
  std::string bytes;
  for (int i = 0; i < 80; ++i) bytes += char(i * 97 + 13);
  for (size_t start = 0; start < 8; ++start)
    for (size_t len = 0; start + len <= bytes.size(); ++len) {
      const std::string_view raw = std::string_view(bytes).substr(start, len);
      ASSERT_EQ(base64_encode(raw), plain(raw)) << "start " << start << ", length " << len;
    }
}

}  // namespace
}  // namespace zvt::base
