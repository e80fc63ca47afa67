#include "server/keepawake/controller.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zvt::keepawake {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

class FakeInhibitor : public Inhibitor {
 public:
  base::Status Hold(Demand d) override {
    holds.push_back(d);
    if (!fail.empty()) return base::Failf("{}", fail);
    level = d;
    return base::Ok();
  }
  void Release() override {
    ++releases;
    level = Demand::None;
  }
  bool Supported() const override { return true; }

  std::vector<Demand> holds;
  int releases = 0;
  Demand level = Demand::None;
  std::string fail;
};

class ControllerTest : public ::testing::Test {
 protected:
  Controller make(bool enabled = true) {
    Options o;
    o.now = [this] { return now_; };
    o.logf = [this](const std::string& l) { logs_.push_back(l); };
    return Controller(inh_, enabled, o);
  }
  std::shared_ptr<FakeInhibitor> inh_ = std::make_shared<FakeInhibitor>();
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::time_point(1'800'000'000s);
  std::vector<std::string> logs_;
};

TEST_F(ControllerTest, LevelsLingerSixtySecondsThenFallOrRelease) {
  auto c = make();
  c.Update(Demand::Always);  // a turn runs
  EXPECT_EQ(c.Held(), Demand::Always);
  EXPECT_EQ(String(c.Held()), "always");
  now_ += 5s;
  c.Update(Demand::AC);  // the turn ended, background tasks remain
  EXPECT_EQ(c.Held(), Demand::Always);
  now_ += 54s;
  c.Update(Demand::AC);
  EXPECT_EQ(c.Held(), Demand::Always);  // 59 s since the turn
  now_ += 1s;
  c.Update(Demand::AC);
  EXPECT_EQ(c.Held(), Demand::AC);
  now_ += 30s;
  c.Update(Demand::None);
  EXPECT_EQ(c.Held(), Demand::AC);
  now_ += 30s;
  c.Update(Demand::None);
  EXPECT_EQ(c.Held(), Demand::None);
  EXPECT_EQ(String(c.Held()), "");
  // Held again at every tick, also when unchanged, so a dead holder comes back.
  EXPECT_THAT(inh_->holds, ElementsAre(Demand::Always, Demand::Always, Demand::Always, Demand::AC, Demand::AC));
  EXPECT_THAT(logs_, ElementsAre("keep-awake: 有任务在跑,电脑暂不睡眠(有窗口在回复)",
                                 "keep-awake: 有任务在跑,电脑暂不睡眠(只剩后台任务:仅在接电源时)",
                                 "keep-awake: 恢复正常睡眠(没有任务在跑了)"));
}

TEST_F(ControllerTest, SwitchOffReleasesAtOnceAndCloseEndsEverything) {
  auto c = make();
  c.Update(Demand::Always);
  c.SetEnabled(false);
  EXPECT_EQ(c.Held(), Demand::None);
  EXPECT_EQ(inh_->level, Demand::None);
  c.Update(Demand::Always);
  EXPECT_EQ(inh_->holds.size(), 1u);  // switched off: nothing is held whatever the demand
  c.SetEnabled(true);
  c.Update(Demand::Always);
  EXPECT_EQ(c.Held(), Demand::Always);
  c.Close();
  c.Update(Demand::Always);
  EXPECT_EQ(c.Held(), Demand::None);
  EXPECT_EQ(inh_->holds.size(), 2u);
  EXPECT_THAT(logs_, ElementsAre("keep-awake: 有任务在跑,电脑暂不睡眠(有窗口在回复)", "keep-awake: 恢复正常睡眠(开关已关闭)",
                                 "keep-awake: 有任务在跑,电脑暂不睡眠(有窗口在回复)", "keep-awake: 恢复正常睡眠(服务退出)"));

  // Starting switched off holds nothing; without an inhibitor nothing happens at all.
  auto off = make(false);
  off.Update(Demand::Always);
  EXPECT_EQ(off.Held(), Demand::None);
  Controller none(nullptr, true);
  none.Update(Demand::Always);
  EXPECT_EQ(none.Held(), Demand::None);
}

TEST_F(ControllerTest, HoldErrorsAreLoggedOncePerTextAndRetried) {
  auto c = make();
  inh_->fail = "no logind";
  for (int i = 0; i < 3; ++i) {
    c.Update(Demand::Always);
    now_ += 5s;
  }
  EXPECT_EQ(c.Held(), Demand::None);
  inh_->fail = "bus gone";
  c.Update(Demand::AC);
  inh_->fail.clear();
  c.Update(Demand::AC);
  EXPECT_EQ(c.Held(), Demand::Always);  // level 2 is still fresh
  inh_->fail = "no logind";
  c.Update(Demand::AC);
  EXPECT_EQ(inh_->holds.size(), 6u);
  EXPECT_THAT(logs_, ElementsAre("keep-awake: 申请不睡眠失败(always 档),5 秒后重试:no logind",
                                 "keep-awake: 申请不睡眠失败(always 档),5 秒后重试:bus gone",
                                 "keep-awake: 有任务在跑,电脑暂不睡眠(有窗口在回复)",
                                 "keep-awake: 申请不睡眠失败(always 档),5 秒后重试:no logind"));
}

}  // namespace
}  // namespace zvt::keepawake
