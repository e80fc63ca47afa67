/*
 * Checks the RTCP parser, the bandwidth loop and the packet queue against the fake backend. Small
 * builders put together RTCP packets byte by byte, which a table of cases then joins into
 * compounds and compares with the losses and key-frame requests recorded. The loop and the queue
 * are tested with counts that follow from their rules.
 */
#include "server/rtc/feedback.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "server/rtc/fake_desktop.hpp"

namespace zvt::rtc {
namespace {

using namespace std::chrono_literals;

std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
// One RTCP packet: header with `count`, `type` and a body padded to whole words.
std::string rtcp(uint8_t count, uint8_t type, std::string body) {
  while (body.size() % 4) body.push_back('\0');
  // The length excludes the header word, so the body's word count is the value itself. 0x80 sets
  // protocol version 2 in the top two bits.
  size_t words = body.size() / 4;
  return std::string{char(0x80 | count), char(type), char(words >> 8), char(words)} + body;
}
// A block is 4 bytes of source id, 1 of loss and 19 that the parser skips, 24 in all.
std::string block(uint8_t fractionLost) { return be32(0x1234) + std::string(1, char(fractionLost)) + std::string(19, '\0'); }
std::string rr(std::initializer_list<uint8_t> fractions) {
  std::string body = be32(7);
  for (auto f : fractions) body += block(f);
  return rtcp(uint8_t(fractions.size()), 201, body);
}
std::string sr(std::initializer_list<uint8_t> fractions) {
  // The 20 zero bytes stand where a sender report has its sender information, so the blocks start
  // at byte 24 of the body.
  std::string body = be32(7) + std::string(20, '\0');
  for (auto f : fractions) body += block(f);
  return rtcp(uint8_t(fractions.size()), 200, body);
}
std::string psfb(uint8_t fmt) { return rtcp(fmt, 206, be32(7) + be32(9) + (fmt == 4 ? be32(9) + be32(0) : "")); }

TEST(RTCP, ReportsAndRequestsReachTheBackend) {
  struct Case {
    std::string name, packet;
    std::vector<double> losses;
    int keyframes;
  };
  const std::vector<Case> cases = {
      {"three report blocks, three losses", rr({0, 64, 255}), {0, 0.25, 255 / 256.0}, 0},
      {"a sender report's blocks count too", sr({128}), {0.5}, 0},
      {"a burst of PLIs, one request each", psfb(1) + psfb(1) + psfb(1), {}, 3},
      {"a FIR is a request", psfb(4), {}, 1},
      {"a compound packet", sr({}) + rr({32}) + psfb(1), {0.125}, 1},
      {"other feedback is ignored", psfb(15) + rtcp(15, 205, be32(7) + be32(9)) + rtcp(0, 202, ""), {}, 0},
      {"a count past the body reads what is there", rtcp(3, 201, be32(7) + block(64)), {0.25}, 0},
      {"a cut-short packet stops the reading", rr({64}) + rr({32}).substr(0, 10), {0.25}, 0},
      {"not RTCP at all", std::string(40, '\x11'), {}, 0},
  };
  for (const auto& c : cases) {
    // A new fake for each case, so nothing carries over.
    test::FakeDesktop d;
    applyRTCP(c.packet, d);
    EXPECT_EQ(d.losses, c.losses) << c.name;
    EXPECT_EQ(d.keyframes, c.keyframes) << c.name;
  }
}

TEST(Bandwidth, OnlyAPositiveTargetIsPassedAndTheWatcherStops) {
  auto desk = std::make_shared<test::FakeDesktop>();
  auto stop = std::make_shared<stopSignal>();
  std::atomic<int> asked{0};
  // No estimator yet, then a target of 0, then a real one.
  auto target = [&]() -> std::optional<int64_t> {
    // Calls 0 and 1 give nothing, 2 and 3 give zero, and those from 4 on give the real target.
    int n = asked++;
    if (n < 2) return std::nullopt;
    if (n < 4) return 0;
    return 5'000'000;
  };
  std::thread w([&] { watchBandwidth(stop, target, desk, 5ms); });
  while (asked < 8) std::this_thread::sleep_for(1ms);
  stop->raise();
  w.join();
  int n = asked;
  std::lock_guard lk(desk->mu);
  // The watcher has been joined, so the count is final: of n questions the first four passed
  // nothing on.
  EXPECT_EQ(desk->bandwidths.size(), size_t(n - 4));
  for (auto b : desk->bandwidths) EXPECT_EQ(b, 5'000'000);
}

TEST(Bandwidth, TheQueueNeverBlocksTheStack) {
  rtcpQueue q;
  for (int i = 0; i < 300; ++i) q.push(std::to_string(i));
  // The oldest gave way.
  auto first = q.pop();
  ASSERT_TRUE(first);
  // The queue keeps 256 packets, so of 300 pushed the first 44, numbers 0 to 43, are gone.
  EXPECT_EQ(*first, "44");
  q.close();
  // Closing drops the 255 packets still waiting, so pop is empty at once, and a later push is
  // ignored.
  EXPECT_FALSE(q.pop());
  q.push("late");
  EXPECT_FALSE(q.pop());
}

}  // namespace
}  // namespace zvt::rtc
