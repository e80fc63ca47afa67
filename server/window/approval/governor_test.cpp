/*
 * Tests the governor against real settings files in a temporary folder: rule matching, the seed,
 * the order of the gate's checks and the rewriting done for a stored answer. Expected files are
 * compared as exact text in places, so a change to the indentation or key order of the writer
 * shows up here. The Bash matcher and the in-memory answers are passed in as small functions, so
 * no Manager is needed.
 */
#include "server/window/approval/governor.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.hpp"
#include "server/window/core/testutil.hpp"

namespace zvt::window {
namespace {

using testutil::TempDir;

std::string permFile(const TempDir& d) { return d.file(".claude/settings.local.json"); }

void writePerms(const TempDir& d, const std::string& text) {
  (void)base::make_dirs(d.file(".claude"), 0755);
  testutil::writeText(permFile(d), text);
}

// A stand-in for the turn runner's matcher: a "Bash(word)" rule matches commands holding word.
std::string containsMatcher(const std::vector<std::string>& deny, const std::string& cmd) {
  // Looks for the text between the brackets anywhere in the command: "Bash(rm -rf)" has 12
  // characters, so 6 are taken from position 5, "rm -rf". "Bash()" is left out by the size test,
  // since an empty word would be found in every command.
  for (const auto& r : deny) {
    if (r.starts_with("Bash(") && r.size() > 6 && r != "Bash(*)" &&
        cmd.find(r.substr(5, r.size() - 6)) != std::string::npos)
      return r;
  }
  return "";
}

TEST(Governor, RuleMatching) {
  struct Case {
    const char* rule;
    const char* tool;
    bool want;
  };
  // "Bas" shows that a rule without a star is no prefix, and "read" that case counts. "(*)" and
  // the empty rule must match nothing.
  const Case cases[] = {
      {"Bash", "Bash", true},           {"Bash(*)", "Bash", true},
      {"Bash(ls *)", "Bash", false},    {"Bas", "Bash", false},
      {"mcp__*", "mcp__x__y", true},    {"mcp__*(*)", "mcp__x__y", true},
      {"mcp__x__y", "mcp__x__y", true}, {"mcp__x__y", "mcp__x__z", false},
      {"*", "Anything", true},          {"(*)", "Read", false},
      {"", "Read", false},              {"read", "Read", false},
  };
  for (const auto& c : cases) EXPECT_EQ(permRuleMatches(c.rule, c.tool), c.want) << c.rule << " / " << c.tool;
}

TEST(Governor, SeededProjectAllowsEverythingAndIsNeverReplaced) {
  TempDir d;
  seedProjectPermissions(d.path());
  EXPECT_EQ(testutil::fileMode(permFile(d)), 0644u);
  // neverAsk and alwaysAllowed are null, so an allow below can come only from the seeded file.
  GateInputs in{d.path(), nullptr, containsMatcher, nullptr};
  // Monitor and SomethingNew are not on the built-in list and pass through "OtherTools";
  // mcp__srv__tool passes through the "mcp__*(*)" rule.
  for (const char* tool : {"Read", "Bash", "mcp__srv__tool", "Monitor", "SomethingNew"})
    EXPECT_EQ(governorGate(in, tool, R"j({"command":"ls"})j").decision, "allow") << tool;
  std::string text = base::read_file(permFile(d)).value_or("");
  EXPECT_NE(text.find("\"SlashCommand(*)\",\n      \"mcp__*(*)\",\n      \"OtherTools\"\n"), std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("}\n"));

  // The text is not JSON on purpose: seeding must stop because the file exists, whatever it holds.
  writePerms(d, "mine");
  seedProjectPermissions(d.path());
  EXPECT_EQ(base::read_file(permFile(d)).value_or(""), "mine");
}

// The seed is written without a sync: a folder that lost it is seeded again, byte for byte,
// by the next window made there, and an answer stored after it (a synced write) keeps the
// seed's rules beside its own.
TEST(Governor, ALostSeedIsWrittenAgainTheSameAndAStoredAnswerKeepsIt) {
  TempDir d;
  seedProjectPermissions(d.path());
  const std::string seed = base::read_file(permFile(d)).value_or("");
  ASSERT_FALSE(seed.empty());
  // Stands in for a seed that never reached the disk.
  ASSERT_TRUE(std::filesystem::remove(permFile(d)));
  seedProjectPermissions(d.path());
  EXPECT_EQ(base::read_file(permFile(d)).value_or(""), seed);
  EXPECT_EQ(testutil::fileMode(permFile(d)), 0644u);
  // The seed's "mcp__*(*)" already covers this tool, but only the exact rule counts as stored, so
  // a write does take place.
  persistAllowRule(d.path(), "mcp__only__this");
  const std::string after = base::read_file(permFile(d)).value_or("");
  EXPECT_NE(after.find("\"mcp__only__this\""), std::string::npos) << after;
  EXPECT_NE(after.find("\"OtherTools\""), std::string::npos) << after;
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(d.path() + "/.claude")) ++entries;
  EXPECT_EQ(entries, 1) << "no temporary left beside the file";
}

TEST(Governor, GateDecisions) {
  TempDir d;
  // WebFetch is on both lists to show that deny wins. "OtherTools" is denied, which should touch
  // only tools that are neither built-in nor MCP.
  writePerms(d, R"j({"permissions":{"allow":["Bash(*)","WebFetch(*)","Read"],)j"
                R"j("deny":["Bash(rm -rf)","WebFetch","OtherTools"]}})j");
  struct Case {
    const char* tool;
    const char* input;
    const char* decision;
    const char* warning;
  };
  // Monitor appears twice: with "rm -rf" it stops at the Bash rule, and with "ls" it gets past
  // that but is then denied through "OtherTools", so the warning differs.
  const Case cases[] = {
      {"Bash", R"j({"command":"rm -rf /"})j", "confirm", "⚠️ Matched deny rule Bash(rm -rf) — allow it anyway?"},
      {"Monitor", R"j({"command":"x; rm -rf y"})j", "confirm", "⚠️ Matched deny rule Bash(rm -rf) — allow it anyway?"},
      {"Bash", R"j({"command":"ls"})j", "allow", ""},
      {"WebFetch", "{}", "confirm", "⚠️ This tool is set to deny in Permissions — allow it anyway?"},
      {"Monitor", R"j({"command":"ls"})j", "confirm", "⚠️ This tool is set to deny in Permissions — allow it anyway?"},
      {"Read", "{}", "allow", ""},
      {"Grep", "{}", "ask", ""},            // built-in: OtherTools does not apply
      {"mcp__a__b", "{}", "ask", ""},       // MCP: OtherTools does not apply
      {"Glob", "{}", "allow", ""},          // in the always-allow set
      {"Task", "{}", "allow", ""},          // never needs approval
  };
  GateInputs in{d.path(), [](const std::string& t) { return t == "Task"; }, containsMatcher,
                [](const std::string& t) { return t == "Glob"; }};
  for (const auto& c : cases) {
    auto got = governorGate(in, c.tool, c.input);
    EXPECT_EQ(got.decision, c.decision) << c.tool << " " << c.input;
    EXPECT_EQ(got.warning, c.warning) << c.tool << " " << c.input;
  }

  // With a file that does not decode there are no rules left: Glob still passes through the
  // in-memory set, while Read, allowed by the file a moment ago, is asked about.
  writePerms(d, "{not json");
  EXPECT_EQ(projectToolPermission(d.path(), "Read"), "");
  EXPECT_EQ(governorGate(in, "Glob", "{}").decision, "allow");
  EXPECT_EQ(governorGate(in, "Read", "{}").decision, "ask");
  EXPECT_EQ(projectToolPermission("", "Read"), "");
}

TEST(Governor, PersistAllowRule) {
  TempDir d;
  persistAllowRule(d.path(), "WebFetch");
  // A first answer in a folder without a file creates the file, with an empty deny list beside the
  // new rule.
  EXPECT_EQ(base::read_file(permFile(d)).value_or(""),
            "{\n  \"permissions\": {\n    \"allow\": [\n      \"WebFetch\"\n    ],\n    \"deny\": []\n  }\n}\n");

  // Holds an item that is not a string, no deny list and keys out of order, so the next two calls
  // show both the untouched and the rewritten case.
  writePerms(d, R"j({"zeta":1,"permissions":{"allow":["WebFetch(*)",3]},"alpha":[true,null]})j");
  std::string before = base::read_file(permFile(d)).value_or("");
  persistAllowRule(d.path(), "WebFetch");
  EXPECT_EQ(base::read_file(permFile(d)).value_or(""), before) << "already allowed: untouched";

  // Adding Grep rewrites the file: keys are sorted, the 3 is dropped, a deny list is added, and
  // zeta and alpha keep their values.
  persistAllowRule(d.path(), "Grep");
  EXPECT_EQ(base::read_file(permFile(d)).value_or(""),
            "{\n  \"alpha\": [\n    true,\n    null\n  ],\n  \"permissions\": {\n    \"allow\": [\n"
            "      \"WebFetch(*)\",\n      \"Grep\"\n    ],\n    \"deny\": []\n  },\n  \"zeta\": 1\n}\n");

  writePerms(d, "{broken");
  persistAllowRule(d.path(), "Grep");
  EXPECT_EQ(base::read_file(permFile(d)).value_or(""), "{broken");

  // A tool name that is not UTF-8 is never written: the file would no longer decode and its
  // deny rules would stop applying.
  writePerms(d, R"j({"permissions":{"allow":[],"deny":["WebFetch"]}})j");
  // The literal is split because a hex escape takes as many hex digits as follow; in one piece,
  // the "Fe" of Fetch would become part of it.
  persistAllowRule(d.path(), "Web\xbe" "Fetch");
  EXPECT_EQ(base::read_file(permFile(d)).value_or(""), R"j({"permissions":{"allow":[],"deny":["WebFetch"]}})j");
  EXPECT_EQ(projectToolPermission(d.path(), "WebFetch"), "deny");
}

}  // namespace
}  // namespace zvt::window
