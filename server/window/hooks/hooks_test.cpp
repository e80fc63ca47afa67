#include "server/window/hooks/hooks.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/file.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/core/testutil.hpp"

namespace zvt::window {
namespace {

using protocol::HookRule;
using protocol::Outbound;

HookRule rule(std::string name, std::string event, std::string command, bool enabled = true,
              std::string matcher = "") {
  return HookRule{std::move(name), std::move(event), std::move(matcher), std::move(command), enabled};
}

class Hooks : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  std::unique_ptr<Manager> m;
  std::mutex mu;
  std::vector<Outbound> lists;
  Subscription sub;

  void SetUp() override {
    m = NewManager(nullptr, "", dir.path(), dir.file("windows.json"), base::Context::Background(), ManagerOptions{});
    sub = m->Subscribe([this](const Outbound& f) {
      std::lock_guard l(mu);
      if (f.type == "hookList") lists.push_back(f);
    });
  }
  void TearDown() override { sub.unsubscribe(); }
  size_t broadcasts() {
    std::lock_guard l(mu);
    return lists.size();
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& r : hookSnapshot(*m)) out.push_back(r.name);
    return out;
  }
};

TEST_F(Hooks, AddNormalisesAndReplacesInPlace) {
  AddHook(*m, rule("lint", "posttooluse", "make lint"));
  AddHook(*m, rule("log", "PostToolUse", "echo done", true, "Bash"));
  AddHook(*m, rule("fmt", "", "fmt"));
  auto got = hookSnapshot(*m);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].event, "PreToolUse") << "only the exact spelling is PostToolUse";
  EXPECT_EQ(got[0].matcher, "*");
  EXPECT_EQ(got[1].event, "PostToolUse");
  EXPECT_EQ(got[1].matcher, "Bash");

  HookRule again = rule("lint", "PostToolUse", "make lint2", false);
  AddHook(*m, again);
  EXPECT_EQ(names(), (std::vector<std::string>{"lint", "log", "fmt"}));
  EXPECT_EQ(hookSnapshot(*m)[0].command, "make lint2");
  EXPECT_FALSE(hookSnapshot(*m)[0].enabled);
  EXPECT_EQ(broadcasts(), 4u);

  // Dropped without a word.
  AddHook(*m, std::nullopt);
  AddHook(*m, rule("", "PreToolUse", "x"));
  AddHook(*m, rule("nocmd", "PreToolUse", ""));
  EXPECT_EQ(broadcasts(), 4u);
  EXPECT_EQ(names().size(), 3u);
}

TEST_F(Hooks, RemoveAndToggleAlwaysSaveAndSend) {
  AddHook(*m, rule("a", "PreToolUse", "one"));
  AddHook(*m, rule("b", "PreToolUse", "two"));
  ToggleHook(*m, "b", false);
  ToggleHook(*m, "nosuch", true);
  RemoveHook(*m, "nosuch");
  EXPECT_EQ(broadcasts(), 5u);
  {
    std::lock_guard l(mu);
    EXPECT_EQ(lists.back().hooks.size(), 2u);
    EXPECT_TRUE(lists.back().reqId.empty());
  }

  // The disabled rule is kept and saved, and a restart reads it back as it was.
  auto saved = base::read_file(dir.file("config.json")).value_or("");
  EXPECT_NE(saved.find("\"two\""), std::string::npos) << saved;
  sub.unsubscribe();
  sub = {};
  m.reset();
  m = NewManager(nullptr, "", dir.path(), dir.file("windows.json"), base::Context::Background(), ManagerOptions{});
  sub = m->Subscribe([](const Outbound&) {});
  auto back = hookSnapshot(*m);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_TRUE(back[0].enabled);
  EXPECT_FALSE(back[1].enabled);

  RemoveHook(*m, "a");
  RemoveHook(*m, "b");
  std::vector<Outbound> got;
  ListHooks(*m, [&](const Outbound& f) { got.push_back(f); }, "r1");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].reqId, "r1");
  auto json = protocol::encode_frame(got[0]);
  EXPECT_EQ(json.find("\"hooks\""), std::string::npos) << json;
}

}  // namespace
}  // namespace zvt::window
