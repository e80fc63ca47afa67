/*
 * Turns the client's RTCP and the bandwidth estimate into calls on the desktop backend. Packets
 * are pushed into a bounded queue by the stack and popped by a task, which can pass them to the
 * parser; the parser walks each compound and calls the backend directly. A separate loop polls the
 * target until its stop signal is raised. Queue and signal each guard their state with a mutex and
 * wake waiters through a condition variable.
 */
#include "server/rtc/feedback.hpp"

namespace zvt::rtc {

namespace {

constexpr uint8_t kSR = 200, kRR = 201, kPSFB = 206;
constexpr uint8_t kPLI = 1, kFIR = 4;
constexpr size_t kBlock = 24;
constexpr size_t kQueueMax = 256;

void reportBlocks(std::string_view body, size_t count, Desktop& desk) {
  // The count comes from the packet, so the body's size limits it too: a count of 3 over 24 bytes
  // reads one block.
  for (size_t i = 0; i < count && (i + 1) * kBlock <= body.size(); ++i)
    desk.OnLoss(static_cast<uint8_t>(body[i * kBlock + 4]) / 256.0);
}

}  // namespace

void applyRTCP(std::string_view pkt, Desktop& desk) {
  while (pkt.size() >= 4) {
    auto b0 = static_cast<uint8_t>(pkt[0]);
    auto type = static_cast<uint8_t>(pkt[1]);
    // The length field counts 32-bit words without the header word: 7 gives 7 * 4 + 4 = 32 bytes,
    // a receiver report with one block.
    size_t len = (size_t(static_cast<uint8_t>(pkt[2])) << 8 | static_cast<uint8_t>(pkt[3])) * 4 + 4;
    if (b0 >> 6 != 2 || len > pkt.size()) return;  // not RTCP, or cut short: the rest is unreadable
    std::string_view body = pkt.substr(4, len - 4);
    size_t count = b0 & 0x1f;
    if (type == kSR && body.size() >= 24) reportBlocks(body.substr(24), count, desk);
    else if (type == kRR && body.size() >= 4) reportBlocks(body.substr(4), count, desk);
    else if (type == kPSFB && (count == kPLI || count == kFIR)) desk.ForceKeyframe();
    pkt.remove_prefix(len);
  }
}

void stopSignal::raise() {
  {
    std::lock_guard lk(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

bool stopSignal::raised() {
  std::lock_guard lk(mu_);
  return raised_;
}

bool stopSignal::waitFor(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  // The predicate makes a signal raised before the wait return at once, and ignores spurious
  // wake-ups.
  return cv_.wait_for(lk, d, [this] { return raised_; });
}

void watchBandwidth(const std::shared_ptr<stopSignal>& stop, const std::function<std::optional<int64_t>()>& target,
                    const std::shared_ptr<Desktop>& desk, std::chrono::milliseconds every) {
  while (!stop->waitFor(every)) {
    if (!desk) continue;
    auto t = target();
    if (t && *t > 0) desk->OnBandwidth(*t);
  }
}

void rtcpQueue::push(std::string pkt) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    if (q_.size() >= kQueueMax) q_.pop_front();
    q_.push_back(std::move(pkt));
  }
  cv_.notify_one();
}

std::optional<std::string> rtcpQueue::pop() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return closed_ || !q_.empty(); });
  // Empty here means closed, since the wait ends only on a packet or on close.
  if (q_.empty()) return std::nullopt;
  std::string p = std::move(q_.front());
  q_.pop_front();
  return p;
}

void rtcpQueue::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    q_.clear();
  }
  cv_.notify_all();
}

}  // namespace zvt::rtc
