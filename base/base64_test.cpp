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

}  // namespace
}  // namespace zvt::base
