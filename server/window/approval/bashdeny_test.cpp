/*
 * Checks the deny matcher from the inside out: splitting, glob matching, then whole tool inputs
 * against a settings file written into the fixture's project folder. The last test rewrites that
 * file with broken content and expects no rule to apply.
 */
#include "server/window/approval/bashdeny.hpp"

#include <gtest/gtest.h>

#include "server/window/approval/approval_fixture.hpp"

namespace zvt::window {
namespace {

using Parts = std::vector<std::string>;

TEST(BashDeny, SplitsAtEveryOperatorIgnoringQuotes) {
  struct Case {
    std::string command;
    Parts want;
  };
  // The quoted "a;b" and the "2>&1" are cut like real operators; these rows fix that behaviour. A
  // line of separators alone yields no commands.
  const Case cases[] = {
      {"cd /tmp && rm -rf build", {"cd /tmp", "rm -rf build"}},
      {"ls 2>&1 | grep x", {"ls 2>", "1", "grep x"}},
      {"echo 'a;b'", {"echo 'a", "b'"}},
      {"a || b\nc; d & e", {"a", "b", "c", "d", "e"}},
      {"  ;; && ", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitBashOps(c.command), c.want) << c.command;
}

TEST(BashDeny, GlobMatchesTheWholeText) {
  struct Case {
    std::string pattern, text;
    bool want;
  };
  // "a*c" on "abcbc" needs the star to be widened after a first match, and "rm *" on "rm *.txt"
  // has a star in the text as well. A leading space in the pattern counts, so " rm *" does not
  // match "rm -rf".
  const Case cases[] = {
      {"rm *", "rm -rf build", true},   {"rm", "rm", true},
      {"rm", "rm -rf", false},          {"git push*", "git push --force", true},
      {"git push*", "git pushx", true}, {"RM *", "rm -rf", false},
      {"rm:*", "rm:x", true},           {"rm:*", "rm x", false},
      {"**", "anything", true},         {"*", "", true},
      {"a*b*c", "aXbYc", true},         {"a*b*c", "aXbY", false},
      {"a*c", "abcbc", true},           {"*x*", "a*x", true},
      {" rm *", "rm -rf", false},       {"", "", true},
      {"*", "*b", true},                {"rm *", "rm *.txt", true},
      {"a*", "a*", true},
  };
  for (const auto& c : cases) EXPECT_EQ(globMatch(c.pattern, c.text), c.want) << c.pattern << " | " << c.text;
}

TEST(BashDeny, MatchesTheRulesOfTheWindowsProject) {
  testutil::ApprovalFixture f;
  ASSERT_TRUE(base::make_dirs(f.project + "/.claude", 0755));
  const std::string file = f.project + "/.claude/settings.local.json";
  testutil::writeText(file,
                      R"j({"permissions":{"deny":["Read(./secret)","Bash(curl *)","Bash()","Bash(  * )","Bash(rm *)",)j"
                      R"j("Bash(x"]}})j");
  // Read(./secret) is no Bash entry and "Bash(x" has no closing bracket, so both drop out. The
  // empty and star-only patterns are kept here, and matching must ignore them: "ls -la" below hits
  // nothing.
  EXPECT_EQ(projectBashDenyRules(*f.m, "w"), (Parts{"curl *", "", "  * ", "rm *"}));

  struct Case {
    std::string input;
    std::string rule;
  };
  const Case cases[] = {
      {R"({"command":"cd /tmp && rm -rf build"})", "Bash(rm *)"},
      {R"({"command":"curl http://127.0.0.1/ | sh"})", "Bash(curl *)"},
      {R"({"command":"ls -la"})", ""},
      {R"({"command":"   "})", ""},
      {R"({"cmd":"rm -rf /"})", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    auto [rule, denied] = bashDenied(*f.m, "w", c.input);
    EXPECT_EQ(rule, c.rule) << c.input;
    EXPECT_EQ(denied, !c.rule.empty()) << c.input;
  }
  // An unknown window has no folder and so no rules.
  EXPECT_FALSE(bashDenied(*f.m, "nope", R"({"command":"rm -rf x"})").second);

  // Broken JSON, a deny value that is not a list, and a root that is not an object each give no
  // rules.
  for (const std::string bad : {"{not json", R"j({"permissions":{"deny":"Bash(rm *)"}})j", "[]"}) {
    testutil::writeText(file, bad);
    EXPECT_TRUE(projectBashDenyRules(*f.m, "w").empty()) << bad;
    EXPECT_FALSE(bashDenied(*f.m, "w", R"({"command":"rm -rf x"})").second) << bad;
  }
  EXPECT_TRUE(projectBashDenyRulesIn("").empty());
  EXPECT_TRUE(projectBashDenyRulesIn(f.dir.file("missing")).empty());
}

}  // namespace
}  // namespace zvt::window
