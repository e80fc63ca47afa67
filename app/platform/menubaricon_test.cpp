#include "app/platform/menubaricon.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "app/core/menupanel.hpp"

namespace orvane::platform {
namespace {

int alphaAt(const std::vector<uint8_t>& px, int size, int x, int y) { return px[(static_cast<size_t>(y) * size + x) * 4]; }

int greyAt(const std::vector<uint8_t>& px, int size, int x, int y) {
  return px[(static_cast<size_t>(y) * size + x) * 4 + 1];
}

int maxAlpha(const std::vector<uint8_t>& px) {
  int m = 0;
  for (size_t i = 0; i < px.size(); i += 4) m = std::max<int>(m, px[i]);
  return m;
}

// The icon per phase at both sizes: the flags, the 40 % alpha when dimmed, the filled or
// outlined centre, white on a dark rim.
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
      // The centre: filled white while running, else open (no white; the rim may shade it).
      if (c.centre > 0) {
        EXPECT_EQ(alphaAt(px, size, size / 2, size / 2), c.centre);
        EXPECT_EQ(greyAt(px, size, size / 2, size / 2), 255);
      } else {
        EXPECT_FALSE(alphaAt(px, size, size / 2, size / 2) > 8 && greyAt(px, size, size / 2, size / 2) > 128);
      }
      // No white in the hole between the cross and the centre diamond.
      EXPECT_FALSE(alphaAt(px, size, size / 2, size * 4 / 18) > 8 && greyAt(px, size, size / 2, size * 4 / 18) > 128);
      // The cross's top-left end (4.5, 16 with y up) is drawn, white.
      EXPECT_EQ(alphaAt(px, size, size * 5 / 18, size * 2 / 18), c.max);
      EXPECT_EQ(greyAt(px, size, size * 5 / 18, size * 2 / 18), 255);
      // Laid on a white panel and on a black one, the icon stands out from both.
      for (int panel : {255, 0}) {
        int most = 0;
        for (size_t i = 0; i < px.size(); i += 4) {
          const double a = px[i] / 255.0;
          most = std::max(most, std::abs(static_cast<int>(std::lround(px[i + 1] * a + panel * (1 - a))) - panel));
        }
        EXPECT_GT(most, l.dimmed ? 40 : 100) << "on a panel of grey " << panel;  // dimmed is faint on purpose
      }
    }
  }
}

}  // namespace
}  // namespace orvane::platform
