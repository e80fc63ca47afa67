#include "server/transport/io_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <boost/asio/io_context.hpp>
#include <vector>

namespace zvt::transport {
namespace {

int leastLoad() {
  int least = INT32_MAX;
  for (auto* l : ioLoops()) least = std::min(least, connsOn(*l));
  return least;
}

// New connections stay on the loop that accepts them while it carries no more than the
// least loaded loop plus the slack, go to the least loaded otherwise, and give their place
// back when let go of.
TEST(ConnLoop, StaysOnTheAcceptingLoopUntilItIsBusierThanTheOthers) {
  auto loops = ioLoops();
  ASSERT_GE(loops.size(), 2u);
  boost::asio::io_context& accepting = *loops[0];
  std::vector<int> before;
  for (auto* l : loops) before.push_back(connsOn(*l));

  std::vector<ConnLoop> held;
  for (int i = 0; i < 12 * static_cast<int>(loops.size()); ++i) {
    const int own = connsOn(accepting);
    const int least = leastLoad();
    ConnLoop c = connLoop(accepting);
    if (own <= least + kConnSlack) {
      EXPECT_EQ(&c.ioc, &accepting) << "connection " << i;
    } else {
      EXPECT_NE(&c.ioc, &accepting) << "connection " << i;
      EXPECT_EQ(connsOn(c.ioc) - 1, least) << "connection " << i << " went to a loop that was not the least loaded";
    }
    held.push_back(std::move(c));
  }
  // Spread over all loops, none more than the slack above another.
  int most = 0;
  for (auto* l : loops) most = std::max(most, connsOn(*l));
  EXPECT_LE(most - leastLoad(), kConnSlack + 1);
  for (auto* l : loops) EXPECT_GT(connsOn(*l), 0);

  held.clear();
  for (size_t i = 0; i < loops.size(); ++i) EXPECT_EQ(connsOn(*loops[i]), before[i]);
}

// A connection that ends as the next arrives still counts, and the next stays where it was
// accepted: one after another, every connection is served on the accepting loop.
TEST(ConnLoop, OneAfterAnotherAllStayOnTheAcceptingLoop) {
  auto loops = ioLoops();
  boost::asio::io_context& accepting = *loops.back();
  if (connsOn(accepting) > leastLoad()) GTEST_SKIP() << "the loop carries connections of other tests";
  std::optional<ConnLoop> last;
  last.emplace(connLoop(accepting));
  for (int i = 0; i < 50; ++i) {
    ConnLoop next = connLoop(accepting);
    EXPECT_EQ(&next.ioc, &accepting);
    last.emplace(std::move(next));  // the last one is let go of as the next is held
  }
}

}  // namespace
}  // namespace zvt::transport
