#include "base/hold.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zvt::base {
namespace {

struct Noted : Held {
  Noted(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
  void release() override { log.push_back(name + (SendHold::active() ? " inside" : "")); }
  std::vector<std::string>& log;
  std::string name;
};

// What is held goes when the outermost hold ends, in the order it was held, outside any hold;
// another thread has holds of its own.
TEST(SendHold, TheOutermostEndReleasesInOrder) {
  std::vector<std::string> log;
  EXPECT_FALSE(SendHold::active());
  {
    SendHold outer;
    SendHold::defer(std::make_shared<Noted>(log, "a"));
    {
      SendHold inner;
      SendHold::defer(std::make_shared<Noted>(log, "b"));
    }
    EXPECT_TRUE(log.empty()) << "an inner hold released";
    std::thread([] { EXPECT_FALSE(SendHold::active()); }).join();
    SendHold::defer(std::make_shared<Noted>(log, "c"));
  }
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(SendHold::active());
  {
    SendHold again;
    SendHold::defer(std::make_shared<Noted>(log, "d"));
  }
  EXPECT_EQ(log.back(), "d");
  EXPECT_EQ(log.size(), 4u);
}

}  // namespace
}  // namespace zvt::base
