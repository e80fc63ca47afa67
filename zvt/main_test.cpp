#include "zvt/main.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/run/zvt_run.hpp"
#include "zvt/version.hpp"

namespace zvt::cli {
namespace {

TEST(Suggest, NearMisses) {
  struct Case {
    const char* word;
    const char* want;
  } cases[] = {
      {"stat", "start"},  {"uninstal", "uninstall"}, {"statsu", "status"}, {"dwn", "down"},
      {"sotp", ""},       {"strat", "start"},        {"STATUS", "status"}, {"xyzzy", ""},
      {"", ""},           {"updat", "update"},       {"qrr", "qr"},        {"stpo", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Suggest(c.word), c.want) << c.word;
  EXPECT_EQ(EditDistance("kitten", "sitting"), 3u);
}

TEST(ManagesDaemon, Words) {
  EXPECT_TRUE(ManagesDaemon({}));
  EXPECT_TRUE(ManagesDaemon({"-addr", "x"}));
  EXPECT_TRUE(ManagesDaemon({"start"}));
  EXPECT_TRUE(ManagesDaemon({"uninstall"}));
  EXPECT_FALSE(ManagesDaemon({"status"}));
  EXPECT_FALSE(ManagesDaemon({"-version"}));
  EXPECT_FALSE(ManagesDaemon({"--help"}));
  EXPECT_FALSE(ManagesDaemon({"qr"}));
}

TEST(Version, FromStamp) {
  EXPECT_EQ(VersionFrom("v0.0.1-rc93", "abcdef0123", "true", "2026-12-19T02:55:31Z"), "v0.0.1-rc93");
  EXPECT_EQ(VersionFrom("", "", "", ""), "dev");
  EXPECT_EQ(VersionFrom("", "abcdef0123", "true", "2026-12-19T02:55:31Z"), "abcdef0+ 2026-12-19");
  EXPECT_EQ(VersionFrom("", "abcdef0123", "false", ""), "abcdef0");
  EXPECT_EQ(VersionFrom("", "abc", "false", "short"), "");
}

// The binary itself, as a user runs it.
TEST(Binary, HelpAndVersion) {
  testing::TempHome home;
  for (const char* w : {"help", "-h", "-help", "--help"}) {
    auto r = testing::RunZvt(home, {w});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, HelpText(Version()));
  }
  EXPECT_EQ(HelpText("dev").substr(0, 40), "\n  Quorrel · zvt dev — drive Claude C");
  for (const char* w : {"version", "-v", "--version"}) {
    auto r = testing::RunZvt(home, {w});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "zvt " + Version() + "\n");
  }
  // Neither touches the state directory.
  EXPECT_FALSE(std::filesystem::exists(home.state_dir()));
}

TEST(Binary, UnknownCommands) {
  testing::TempHome home;
  const std::string tail =
      "Run  zvt help  to see every command.\n"
      "(If you expected this command to exist, your zvt is out of date — update with:  npm i -g quorrel-cli@latest)\n";
  struct Case {
    std::string word;
    std::string err;
  } cases[] = {
      {"stat", "zvt: unknown command \"stat\".\nDid you mean:  zvt start\n" + tail},
      {"sotp", "zvt: unknown command \"sotp\".\n" + tail},
      {"", "zvt: unknown command \"\".\n" + tail},
      {"STATUS", "zvt: unknown command \"STATUS\".\nDid you mean:  zvt status\n" + tail},
  };
  for (const auto& c : cases) {
    auto r = testing::RunZvt(home, {c.word});
    EXPECT_EQ(r.code, 2) << c.word;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(Binary, FlagErrorsExitTwo) {
  testing::TempHome home;
  auto r = testing::RunZvt(home, {"-version"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("flag provided but not defined: -version"), std::string::npos);
  r = testing::RunZvt(home, {"-instance", "a.b"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("-instance \"a.b\": use letters, digits, - and _ only (it becomes a directory name)"),
            std::string::npos);
}

TEST(Binary, LeadBridgeNeedsItsEnvironment) {
  // The mode comes before every daemon command and its checks, the strict guard included.
  testing::TempHome home;
  auto r = testing::RunZvt(home, {"mcp-lead"}, {"ORVANE_STRICT=1"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "zvt mcp-lead: ORVANE_LEAD_TOKEN and ORVANE_CTL are not set. This is the MCP server Orvane starts for the "
            "lead of a group chat; it is not meant to be run by hand.\n");
  EXPECT_EQ(r.out, "");
  r = testing::RunZvt(home, {"mcp-lead", "extra"}, {"ORVANE_LEAD_TOKEN=a b", "ORVANE_CTL=/x"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "zvt mcp-lead: ORVANE_LEAD_TOKEN is malformed\n");
}

TEST(Binary, StrictGuardOnlyWhenConfined) {
  // Outside a sandbox the UDP probe succeeds, so ORVANE_STRICT alone does not block.
  testing::TempHome home;
  // A rejected flag ends start before it launches anything.
  auto r = testing::RunZvt(home, {"start", "-no-such-flag"}, {"ORVANE_STRICT=1"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.find("strict mode"), std::string::npos);
}

}  // namespace
}  // namespace zvt::cli
