#include "server/rtc/bwe.hpp"

#include <algorithm>
#include <cmath>

namespace zvt::rtc {

namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kGroupSpan = 5 * kMs;  // packets sent this close together form one group
constexpr size_t kWindow = 20;            // groups in the trendline's regression
constexpr double kSmoothing = 0.9;
constexpr double kTrendGain = 4.0;
constexpr double kOveruseMs = 10;
constexpr double kDecrease = 0.85;
constexpr double kIncreasePerSecond = 1.08;

double slopeOf(const std::vector<std::pair<double, double>>& pts) {
  double mx = 0, my = 0;
  for (auto [x, y] : pts) mx += x, my += y;
  mx /= pts.size(), my /= pts.size();
  double num = 0, den = 0;
  for (auto [x, y] : pts) num += (x - mx) * (y - my), den += (x - mx) * (x - mx);
  return den == 0 ? 0 : num / den;
}

// b - a in nanoseconds. The arrival times come from the client's clock and may be anything;
// taken apart in double they never overflow.
double gap(int64_t a, int64_t b) { return double(b) - double(a); }

}  // namespace

sendEstimator::sendEstimator(int64_t start, int64_t min, int64_t max)
    : min_(min), max_(max), lossRate_(double(start)), delayRate_(double(start)) {}

int64_t sendEstimator::TargetBitrate() {
  base::MutexLock lk(mu_);
  return std::clamp(int64_t(std::min(lossRate_, delayRate_)), min_, max_);
}

void sendEstimator::OnFeedback(const std::vector<twccPacket>& pkts, int64_t nowNs) {
  if (pkts.empty()) return;
  base::MutexLock lk(mu_);
  if (lastRateNs_ == 0) lastRateNs_ = nowNs;

  // Loss: above 10 % the rate falls with it, below 2 % it may climb again.
  size_t lost = std::count_if(pkts.begin(), pkts.end(), [](const twccPacket& p) { return !p.arrivedNs; });
  double loss = double(lost) / double(pkts.size());
  if (loss > 0.10) {
    lossRate_ *= 1 - 0.5 * loss;
  } else if (loss < 0.02 && gap(lastLossIncreaseNs_, nowNs) >= 200.0 * kMs) {
    lossRate_ *= 1.05;
    lastLossIncreaseNs_ = nowNs;
  }
  lossRate_ = std::clamp(lossRate_, double(min_), double(max_));

  // What actually got through, over the span the report covers.
  int64_t first = INT64_MAX, last = INT64_MIN;
  double bits = 0;
  for (const auto& p : pkts) {
    if (!p.arrivedNs) continue;
    first = std::min(first, *p.arrivedNs), last = std::max(last, *p.arrivedNs);
    bits += 8.0 * p.size;
  }
  if (gap(first, last) >= 20.0 * kMs) {
    double sample = bits * 1e9 / gap(first, last);
    acked_ = acked_ ? 0.8 * *acked_ + 0.2 * sample : sample;
  }

  state_ = usage::normal;
  delayUpdateLocked(pkts);
  rateUpdateLocked(state_, nowNs);
}

void sendEstimator::delayUpdateLocked(const std::vector<twccPacket>& pkts) {
  usage worst = usage::normal;
  for (const auto& p : pkts) {
    if (!p.arrivedNs) continue;
    int64_t at = *p.arrivedNs;
    if (cur_ && gap(cur_->firstSent, p.sentNs) <= double(kGroupSpan) && p.sentNs >= cur_->firstSent) {
      cur_->lastSent = std::max(cur_->lastSent, p.sentNs);
      cur_->lastArrived = std::max(cur_->lastArrived, at);
      continue;
    }
    if (cur_ && prev_) {
      // How much longer the group took to arrive than to leave: a growing queue on the path.
      double departure = gap(prev_->lastSent, cur_->lastSent) / kMs;
      double arrival = gap(prev_->lastArrived, cur_->lastArrived) / kMs;
      double arrivalMs = double(cur_->lastArrived) / kMs;
      if (!firstArrivalMs_) firstArrivalMs_ = arrivalMs;
      accDelay_ += arrival - departure;
      smoothDelay_ = kSmoothing * smoothDelay_ + (1 - kSmoothing) * accDelay_;
      window_.emplace_back(arrivalMs - *firstArrivalMs_, smoothDelay_);
      if (window_.size() > kWindow) window_.erase(window_.begin());
      ++deltas_;
      if (window_.size() == kWindow) {
        double trend = slopeOf(window_) * std::min(deltas_, 60) * kTrendGain;
        usage u = detectLocked(trend, std::max(arrival, 0.0));
        if (u == usage::over || (u == usage::under && worst == usage::normal)) worst = u;
      }
    }
    if (cur_) prev_ = cur_;
    cur_ = group{p.sentNs, p.sentNs, at};
  }
  state_ = worst;
}

sendEstimator::usage sendEstimator::detectLocked(double trend, double dtMs) {
  usage u = usage::normal;
  if (trend > threshold_) {
    overMs_ += dtMs;
    ++overCount_;
    if (overMs_ > kOveruseMs && overCount_ > 1 && trend >= prevTrend_) {
      u = usage::over;
      overMs_ = 0, overCount_ = 0;
    }
  } else {
    overMs_ = 0, overCount_ = 0;
    if (trend < -threshold_) u = usage::under;
  }
  prevTrend_ = trend;
  // The threshold follows the trend, slowly upwards and faster back down, so that a path
  // with steady jitter is not taken for a filling queue.
  double a = std::fabs(trend);
  if (a - threshold_ <= 15) {
    double k = a < threshold_ ? 0.039 : 0.0087;
    threshold_ = std::clamp(threshold_ + k * (a - threshold_) * std::min(dtMs, 100.0), 6.0, 600.0);
  }
  return u;
}

void sendEstimator::rateUpdateLocked(usage u, int64_t nowNs) {
  double elapsed = std::min(gap(lastRateNs_, nowNs) / 1e9, 1.0);
  if (u == usage::over) {
    delayRate_ = acked_ ? std::min(delayRate_, kDecrease * *acked_) : delayRate_ * kDecrease;
  } else if (u == usage::normal && elapsed > 0) {
    delayRate_ *= std::pow(kIncreasePerSecond, elapsed);
  }
  delayRate_ = std::clamp(delayRate_, double(min_), double(max_));
  lastRateNs_ = nowNs;
}

}  // namespace zvt::rtc
