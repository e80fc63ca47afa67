// A browse root with a home folder inside it, a private temporary folder and git settings
// of the test's own, for the skill tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/lifecycle/create.hpp"

namespace zvt::window {

// Gives a skill test its own world: HOME lies in the temporary browse root, TMPDIR is a second
// temporary folder, and git ignores the user's and the system's settings. Members are built in
// declaration order, so the variables are set before the manager is made. Replies pile up in got,
// which tests read through last() or clear between requests.
struct SkillsFixture {
  testutil::TempDir root, tmp;
  testutil::ScopedEnv home{"HOME", root.file("home")}, tmpdir{"TMPDIR", tmp.path()};
  testutil::ScopedEnv a{"GIT_AUTHOR_NAME", "t"}, b{"GIT_AUTHOR_EMAIL", "t@example.invalid"};
  testutil::ScopedEnv c{"GIT_COMMITTER_NAME", "t"}, d{"GIT_COMMITTER_EMAIL", "t@example.invalid"};
  testutil::ScopedEnv e{"GIT_CONFIG_GLOBAL", "/dev/null"}, f{"GIT_CONFIG_NOSYSTEM", "1"};
  std::unique_ptr<Manager> m =
      NewManager(nullptr, "", std::filesystem::canonical(root.path()).string(), "", base::Context::Background());
  std::vector<protocol::Outbound> got;
  // Holds this, so the fixture must stay where it was built while requests can still reply.
  ReplyFn reply = [this](const protocol::Outbound& fr) { got.push_back(fr); };

  std::string dir(const std::string& name) {
    std::string p = root.file(name);
    EXPECT_TRUE(base::make_dirs(p, 0755));
    return p;
  }
  std::string userBase() { return root.file("home/.claude/skills"); }
  void skill(const std::string& folder, const std::string& text) {
    EXPECT_TRUE(base::make_dirs(folder, 0755));
    testutil::writeText(folder + "/SKILL.md", text);
  }
  void window(const std::string& d, const std::string& id = "w") {
    CreateDeps deps{[](const std::string& p) -> base::Result<std::string> { return p; },
                    [](const std::string&) { return std::vector<protocol::ModelChoice>{}; }, nullptr, nullptr};
    EXPECT_TRUE(newWindowWith(*m, deps, reply, {id, d, "", "", "", false}));
  }
  // With nothing received the test fails, yet a blank frame comes back so the caller's next check
  // has something to read.
  protocol::Outbound last() {
    EXPECT_FALSE(got.empty());
    return got.empty() ? protocol::Outbound{} : got.back();
  }
};

}  // namespace zvt::window
