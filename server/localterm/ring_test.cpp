#include "server/localterm/ring.hpp"

#include <gtest/gtest.h>

namespace zvt::localterm {
namespace {

TEST(Ring, FreshRingHoldsTheSeed) {
  ring r = newRing(64);
  auto [snap, seq] = r.snapshot(64);
  EXPECT_EQ(snap, "\x1b[0m");
  EXPECT_EQ(seq, 1);
}

TEST(Ring, FillsExactlyThenWraps) {
  ring r(8);
  r.write("abcd");
  r.write("efgh");  // exactly the capacity: not full, not truncated
  EXPECT_FALSE(r.full());
  EXPECT_FALSE(r.truncated());
  EXPECT_EQ(r.bytes(), "abcdefgh");
  r.write("i");
  EXPECT_TRUE(r.full());
  EXPECT_TRUE(r.truncated());
  EXPECT_EQ(r.bytes(), "bcdefghi");
  r.write("jklmnop");  // wraps across the end of the buffer
  EXPECT_EQ(r.bytes(), "ijklmnop");
  r.write("0123456789");  // longer than the ring: its last 8 bytes
  EXPECT_EQ(r.bytes(), "23456789");
  EXPECT_EQ(r.size(), 8u);
}

TEST(Ring, SnapshotsStartAtALineStart) {
  struct Case {
    std::string name;
    size_t cap;
    std::vector<std::string> writes;
    size_t limit;
    std::string want;
  } cases[] = {
      {"untruncated whole", 64, {"ab\ncd"}, 64, "ab\ncd"},
      {"truncated, cut after the first line feed", 8, {"xxxx", "ab\ncdefg"}, 64, "cdefg"},
      {"truncated, no line feed: whole", 8, {"abcdefghij"}, 64, "cdefghij"},
      {"limit smaller than content", 64, {"line1\nline2\nline3"}, 10, "line3"},
      {"line feed is the last byte: whole", 8, {"abcdefgh\n"}, 64, "bcdefgh\n"},
  };
  for (const auto& c : cases) {
    ring r(c.cap);
    for (const auto& w : c.writes) r.write(w);
    EXPECT_EQ(r.snapshot(c.limit).first, c.want) << c.name;
  }
  // The line feed is looked for in the first 4096 bytes only.
  ring r(5005);
  r.write("zz");
  r.write(std::string(5000, 'a') + "\nrest");
  ASSERT_TRUE(r.truncated());
  EXPECT_EQ(r.snapshot(6000).first.size(), 5005u);
}

TEST(Ring, LastAltSwitch) {
  struct Case {
    std::string in;
    int want;
  } cases[] = {
      {"\x1b[?1049h", 1},       {"\x1b[?47h", 1},           {"\x1b[?1047h", 1},  {"\x1b[?1;1049h", 1},
      {"\x1b[?1048h", 0},       {"\x1b[?25h", 0},           {"\x1b[?1049l", -1}, {"\x1b[?1049h..\x1b[?1049l", -1},
      {"\x1b[?1049l\x1b[?47h", 1}, {"\x1b[?104", 0},        {"\x1b[?1049x", 0},  {"plain", 0},
      {"\x1b[?99999999999;1049h", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(lastAltSwitch(c.in), c.want) << c.in.substr(1);
}

TEST(Ring, AltScanCarriesASplitSequence) {
  altScan s;
  s.feed("text \x1b[?10");
  EXPECT_FALSE(s.on);
  EXPECT_EQ(s.part, "\x1b[?10");
  s.feed("49h more");
  EXPECT_TRUE(s.on);
  EXPECT_TRUE(s.part.empty());
  s.feed("\x1b");
  s.feed("[");
  s.feed("?1049l");
  EXPECT_FALSE(s.on);
}

TEST(Ring, SnapshotReentersTheAlternateScreenItsSwitchLeft) {
  ring r(32);
  r.write("\x1b[?1049h");
  r.write(std::string(40, 'x') + "\nscreen");  // the switch has left the ring
  auto snap = r.snapshot(32).first;
  EXPECT_EQ(snap.substr(0, 8), "\x1b[?1049h");
  EXPECT_TRUE(r.altOn());
  r.write("\x1b[?1049l" + std::string(40, 'y') + "\nprompt");
  EXPECT_EQ(r.snapshot(32).first, "prompt");
  EXPECT_FALSE(r.altOn());
}

TEST(Ring, RestoredRingKeepsTailAndSequence) {
  ring r = restoredRing(64, "old output", 42);
  auto [snap, seq] = r.snapshot(64);
  EXPECT_EQ(snap, "old output");
  EXPECT_EQ(seq, 42);
  EXPECT_FALSE(r.truncated());
  ring e = restoredRing(64, "", 0);
  EXPECT_EQ(e.snapshot(64), (std::pair<std::string, int64_t>{"\x1b[0m", 1}));
  // A saved alternate screen is entered again by the tail itself.
  ring a = restoredRing(64, "\x1b[?1049heditor", 3);
  EXPECT_TRUE(a.altOn());
}

}  // namespace
}  // namespace zvt::localterm
