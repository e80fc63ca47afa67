/*
 * Checks the quota book from outside, through its public methods and the free functions that turn
 * fractions, usage texts and reset texts into numbers. Most tests feed reports, usage texts or
 * limit hits for a named account, then read back alerts, snapshots or the account chosen as switch
 * target. Time comes from a clock the test sets by hand, so reset periods and ages are exact to
 * the second. Each test builds its own book, so no lines or warn marks pass from one test to
 * another.
 */
#include "server/window/quota/book/quotabook.hpp"

#include <gtest/gtest.h>

namespace zvt::window {
namespace {

using namespace std::chrono;
using executor::RateLimitWindow;

system_clock::time_point at(int64_t unix) { return system_clock::time_point(seconds(unix)); }

// 2026-12-05 12:00:00 UTC
constexpr int64_t kNoon = 1796472000;

// A book on a hand-set clock: raising t moves time for every later call. The clock lambda holds
// this, so a Book must stay where it was built; a copy would go on reading the first object's t.
struct Book {
  QuotaBook b;
  int64_t t = kNoon;
  Book() {
    b.setClock([this] { return at(t); });
  }
  // Feeds one five_hour window. The used value is a fraction, so 0.8 means 80 percent, and a reset
  // of 0 means that none was reported.
  std::vector<quotaAlert> report(double used, int64_t reset, bool rejected = false, const std::string& acc = "claude") {
    return b.noteReport(acc, {{"five_hour", used, reset, rejected}});
  }
};

TEST(QuotaBook, PercentOfAFraction) {
  struct {
    double used;
    int64_t pct;
  } cases[] = {{-1, -1}, {std::nan(""), -1}, {1.0, 100}, {0.004, 0}, {0.125, 13}, {12.0, 999}, {0.85, 85}};
  // Fractions are rounded to whole percents: 0.125 is 12.5 and gives 13, 0.004 is 0.4 and gives 0.
  // 12.0 would be 1200 and stops at the cap.
  for (auto c : cases) EXPECT_EQ(quotaPct(c.used), c.pct) << c.used;
}

TEST(QuotaBook, AlertsOncePerThresholdAndPeriod) {
  Book k;
  const int64_t reset = kNoon + 3600;
  EXPECT_TRUE(k.report(0.79, reset).empty());
  auto a = k.report(0.80, reset);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].Level, 80);
  EXPECT_TRUE(k.report(0.85, reset).empty());
  a = k.report(0.96, reset);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].Level, 95);
  // A reset 500 s later is still the same period, so the mark of 95 keeps 97 percent silent. The
  // mark must also keep its first reset: if it moved on to reset + 500 here, reset + 601 would be
  // only 101 s away and the next alert would be lost.
  EXPECT_TRUE(k.report(0.97, reset + 500).empty());
  // A reset 601 s away is a new period.
  a = k.report(0.85, reset + 601);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].Level, 80);
  EXPECT_EQ(k.b.warnedSnapshot().at("claude|five_hour").resetsAt, reset + 601);
  // A rejected window never alerts; a jump past 95 alerts once, at 95.
  EXPECT_TRUE(k.report(0.99, reset, true, "claude-2").empty());
  Book j;
  a = j.report(0.97, reset);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].Level, 95);
}

TEST(QuotaBook, MarkWithoutResetAges) {
  Book k;
  // A mark with no reset is judged by its age, here 4:59:50 at noon, so 85 percent stays silent.
  // Eleven seconds later it is 5:00:01 old, past the length of a five_hour window, and 86 percent
  // alerts again.
  k.b.restoreWarned({{"claude|five_hour", {0, 80, kNoon - 5 * 3600 + 10}}});
  EXPECT_TRUE(k.report(0.85, 0).empty());
  k.t += 11;
  EXPECT_EQ(k.report(0.86, 0).size(), 1u);
}

TEST(QuotaBook, ReportKeepsPercentWithinTheSamePeriod) {
  Book k;
  k.report(0.5, kNoon + 3600);
  // This reset is 300 s off the stored one, so the missing percent leaves 50 in place while the
  // new reset is taken over. The report after it has neither value and changes neither.
  k.report(-1, kNoon + 3600 + 300);
  EXPECT_EQ(k.b.snapshot("claude")[0].Pct, 50);
  k.report(-1, 0);
  auto s = k.b.snapshot("claude");
  EXPECT_EQ(s[0].Pct, 50);
  EXPECT_EQ(s[0].ResetsAt, kNoon + 3600 + 300);
  // 700 s past the stored reset is another period, where the old 50 percent would be wrong, so the
  // percent becomes unknown.
  k.report(-1, kNoon + 3600 + 300 + 700);
  EXPECT_EQ(k.b.snapshot("claude")[0].Pct, -1);
}

TEST(QuotaBook, UsageTextLines) {
  // Only the first three lines count. The rest are dropped without an error: an empty or blank
  // model name, an unclosed parenthesis, a missing percent and an unknown label.
  auto lines = parseUsageLines(
      "  Current session   41% used · resets 4pm (Europe/Berlin)\n"
      "Current week (all models) 12% used\n"
      "Current week (Sonnet only) 41% used · resets Jan 5 at 4am (UTC)\n"
      "Current week () 3%\nCurrent week (  ) 4%\nCurrent week (Opus 9%\nCurrent session no percent\nOther 5%\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].Kind, "five_hour");
  EXPECT_EQ(lines[0].Pct, 41);
  EXPECT_EQ(lines[0].ResetText, "4pm (Europe/Berlin)");
  EXPECT_EQ(lines[1].Kind, "seven_day");
  EXPECT_EQ(lines[1].ResetText, "");
  EXPECT_EQ(lines[2].Kind, "seven_day_model");
  EXPECT_EQ(lines[2].Model, "Sonnet only");
  EXPECT_EQ(lines[2].key(), "seven_day_model:Sonnet only");
  EXPECT_EQ(lines[2].ResetText, "Jan 5 at 4am (UTC)");
}

TEST(QuotaBook, ResetTexts) {
  // The horizon decides between equal texts: at 13:00 the next "12pm (UTC)" is 23 hours away,
  // which fails under six hours and passes under eight days.
  const auto h6 = hours(6), d8 = hours(24 * 8);
  struct {
    const char* text;
    int64_t now;
    seconds horizon;
    int64_t want;  // 0: fails
  } cases[] = {
      {"3pm (UTC)", kNoon, h6, kNoon + 3 * 3600},
      {"3:30 PM (UTC)", kNoon, h6, kNoon + 3 * 3600 + 1800},
      {"12am (UTC)", kNoon + 11 * 3600 + 1800, h6, kNoon + 12 * 3600},  // 23:30 → midnight
      {"12pm (UTC)", kNoon + 3600, h6, 0},                               // next noon: past 6 h
      {"12pm (UTC)", kNoon + 3600, d8, kNoon + 86400},
      {"1pm (Europe/Berlin)", kNoon, h6, 0},  // 13:00 CET is 12:00 UTC, not after now
      {"2pm (Europe/Berlin)", kNoon, h6, kNoon + 3600},
      {"Dec 6 at 4am (UTC)", kNoon, d8, kNoon + 16 * 3600},
      {"Sept. 12, 2027 at 11:59pm (UTC)", kNoon, d8, 0},  // far beyond the horizon
      {"Feb 30 at 1pm (UTC)", kNoon, d8, 0},
      {"Dec 31 at 11pm (UTC)", 1798758000 + 1800, d8, 0},  // moves to next year, too far
      {"15:00 (UTC)", kNoon, d8, 0},
      {"3pm America/New_York", kNoon, d8, 0},
      {"3pm  (UTC)", kNoon, d8, 0},
      {"3pm (Nowhere/Atlantis)", kNoon, d8, 0},
      {"13pm (UTC)", kNoon, d8, 0},
      {"3:60pm (UTC)", kNoon, d8, 0},
      {"Mayo 5 at 3pm (UTC)", kNoon, d8, 0},
  };
  for (const auto& c : cases) {
    auto got = parseResetText(c.text, at(c.now), c.horizon);
    if (c.want == 0) {
      EXPECT_FALSE(got) << c.text;
    } else {
      // The test has to stop here on an empty result, because the next line dereferences it.
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
  EXPECT_EQ(resetMonth("sep"), 9);
  EXPECT_EQ(resetMonth("Sept"), 9);
  EXPECT_EQ(resetMonth("september"), 9);
  EXPECT_EQ(resetMonth("mayo"), 0);
  EXPECT_EQ(resetMonth("ja"), 0);
}

TEST(QuotaBook, UsageTextAfterAHit) {
  Book k;
  // No reset moment is passed, so the book works it out from the text and its own clock: 2pm seen
  // from noon is two hours ahead.
  auto hit = k.b.markHit("claude", "five_hour", 0, "2pm (UTC)");
  EXPECT_EQ(hit.ResetsAt, kNoon + 2 * 3600);
  EXPECT_TRUE(hit.Rejected);
  EXPECT_EQ(k.b.exhaustedUntil("claude"), kNoon + 2 * 3600);
  // A reset text within 600 s of the stored one keeps the stored value; 100 % stays rejected.
  k.b.noteUsageText("claude", "Current session 100% used · resets 2:05pm (UTC)");
  auto s = k.b.snapshot("claude");
  EXPECT_EQ(s[0].ResetsAt, kNoon + 2 * 3600);
  EXPECT_TRUE(s[0].Rejected);
  // Anything below 100 percent lifts the rejection, even though the reset is unchanged, and the
  // account no longer counts as exhausted.
  k.b.noteUsageText("claude", "Current session 99% used · resets 2pm (UTC)");
  EXPECT_FALSE(k.b.snapshot("claude")[0].Rejected);
  EXPECT_EQ(k.b.exhaustedUntil("claude"), 0);
  // Past its reset a line reads as unreported.
  k.t += 2 * 3600;
  s = k.b.snapshot("claude");
  EXPECT_EQ(s[0].Pct, -1);
  EXPECT_EQ(s[0].ResetsAt, 0);
}

TEST(QuotaBook, HitWithoutResetStaysSevenDays) {
  Book k;
  k.b.markHit("claude-2", "limit", 0, "");
  // With no known reset there is no moment to return, so 0 does not mean that the account is
  // usable; pickTarget still passes over it.
  EXPECT_EQ(k.b.exhaustedUntil("claude-2"), 0);
  EXPECT_FALSE(k.b.pickTarget("claude", {"claude-2"}).found);
  k.t += 7 * 86400 + 1;
  auto t = k.b.pickTarget("claude", {"claude-2"});
  EXPECT_TRUE(t.found);
  EXPECT_EQ(t.pct, -1);
}

TEST(QuotaBook, PicksTheLeastUsedCandidate) {
  Book k;
  k.b.noteReport("claude-2", {{"five_hour", 0.40, 0, false}});
  // The current account and the empty id are skipped. A known 40 percent beats claude-3, of which
  // nothing is known.
  auto t = k.b.pickTarget("claude", {"claude", "claude-3", "claude-2", ""});
  EXPECT_EQ(t.id, "claude-2");
  EXPECT_EQ(t.pct, 40);
  k.b.noteReport("claude-2", {{"five_hour", 0.40, 0, true}});
  t = k.b.pickTarget("claude", {"claude", "claude-3", "claude-2"});
  EXPECT_EQ(t.id, "claude-3");
  EXPECT_EQ(t.pct, -1);
  // A window at 100 percent rules an account out even when it is not flagged as rejected.
  k.b.noteReport("claude-3", {{"seven_day", 1.0, 0, false}});
  EXPECT_FALSE(k.b.pickTarget("claude", {"claude-3", "claude-2"}).found);
  k.b.noteReport("claude-10", {{"five_hour", 0.2, 0, false}});
  k.b.noteReport("claude-4", {{"five_hour", 0.2, 0, false}});
  // Both stand at 20 percent. The winner is listed second, but as a string claude-10 sorts before
  // claude-4.
  EXPECT_EQ(k.b.pickTarget("claude", {"claude-4", "claude-10"}).id, "claude-10");
}

TEST(QuotaBook, SnapshotOrder) {
  Book k;
  k.b.noteReport("claude", {{"seven_day_opus", 0.1, 0, false}, {"seven_day", 0.2, 0, false}, {"five_hour", 0.3, 0, false}});
  auto s = k.b.snapshot("claude");
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].Kind, "five_hour");
  EXPECT_EQ(s[1].Kind, "seven_day");
  EXPECT_EQ(s[2].Kind, "seven_day_opus");
  EXPECT_EQ(k.b.updatedAt("claude"), at(kNoon));
  EXPECT_EQ(k.b.updatedAt("nobody"), system_clock::time_point{});
}

}  // namespace
}  // namespace zvt::window
