/*
 * Checks the string helpers against tables of input and expected text, with direct expectations
 * for truncation and repair. Quoting and durations are compared with Go's forms, and c_safe runs
 * both with and without its check for control characters.
 */
#include "base/strings.hpp"

#include <gtest/gtest.h>

namespace zvt::base {
namespace {

using namespace std::chrono_literals;

TEST(Quote, LikeGo) {
  struct Case {
    // A std::string can hold a NUL; the case with \x00 passes its length, as a bare literal would
    // end there.
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"stat", R"("stat")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x7f", 2), R"("\x00\x7f")"},
      {"中文", "\"中文\""},
      {"\xff", R"("\xff")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u200b", R"("\u200b")"},
      {"😀", "\"😀\""},
      {"\U000e0001", R"("\U000e0001")"},
      {"a.b", R"("a.b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Duration, LikeGo) {
  struct Case {
    std::chrono::nanoseconds in;
    const char* want;
  } cases[] = {
      {0ns, "0s"},          {1ns, "1ns"},          {1100ns, "1.1µs"},    {2200us, "2.2ms"},
      {1500ms, "1.5s"},     {65s, "1m5s"},         {60s, "1m0s"},        {2h, "2h0m0s"},
      {3723s + 500ms, "1h2m3.5s"},                 {-5s, "-5s"},         {999999999ns, "999.999999ms"},
      {100ms, "100ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.in), c.want);
}

TEST(Utf8, TruncateNeverSplitsRunes) {
  const std::string s = "ab中文";  // 2 + 3 + 3 bytes
  EXPECT_EQ(truncate_utf8_bytes(s, 100), s);
  EXPECT_EQ(truncate_utf8_bytes(s, 2), "ab");
  EXPECT_EQ(truncate_utf8_bytes(s, 4), "ab");
  // The first three-byte rune ends exactly at 5, whereas a limit of 4 falls inside it and drops
  // back to 2.
  EXPECT_EQ(truncate_utf8_bytes(s, 5), "ab中");
  EXPECT_EQ(truncate_runes(s, 3), "ab中");
  EXPECT_EQ(truncate_runes(s, 0), "");
  EXPECT_EQ(rune_count(s), 4u);
}

TEST(Utf8, Repair) {
  EXPECT_TRUE(valid_utf8("中文 ok"));
  EXPECT_FALSE(valid_utf8("a\xc3"));
  // C3 wants a continuation byte and "(" is not one, so C3 alone is replaced.
  EXPECT_EQ(to_valid_utf8("a\xc3(b"), "a\uFFFD(b");
  // These bytes spell the surrogate U+D800. The lead fails, then each continuation byte fails as a
  // lead, hence three replacements.
  EXPECT_EQ(to_valid_utf8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");
}

TEST(CSafe, RefusesWhatCWouldCut) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    bool plain, strict;
  } cases[] = {
      {"", true, true},
      {"keep.txt", true, true},
      {"中文 name", true, true},
      {"keep.txt\0.bak"s, false, false},
      {"\0"s, false, false},
      {"trail\0"s, false, false},
      {"tab\there", true, false},
      {"line\n", true, false},
      {"del\x7f", true, false},
      {"\xc2\x85", true, true},  // U+0085 is text here; its rules are the caller's
  };
  for (const auto& c : cases) {
    // quote makes the NUL and control bytes of a failing input visible in the message.
    EXPECT_EQ(c_safe(c.in), c.plain) << quote(c.in);
    EXPECT_EQ(c_safe(c.in, true), c.strict) << quote(c.in);
  }
}

}  // namespace
}  // namespace zvt::base
