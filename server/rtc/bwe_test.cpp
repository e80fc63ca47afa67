#include "server/rtc/bwe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace zvt::rtc {
namespace {

constexpr int64_t kMs = 1'000'000;

// A sender at 12 Mbit/s (ten 1,200-byte packets every 8 ms) over a path with a bottleneck of
// `capacity` bit/s and 20 ms of delay, losing every `lossEvery`-th packet; a feedback report
// every 200 ms. Returns the targets after each report.
std::vector<int64_t> run(sendEstimator& e, double capacity, int lossEvery, int seconds) {
  std::vector<int64_t> out;
  std::vector<twccPacket> report;
  double linkFree = 0;
  int n = 0;
  for (int64_t t = 0; t < int64_t(seconds) * 1000 * kMs; t += 8 * kMs) {
    for (int i = 0; i < 10; ++i, ++n) {
      twccPacket p{t + i * 100'000, std::nullopt, 1200};
      double start = std::max(double(p.sentNs), linkFree);
      linkFree = start + 1200 * 8 * 1e9 / capacity;
      if (lossEvery == 0 || n % lossEvery != 0) p.arrivedNs = int64_t(linkFree) + 20 * kMs;
      report.push_back(p);
    }
    if (t % (200 * kMs) == 0 && !report.empty()) {
      e.OnFeedback(report, t + 40 * kMs);
      report.clear();
      out.push_back(e.TargetBitrate());
    }
  }
  return out;
}

TEST(BandwidthEstimator, StartsAtItsStartAndClimbsOnAClearPath) {
  sendEstimator e(12'000'000, 1'000'000, 60'000'000);
  EXPECT_EQ(e.TargetBitrate(), 12'000'000);
  e.OnFeedback({}, 0);  // an empty report changes nothing
  EXPECT_EQ(e.TargetBitrate(), 12'000'000);
  auto t = run(e, 1e9, 0, 10);
  EXPECT_GT(t.back(), 18'000'000);
  EXPECT_TRUE(std::is_sorted(t.begin(), t.end()));
  // Given long enough it stops at the ceiling.
  t = run(e, 1e9, 0, 40);
  EXPECT_EQ(t.back(), 60'000'000);
}

TEST(BandwidthEstimator, HeavyLossBringsItDownToTheFloor) {
  sendEstimator e(12'000'000, 1'000'000, 60'000'000);
  auto t = run(e, 1e9, 4, 6);  // 25 % lost
  EXPECT_LT(t[5], 12'000'000);
  EXPECT_EQ(t.back(), 1'000'000);
  // Light loss (1 in 100) is no reason to fall.
  sendEstimator light(12'000'000, 1'000'000, 60'000'000);
  t = run(light, 1e9, 100, 3);
  EXPECT_GE(t.back(), 12'000'000);
}

TEST(BandwidthEstimator, AFillingQueueBringsItToWhatGetsThrough) {
  sendEstimator e(12'000'000, 1'000'000, 60'000'000);
  auto t = run(e, 5'000'000, 0, 5);  // the path carries 5 Mbit/s of the 12 sent
  EXPECT_LT(t.back(), 5'000'000);
  EXPECT_GE(t.back(), 1'000'000);
}

// The receiver's clock is the client's: reports with times at the ends of the range keep the
// target within its bounds.
TEST(BandwidthEstimator, ArrivalTimesAtTheEndsOfTheRangeStayInBounds) {
  sendEstimator e(2'500'000, 300'000, 8'000'000);
  const int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  e.OnFeedback({{0, lo, 1200}, {hi, hi, 1200}, {lo, 0, 1200}}, hi);
  e.OnFeedback({{hi, lo, 1200}, {0, hi, 1200}, {hi / 2, lo, 1200}}, lo);
  e.OnFeedback({{lo, hi, 1200}, {hi, lo, 1200}, {0, 0, 1200}}, 0);
  EXPECT_GE(e.TargetBitrate(), 300'000);
  EXPECT_LE(e.TargetBitrate(), 8'000'000);
}

}  // namespace
}  // namespace zvt::rtc
