#include "app/core/settingsfacts.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

namespace sf = SettingsFacts;

TEST(SettingsFacts, KeepAwakeCaptionFollowsTheStatus) {
  const std::string en =
      "While a window is replying, this computer won't sleep from being idle. With only background tasks left, it "
      "stays awake only on AC power. The display still turns off, and closing the lid still sleeps.";
  struct Case {
    std::optional<bool> keepAwake;
    std::string awake;
    std::string tail;
  } cases[] = {
      {true, "always", "\nNow: a window is replying — staying awake."},
      {true, "ac", "\nNow: only background tasks left — staying awake on AC power."},
      {true, "idle", ""},
      {true, "", ""},
      {false, "always", ""},  // off: whatever the server says it is doing
      {false, "ac", ""},
  };
  for (const auto& c : cases) {
    DaemonStatus st;
    st.keepAwake = c.keepAwake;
    st.awake = c.awake;
    EXPECT_EQ(sf::keepAwakeCaption(st, false), en + c.tail) << c.awake;
  }
  EXPECT_EQ(sf::keepAwakeNow("always", true), "\n现在:有窗口在回复,保持唤醒中。");
  EXPECT_EQ(sf::keepAwakeNow("ac", true), "\n现在:只剩后台任务,接着电源时保持唤醒。");
  EXPECT_EQ(sf::keepAwakeNow("Always", false), "");

  EXPECT_FALSE(sf::showsKeepAwake(std::nullopt));
  DaemonStatus without;
  EXPECT_FALSE(sf::showsKeepAwake(without));
  DaemonStatus off;
  off.keepAwake = false;
  EXPECT_TRUE(sf::showsKeepAwake(off));
}

TEST(SettingsFacts, VersionsPathsAndLink) {
  DaemonStatus st;
  st.version = "1.2.3";
  EXPECT_EQ(sf::serverVersion(st, "9.9"), "1.2.3");
  EXPECT_EQ(sf::serverVersion(std::nullopt, "9.9"), "9.9");
  EXPECT_EQ(sf::serverVersion(std::nullopt, std::nullopt), "—");

  struct Case {
    const char *path, *home, *want;
  } paths[] = {
      {"/home/u/.kiln-gate", "/home/u", "~/.kiln-gate"},
      {"/home/u/.kiln-gate", "/home/u/", "~/.kiln-gate"},
      {"/home/u", "/home/u", "~"},
      {"/home/user2/x", "/home/u", "/home/user2/x"},  // a prefix of a name is not the folder
      {"/srv/state", "/home/u", "/srv/state"},
      {"/srv/state", "/", "/srv/state"},
  };
  for (const auto& c : paths) EXPECT_EQ(sf::tildePath(c.path, c.home), c.want) << c.path;

  EXPECT_EQ(sf::makerLink(""), std::nullopt);
  EXPECT_EQ(sf::makerLink("example.org"), (sf::Link{"example.org", "https://example.org/"}));
  for (const char* bad : {"a b", "evil.org/x", "x@y", ".org", "org.", "h:80"}) EXPECT_EQ(sf::makerLink(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace orvane
