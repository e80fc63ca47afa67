// The client's transport-wide congestion feedback as the send-side bandwidth estimator takes
// it: each 21-byte record is one packet (sent and arrival times, whether it was lost, its
// size) and every eighth starts a new report at the local time the last one gave. The arrival
// times are on the client's clock and can be anything; the target always stays between the
// floor and the ceiling.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "server/rtc/bwe.hpp"

using namespace zvt::rtc;

namespace {

int64_t i64(const uint8_t* p) {
  uint64_t v = 0;
  std::memcpy(&v, p, 8);
  return static_cast<int64_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr int64_t kMin = 300'000, kMax = 8'000'000;
  sendEstimator est(2'500'000, kMin, kMax);
  std::vector<twccPacket> report;
  int64_t now = 0;
  for (size_t at = 0; at + 21 <= size; at += 21) {
    const uint8_t* p = data + at;
    twccPacket pkt;
    pkt.sentNs = i64(p);
    if ((p[16] & 1) == 0) pkt.arrivedNs = i64(p + 8);
    pkt.size = static_cast<uint32_t>(p[17] | p[18] << 8 | p[19] << 16) ;
    report.push_back(pkt);
    if (report.size() == 8 || (p[20] & 1)) {
      now = pkt.arrivedNs.value_or(now);
      est.OnFeedback(report, now);
      report.clear();
      const int64_t target = est.TargetBitrate();
      if (target < kMin || target > kMax) std::abort();
    }
  }
  if (!report.empty()) est.OnFeedback(report, now);
  const int64_t target = est.TargetBitrate();
  if (target < kMin || target > kMax) std::abort();
  return 0;
}
