#include "server/i18n/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zvt::i18n {
namespace {

TEST(Format, VerbsAndMismatches) {
  struct Case {
    const char* fmt;
    Args args;
    const char* want;
  };
  const Case cases[] = {
      {"保存失败:%s", {"磁盘已满"}, "保存失败:磁盘已满"},
      {"最多 %d 个", {3}, "最多 3 个"},
      {"%d/%d", {int64_t{-7}, uint64_t{18446744073709551615u}}, "-7/18446744073709551615"},
      {"引擎 %q 未启用", {"co\"dex\n"}, "引擎 \"co\\\"dex\\n\" 未启用"},
      {"用了 %.0f%%", {62.5}, "用了 62%"},
      {"%.0f", {63.5}, "64"},
      {"%.2f|%f", {1.005, 2.0}, "1.00|2.000000"},
      {"%v %v %v %v", {"a", 5, 1.5, true}, "a 5 1.5 true"},
      {"%v", {1e21}, "1e+21"},
      {"%5s|%-4d|%03d|%x|%X", {"ab", 7, 5, 255, "hi"}, "   ab|7   |005|ff|6869"},
      {"%.2s", {"日本語"}, "日本"},
      {"%t %c", {false, 0x65e5}, "false 日"},
      {"%f", {std::numeric_limits<double>::quiet_NaN()}, "NaN"},
      // Mismatches render in place and never read past the arguments.
      {"%s 和 %s", {"一"}, "一 和 %!s(MISSING)"},
      {"%d", {"三"}, "%!d(string=三)"},
      {"%s", {4}, "%!s(int=4)"},
      {"%.0f", {4}, "%!f(int=4)"},
      {"无占位", {1, "x"}, "无占位%!(EXTRA int=1, string=x)"},
      {"%z", {1}, "%!z(int=1)"},
      {"结尾 %", {1}, "结尾 %!(NOVERB)%!(EXTRA int=1)"},
      {"%%d %s", {"x"}, "%d x"},
      {"%9999999999d", {1}, nullptr},  // width is capped, not an allocation bomb
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fmt);
    const std::string got = format(c.fmt, c.args);
    if (c.want) {
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_LE(got.size(), 4097u);
    }
  }
}

TEST(Format, Placeholders) {
  EXPECT_EQ(placeholders("a %s b %.0f%% c %q %d"),
            (std::vector<std::string>{"%s", "%.0f", "%%", "%q", "%d"}));
  EXPECT_TRUE(placeholders("没有").empty());
}

}  // namespace
}  // namespace zvt::i18n
