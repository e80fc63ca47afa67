// The terminal's input queue and the texts of a shell's end, without a server.
#include <gtest/gtest.h>
#include <poll.h>

#include "server/remotes/term.hpp"

namespace zvt::remotes {
namespace {

// The limit counts operations, so a window size is dropped from a full queue just as typed text
// is. The polls use a timeout of 0 and only look.
TEST(TermOps, HoldsFiveHundredTwelveInOrderAndDropsTheRest) {
  TermOps q;
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(q.push(TermOp{std::to_string(i), 0, 0})) << i;
  EXPECT_FALSE(q.push(TermOp{std::string("late"), 0, 0}));
  EXPECT_FALSE(q.push(TermOp{std::nullopt, 80, 24}));
  pollfd p{q.waitFd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1) << "a waiting operation wakes the terminal's thread";
  auto got = q.take();
  ASSERT_EQ(got.size(), 512u);
  for (int i = 0; i < 512; ++i) EXPECT_EQ(got[i].data.value_or(""), std::to_string(i));
  // take() empties the queue but not the pipe, which still holds the bytes written by the pushes.
  // Without this drain the next poll would report it readable.
  q.drain();
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  EXPECT_TRUE(q.push(TermOp{std::nullopt, 100, 30})) << "room again once taken";
  EXPECT_EQ(q.take().front().cols, 100);
}

TEST(TermExit, StatusTexts) {
  struct {
    int status;
    std::optional<std::string> text;
  } cases[] = {{0, std::nullopt}, {3, "退出状态 3"}, {255, "退出状态 255"}, {-1, "连接断开了"}};
  for (const auto& c : cases) {
    auto e = exitErr(c.status);
    EXPECT_EQ(e.has_value(), c.text.has_value()) << c.status;
    if (e && c.text) {
      EXPECT_EQ(Localize("", *e), *c.text) << c.status;
    }
  }
  // The language is chosen when the error is shown, not when it is made.
  EXPECT_EQ(Localize("en", *exitErr(3)), "Exit status 3");
}

}  // namespace
}  // namespace zvt::remotes
