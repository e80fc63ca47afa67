#include "server/transport/fuse.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zvt::transport {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  hsFuse::Clock::time_point t{std::chrono::hours(1000)};
  std::function<hsFuse::Clock::time_point()> fn() {
    return [this] { return t; };
  }
};

TEST(Fuse, TwentiethFailureStartsACooldownOf30s) {
  FakeClock clk;
  hsFuse f({}, clk.fn());
  EXPECT_FALSE(f.blocked("10.0.0.1:5000"));
  for (int i = 1; i <= 19; ++i) {
    EXPECT_FALSE(f.fail(fmt::format("10.0.0.1:{}", 5000 + i))) << i;  // every port counts for the host
    EXPECT_FALSE(f.blocked("10.0.0.1:1"));
  }
  EXPECT_TRUE(f.fail("10.0.0.1:7000"));
  EXPECT_TRUE(f.blocked("10.0.0.1:7001"));
  EXPECT_FALSE(f.blocked("10.0.0.2:7001"));
  EXPECT_FALSE(f.fail("10.0.0.1:7000"));  // during the cooldown: counted, but no new cooldown

  clk.t += 30s;
  EXPECT_TRUE(f.blocked("10.0.0.1:1"));  // the last instant of the cooldown
  clk.t += 1ms;
  EXPECT_FALSE(f.blocked("10.0.0.1:1"));
  // The next failure after the cooldown is the first of a new run.
  for (int i = 1; i <= 19; ++i) EXPECT_FALSE(f.fail("10.0.0.1:1")) << i;
  EXPECT_TRUE(f.fail("10.0.0.1:1"));
}

TEST(Fuse, SuccessForgetsTheSource) {
  FakeClock clk;
  hsFuse f({}, clk.fn());
  for (int i = 0; i < 19; ++i) f.fail("[::1]:9");
  f.ok("[::1]:10");
  EXPECT_EQ(f.size(), 0u);
  for (int i = 0; i < 19; ++i) EXPECT_FALSE(f.fail("[::1]:9"));
  EXPECT_TRUE(f.fail("::1"));  // a text without a port is the host itself
}

TEST(Fuse, SweepsStaleRecordsAndEvictsTheOldestWhenFull) {
  FakeClock clk;
  hsFuse f({}, clk.fn());
  f.fail("stale:1");
  clk.t += 601s;
  f.fail("fresh:1");  // the sweep inside fail drops the record idle for over 600 s
  EXPECT_EQ(f.size(), 1u);

  hsFuse g({}, clk.fn());
  for (int i = 0; i < 4096; ++i) {
    clk.t += 1ms;
    g.fail(fmt::format("10.{}.{}.1:1", i / 256, i % 256));
  }
  EXPECT_EQ(g.size(), 4096u);
  // Keep the first-failed record fresh through a check; the second becomes the oldest.
  g.blocked("10.0.0.1:1");
  clk.t += 1ms;
  g.fail("192.168.0.1:1");
  EXPECT_EQ(g.size(), 4096u);
  // The evicted source starts over: 19 more failures do not block it.
  for (int i = 0; i < 19; ++i) EXPECT_FALSE(g.fail("10.0.1.1:1"));
  // Had it kept its first failure, this would have been its 20th.
  EXPECT_FALSE(g.blocked("10.0.1.1:1")) << "wrong record evicted";
}

TEST(Fuse, TooManyHandshakesReply) {
  HttpReply r;
  writeTooManyHandshakes(r);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, "too many failed handshakes");
  bool retry = false;
  for (const auto& [k, v] : r.headers) retry |= (k == "Retry-After" && v == "30");
  EXPECT_TRUE(retry);
}

}  // namespace
}  // namespace zvt::transport
