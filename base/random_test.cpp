#include "base/random.hpp"

#include <gtest/gtest.h>

namespace zvt::base {
namespace {

TEST(RandomTest, HexIdsHaveTheirLengthAndDiffer) {
  const std::string a = random_hex(8);
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(random_hex(16), random_hex(16));
}

}  // namespace
}  // namespace zvt::base
