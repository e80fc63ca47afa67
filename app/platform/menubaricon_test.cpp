#include "app/platform/menubaricon.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/core/menupanel.hpp"

namespace orvane::platform {
namespace {

int alphaAt(const std::vector<uint8_t>& px, int size, int x, int y) { return px[(static_cast<size_t>(y) * size + x) * 4]; }

int maxAlpha(const std::vector<uint8_t>& px) {
  int m = 0;
  for (size_t i = 0; i < px.size(); i += 4) m = std::max<int>(m, px[i]);
  return m;
}

// The icon per phase at both sizes: the flags, the 40 % alpha when dimmed, the filled or
// outlined centre, and white colour everywhere.
TEST(MenuBarIcon, PixelsFollowThePhase) {
  struct Case {
    Phase::Kind phase;
    int max;
    int centre;
  } cases[] = {
      {Phase::running, 255, 255}, {Phase::external, 255, 255}, {Phase::stopped, 102, 0},
      {Phase::failed, 102, 0},    {Phase::missingBinary, 102, 0}, {Phase::starting, 255, 0},
      {Phase::idle, 255, 0},      {Phase::stopping, 255, 0},
  };
  for (const auto& c : cases) {
    const MenuBarLabel l = MenuBarLabel::of(Phase::of(c.phase));
    for (int size : {18, 36}) {
      SCOPED_TRACE(Phase::of(c.phase).text() + " at " + std::to_string(size));
      auto px = menuBarIconPixels(l.running, l.dimmed, size);
      ASSERT_EQ(px.size(), static_cast<size_t>(size * size * 4));
      EXPECT_EQ(maxAlpha(px), c.max);
      EXPECT_EQ(alphaAt(px, size, size / 2, size / 2), c.centre);
      // The hole between the cross and the centre diamond is clear.
      EXPECT_LT(alphaAt(px, size, size / 2, size * 4 / 18), 8);
      // The cross's top-left end (4.5, 16 with y up) is drawn.
      EXPECT_EQ(alphaAt(px, size, size * 5 / 18, size * 2 / 18), c.max);
      for (size_t i = 0; i < px.size(); i += 4) ASSERT_EQ(px[i + 1] & px[i + 2] & px[i + 3], 255);
    }
  }
}

}  // namespace
}  // namespace orvane::platform
