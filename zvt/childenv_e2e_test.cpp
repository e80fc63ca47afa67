// The secrets the server is started with stay in the server: its engine and a dev process
// see an environment without them, and /proc/<server>/environ no longer shows them.
#include <gtest/gtest.h>

#include "base/file.hpp"
#include "zvt/e2e_fixture.hpp"

namespace zvt::e2e {
namespace {

TEST(ChildEnvE2E, SecretsDoNotReachChildren) {
  testing::TempHome home;
  const std::string project = home.path() + "/project";
  seedWindow(home, project);
  Server s(home, FAKEENGINE_BIN, {"KG_PIN_SECRET=pin-secret-value", "KG_ROOM_TOKEN=room-token-value"});
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(90s);
  Client c(s, ctx);
  ASSERT_TRUE(c.c);
  ASSERT_TRUE(c.type("windows"));

  // Nor does the server's own environment as others read it: unsetting leaves the block the
  // process was started with, which /proc shows for its whole life.
  auto environ = base::read_file("/proc/" + std::to_string(s.pid()) + "/environ");
  ASSERT_TRUE(environ) << environ.error().message();
  EXPECT_NE(environ->find("PATH="), std::string::npos);
  for (const char* secret : {"KG_PIN_SECRET", "pin-secret-value", "KG_ROOM_TOKEN", "room-token-value"})
    EXPECT_EQ(environ->find(secret), std::string::npos) << secret << " in /proc/<server>/environ";

  // The engine's environment, as the fake engine records it.
  ASSERT_TRUE(c.sendText(command("hello", "c1")));
  ASSERT_TRUE(c.type("turnDone", "w1"));
  auto starts = s.fakeStarts();
  ASSERT_FALSE(starts.empty());
  for (const auto& r : starts) {
    ASSERT_TRUE(r.contains("env"));
    const std::string env = json::serialize(r.at("env"));
    EXPECT_NE(env.find("PATH="), std::string::npos);
    EXPECT_EQ(env.find("KG_PIN_SECRET"), std::string::npos) << env;
    EXPECT_EQ(env.find("KG_ROOM_TOKEN"), std::string::npos) << env;
  }

  // A dev process's.
  ASSERT_TRUE(c.send({{"type", "runProcess"}, {"windowId", "w1"}, {"payload", "env"}}));
  std::string out;
  auto ended = c.until([&](const json::object& o) {
    if (str(o, "type") == "processOutput" && str(o, "windowId") == "w1") out += str(o, "data") + "\n";
    return str(o, "type") == "processState" && str(o, "windowId") == "w1" && !flag(o, "running");
  });
  ASSERT_TRUE(ended);
  EXPECT_TRUE(waitFor([&] { return out.find("PATH=") != std::string::npos; }, 1)) << out;
  EXPECT_EQ(out.find("KG_PIN_SECRET"), std::string::npos) << out;
  EXPECT_EQ(out.find("KG_ROOM_TOKEN"), std::string::npos) << out;
  cancel();
  EXPECT_TRUE(s.stop());
}

}  // namespace
}  // namespace zvt::e2e
