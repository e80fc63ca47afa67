// The send-side bandwidth estimator of one connection, of the delay-and-loss kind: fed by the
// client's transport-wide congestion control feedback, it keeps a target bitrate between a
// floor and a ceiling.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/mutex.hpp"

namespace zvt::rtc {

// One sent packet as a feedback report describes it; times in nanoseconds on the sender's and
// the receiver's clocks, which need not agree.
struct twccPacket {
  int64_t sentNs = 0;
  std::optional<int64_t> arrivedNs;  // empty when the receiver reports it lost
  uint32_t size = 0;
};

class sendEstimator {
 public:
  sendEstimator(int64_t start, int64_t min, int64_t max);

  // One feedback report; `nowNs` is the local time it arrived.
  void OnFeedback(const std::vector<twccPacket>& pkts, int64_t nowNs);
  int64_t TargetBitrate();

 private:
  enum class usage { normal, over, under };
  void delayUpdateLocked(const std::vector<twccPacket>& pkts) REQUIRES(mu_);
  usage detectLocked(double trend, double dtMs) REQUIRES(mu_);
  void rateUpdateLocked(usage u, int64_t nowNs) REQUIRES(mu_);

  const int64_t min_, max_;
  base::Mutex mu_;
  double lossRate_ GUARDED_BY(mu_);
  double delayRate_ GUARDED_BY(mu_);
  std::optional<double> acked_ GUARDED_BY(mu_);  // received bits per second, smoothed
  int64_t lastRateNs_ GUARDED_BY(mu_) = 0;
  int64_t lastLossIncreaseNs_ GUARDED_BY(mu_) = 0;
  // The current send group (packets sent within 5 ms of its first one).
  struct group {
    int64_t firstSent = 0, lastSent = 0, lastArrived = 0;
  };
  std::optional<group> cur_ GUARDED_BY(mu_), prev_ GUARDED_BY(mu_);
  // Trendline over the accumulated delay variation.
  std::vector<std::pair<double, double>> window_ GUARDED_BY(mu_);  // (arrival ms, smoothed delay ms)
  double accDelay_ GUARDED_BY(mu_) = 0, smoothDelay_ GUARDED_BY(mu_) = 0;
  std::optional<double> firstArrivalMs_ GUARDED_BY(mu_);
  int deltas_ GUARDED_BY(mu_) = 0;
  double threshold_ GUARDED_BY(mu_) = 12.5;
  double overMs_ GUARDED_BY(mu_) = 0, prevTrend_ GUARDED_BY(mu_) = 0;
  int overCount_ GUARDED_BY(mu_) = 0;
  usage state_ GUARDED_BY(mu_) = usage::normal;
};

}  // namespace zvt::rtc
