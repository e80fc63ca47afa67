#include "zvt/registry.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/log.hpp"

namespace zvt::cli {
namespace {

namespace fs = std::filesystem;

// An engine that only remembers how it was built.
struct Built : executor::Executor {
  std::string name, bin, dir, token;
  executor::RunResult Run(const base::Context&, const executor::Request&, const executor::OutputFunc&) override {
    return {};
  }
};

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zvt-registry-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", (root_ + "/home").c_str(), 1);
    fs::create_directories(root_ + "/home");
    fs::create_directories(root_ + "/state");
    store_ = root_ + "/state/windows.json";
  }
  void TearDown() override {
    setenv("HOME", old_home_.c_str(), 1);
    fs::remove_all(root_);
  }
  ClaudeBuilder builder() {
    return [this](const std::string& name, const std::string& bin, const std::string& dir, const std::string& token) {
      auto b = std::make_shared<Built>();
      b->name = name, b->bin = bin, b->dir = dir, b->token = token;
      built_[name] = b;
      return b;
    };
  }
  std::string root_, old_home_, store_;
  std::map<std::string, std::shared_ptr<Built>> built_;
};

TEST_F(Registry, AccountsOfEnginesJson) {
  std::ofstream(root_ + "/state/engines.json") << R"([
    {"id": "claude", "kind": "claude", "label": "Me", "accountDir": "", "token": "t0"},
    {"id": "claude-2", "kind": "claude", "label": "Work", "accountDir": "~/.claude-2"},
    {"id": "claude-2", "kind": "claude", "label": "Again", "accountDir": "~/.claude-9"},
    {"id": "claude-3", "kind": "", "label": "", "accountDir": "~/.claude-3", "shareMemory": false},
    {"id": "codex-2", "kind": "codex", "label": "", "accountDir": "~/.codex-2"},
    {"id": "odd-2", "kind": "tractor", "label": "", "accountDir": ""}
  ])";
  executor::Multi m("claude");
  m.Register("claude", builder()("claude", "", "", ""), executor::Capabilities{}, "");
  auto accounts = registerClaudeAccounts(m, store_, builder());
  EXPECT_EQ(accounts.size(), 6u);
  EXPECT_EQ(built_["claude"]->token, "t0");
  ASSERT_TRUE(m.Enabled("claude-2"));
  EXPECT_EQ(built_["claude-2"]->dir, root_ + "/home/.claude-2");
  EXPECT_TRUE(fs::is_symlink(root_ + "/home/.claude-2/projects"));
  EXPECT_FALSE(fs::exists(root_ + "/home/.claude-9"));  // the duplicate was skipped
  ASSERT_TRUE(m.Enabled("claude-3"));
  EXPECT_FALSE(fs::exists(root_ + "/home/.claude-3/projects"));  // shareMemory false
  EXPECT_FALSE(m.Enabled("codex-2"));  // waits for the last pass

  std::map<std::string, KindBuilder> kinds;
  kinds["codex"] = KindBuilder{[](const window::EngineInstance& a) {
                                 auto b = std::make_shared<Built>();
                                 b->name = a.ID;
                                 return b;
                               },
                               executor::Capabilities{}};
  fs::create_directories(root_ + "/home/.codex-2");
  registerOtherAccounts(m, accounts, kinds);
  EXPECT_TRUE(m.Enabled("codex-2"));
  ASSERT_TRUE(fs::is_symlink(root_ + "/home/.codex-2/sessions"));
  EXPECT_EQ(fs::read_symlink(root_ + "/home/.codex-2/sessions").string(), root_ + "/home/.codex/sessions");
  EXPECT_FALSE(m.Enabled("odd-2"));

  std::string labels;
  for (const auto& e : m.EngineList()) labels += e.name + "=" + e.label + ";";
  EXPECT_NE(labels.find("claude=Me;"), std::string::npos) << labels;
  EXPECT_NE(labels.find("claude-2=Work;"), std::string::npos) << labels;
}

TEST_F(Registry, BrokenFileGivesOnlyTheDefaults) {
  std::ofstream(root_ + "/state/engines.json") << "{not json";
  executor::Multi m("claude");
  EXPECT_TRUE(registerClaudeAccounts(m, store_, builder()).empty());
  EXPECT_TRUE(built_.empty());
}

}  // namespace
}  // namespace zvt::cli
