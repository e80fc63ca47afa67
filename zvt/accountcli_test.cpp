// The claude function of shell-init, evaluated by a real POSIX shell with a fake claude,
// and the account commands that report the current account.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.hpp"
#include "base/process.hpp"
#include "testing/run/zvt_run.hpp"
#include "server/executor/strict.hpp"
#include "zvt/accountcli.hpp"

namespace zvt::cli {
namespace {

using testing::RunZvt;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ShellInit : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = home_.path() + "/bin";
    ASSERT_TRUE(base::make_dirs(bin_));
    // The fake claude and the fake strict runner show what they were given.
    const std::string show =
        "for v in CLAUDE_CONFIG_DIR HTTP_PROXY https_proxy ALL_PROXY NO_PROXY NODE_USE_ENV_PROXY ORVANE_RELAY "
        "ORVANE_PICKED ORVANE_STRICT CLAUDE_ENV_FILE ORVANE_AMBIENT GIT_CONFIG_COUNT GIT_CONFIG_KEY_0 "
        "GIT_CONFIG_VALUE_0 GIT_CONFIG_KEY_3; do eval \"echo $v=\\${$v-unset}\"; done\n";
    ASSERT_TRUE(base::write_file_atomic(bin_ + "/claude", "#!/bin/sh\necho \"claude: $*\"\n" + show, 0755));
    ASSERT_TRUE(base::write_file_atomic(bin_ + "/runner", "#!/bin/sh\necho \"runner: $*\"\n" + show, 0755));
  }

  // Writes the route files into `state`, evaluates the script there and calls claude.
  base::ProcessOutput call(const std::string& script, const std::vector<std::string>& env = {},
                           const std::string& call = "claude one 'two words'") {
    const std::string file = home_.path() + "/init.sh";
    EXPECT_TRUE(base::write_file_atomic(file, script));
    base::ProcessSpec s;
    s.argv = {"sh", "-c", ". \"$1\"; " + call + "; echo status=$?", "sh", file};
    base::Environ e = base::Environ::current();
    for (const char* v : {"HTTP_PROXY", "HTTPS_PROXY", "ORVANE_PICKED", "CLAUDE_CONFIG_DIR", "GIT_CONFIG_COUNT", "KG_STATE"})
      e.unset(v);
    e.set("PATH", bin_ + ":" + std::string(std::getenv("PATH")));
    for (const auto& kv : env) e.set(kv.substr(0, kv.find('=')), kv.substr(kv.find('=') + 1));
    s.env = e;
    s.dir = home_.path();
    auto r = base::run_process(base::Context::Background(), s);
    EXPECT_TRUE(r);
    return r ? *r : base::ProcessOutput{};
  }

  std::string stateWith(const std::string& dir_text, const std::string& net_text, const std::string& name = "state") {
    const std::string st = home_.path() + "/" + name;
    EXPECT_TRUE(base::make_dirs(st));
    if (!dir_text.empty()) {
      EXPECT_TRUE(base::write_file_atomic(st + "/current-account-dir", dir_text));
    }
    if (!net_text.empty()) {
      EXPECT_TRUE(base::write_file_atomic(st + "/current-account-net", net_text));
    }
    return st;
  }

  testing::TempHome home_;
  std::string bin_;
};

TEST_F(ShellInit, RoutesOfTheCurrentAccount) {
  const std::string acct = home_.path() + "/acct";
  ASSERT_TRUE(base::make_dirs(acct));
  struct Case {
    std::string name, net;
    std::vector<std::string> env;
    std::vector<std::string> want;
  } cases[] = {
      {"no route", "", {"HTTP_PROXY=http://keep:1"},
       {"claude: one two words", "CLAUDE_CONFIG_DIR=" + acct, "HTTP_PROXY=http://keep:1", "status=0"}},
      {"direct clears every proxy variable", "direct\n", {"HTTP_PROXY=http://old:1", "https_proxy=http://old:2"},
       {"claude: one two words", "HTTP_PROXY=unset", "https_proxy=unset", "ORVANE_RELAY=unset", "ORVANE_STRICT=unset",
        "CLAUDE_CONFIG_DIR=" + acct, "status=0"}},
      {"proxy with its files", "http://127.0.0.1:9\n/s.json\n\n/e.env\n/a.env\n", {},
       {"claude: --settings /s.json one two words", "HTTP_PROXY=http://127.0.0.1:9", "https_proxy=http://127.0.0.1:9",
        "NO_PROXY=localhost,127.0.0.1,::1", "NODE_USE_ENV_PROXY=1", "ORVANE_RELAY=http://127.0.0.1:9",
        "CLAUDE_ENV_FILE=/e.env", "ORVANE_AMBIENT=/a.env", "ORVANE_STRICT=unset", "status=0"}},
      {"picked by the app", "hold\n", {"ORVANE_PICKED=1"}, {"claude: one two words", "ORVANE_PICKED=", "status=0"}},
  };
  for (const auto& c : cases) {
    const std::string st = stateWith(acct, c.net, "s" + std::to_string(&c - cases));
    auto r = call(shellInitScript(ShellForm::Posix, st, bin_ + "/runner"), c.env);
    for (const auto& w : c.want) EXPECT_TRUE(has(r.out, w + "\n")) << c.name << ": " << w << "\n" << r.out << r.err;
  }
}

TEST_F(ShellInit, HoldStartsNothing) {
  const std::string st = stateWith("", "hold\n");
  auto r = call(shellInitScript(ShellForm::Posix, st, bin_ + "/runner"));
  EXPECT_EQ(r.out, "status=1\n");
  EXPECT_EQ(r.err,
            "Quorrel: this account's proxy has a problem, so claude was not started. Check Settings > Network > Proxy.\n");
}

// Strict routes run the agent through the strict runner, never unconfined.
TEST_F(ShellInit, StrictGoesThroughTheRunner) {
  const std::string st = stateWith("", "http://127.0.0.1:9\n\n/profile.sb\n");
  const std::string script = shellInitScript(ShellForm::Posix, st, bin_ + "/runner");
  for (const auto& [count, key] : {std::pair{"03", "GIT_CONFIG_KEY_0=http.proxy"}, std::pair{"3", "GIT_CONFIG_KEY_3=http.proxy"},
                                   std::pair{"x1", "GIT_CONFIG_KEY_0=http.proxy"}}) {
    auto r = call(script, {std::string("GIT_CONFIG_COUNT=") + count});
    EXPECT_TRUE(has(r.out, "runner: __strict /profile.sb " + bin_ + "/claude one two words\n")) << r.out << r.err;
    EXPECT_FALSE(has(r.out, "claude: ")) << r.out;
    EXPECT_TRUE(has(r.out, std::string(key) + "\n")) << count << "\n" << r.out;
    EXPECT_TRUE(has(r.out, "ORVANE_STRICT=1\n"));
  }
  auto r = call(script, {});
  EXPECT_TRUE(has(r.out, "GIT_CONFIG_VALUE_0=http://127.0.0.1:9\nGIT_CONFIG_KEY_3=unset\n")) << r.out;
  EXPECT_TRUE(has(r.out, "GIT_CONFIG_COUNT=1\n")) << r.out;
}

// A state folder whose name is shell syntax is only ever data.
TEST_F(ShellInit, PathsAreNeverEvaluated) {
  const std::string acct = home_.path() + "/acct";
  ASSERT_TRUE(base::make_dirs(acct));
  const std::string weird = "st $(touch pwned) `touch pwned2` 'q' \"d\" \\";
  const std::string st = stateWith(acct, "direct\n", weird);
  auto out = RunZvt(home_, {"shell-init"}, {"KG_STATE=" + st + "/windows.json"});
  ASSERT_EQ(out.code, 0);
  EXPECT_EQ(out.out.rfind("# Quorrel: the desktop claude follows the account set as current in the phone app", 0), 0u);
  auto r = call(out.out);
  EXPECT_TRUE(has(r.out, "CLAUDE_CONFIG_DIR=" + acct + "\n")) << r.out << r.err;
  EXPECT_FALSE(std::filesystem::exists(home_.path() + "/pwned"));
  EXPECT_FALSE(std::filesystem::exists(home_.path() + "/pwned2"));
}

TEST(ShellInitForms, ChoiceAndQuoting) {
  struct Case {
    std::vector<std::string> args;
    ShellForm form;
  } cases[] = {{{}, ShellForm::Posix},           {{"bash"}, ShellForm::Posix},
               {{"--PowerShell"}, ShellForm::PowerShell}, {{"-pwsh"}, ShellForm::PowerShell},
               {{"PS"}, ShellForm::PowerShell},   {{"--ps1"}, ShellForm::Posix}};
  for (const auto& c : cases) EXPECT_EQ(shellFormOf(c.args), c.form) << (c.args.empty() ? "" : c.args[0]);
  EXPECT_EQ(posixQuote("a'b$c"), "'a'\\''b$c'");
  EXPECT_EQ(powershellQuote("a'b\u2019c$d"), "'a''b\u2019\u2019c$d'");
  const std::string ps = shellInitScript(ShellForm::PowerShell, "/h/o'k", "/z");
  EXPECT_TRUE(has(ps, "$zvtDirFile = '/h/o''k/current-account-dir'\n"));
  EXPECT_TRUE(has(ps, "function claude {"));
  EXPECT_TRUE(has(ps, "& '/z' '__strict' $sandbox $app.Source @pre @args"));
}

TEST(AccountCommands, ReportTheCurrentAccount) {
  testing::TempHome home;
  const std::string st = home.state_dir();
  auto main_line = RunZvt(home, {"account"});
  EXPECT_EQ(main_line.out,
            "current account: claude (Claude Main account) — CLAUDE_CONFIG_DIR unset (default ~/.claude)\n"
            "Desktop claude follows it once you add  eval \"$(zvt shell-init)\"  to your shell rc (PowerShell: zvt "
            "shell-init --powershell).\n");
  EXPECT_EQ(RunZvt(home, {"account-dir"}).out, "\n");

  ASSERT_TRUE(base::make_dirs(st));
  ASSERT_TRUE(base::write_file_atomic(st + "/current-account-dir", "  " + home.path() + "/.claude-2\n"));
  ASSERT_TRUE(base::write_file_atomic(
      st + "/engines.json",
      R"([{"id":"claude-1","kind":"claude","label":"Work","accountDir":"~/.claude-1"},)"
      R"({"id":"claude-2","kind":"claude","label":"","accountDir":"~/.claude-2"}])"));
  auto acct = RunZvt(home, {"accounts", "ignored"});
  EXPECT_TRUE(has(acct.out, "current account: claude-2 (Claude Main account) — CLAUDE_CONFIG_DIR=" + home.path() +
                                "/.claude-2\n"))
      << acct.out << acct.err;
  EXPECT_EQ(RunZvt(home, {"account-dir"}).out, home.path() + "/.claude-2\n");
}

TEST(AccountCommands, StrictRunnerRefusesWithoutAProfile) {
  testing::TempHome home;
  auto r = RunZvt(home, {"__strict", home.path() + "/missing.sb", "true"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(has(r.err, "the strict-mode profile cannot be read")) << r.err;
}

// The runner the claude function hands strict routes to: the command runs in a network
// namespace of its own and its exit code comes back.
TEST(AccountCommands, StrictRunnerConfines) {
  if (!executor::StrictAvailable()) GTEST_SKIP() << executor::StrictUnavailableReason();
  testing::TempHome home;
  const std::string profile = home.path() + "/profile.sb";
  ASSERT_TRUE(base::write_file_atomic(profile, executor::StrictProfile({}, "", {})));
  auto r = RunZvt(home, {"__strict", profile, "sh", "-c", "readlink /proc/self/ns/net; exit 3"});
  EXPECT_EQ(r.code, 3) << r.err;
  char own[256] = {};
  ASSERT_GT(::readlink("/proc/self/ns/net", own, sizeof own - 1), 0);
  EXPECT_FALSE(r.out.empty());
  EXPECT_NE(r.out, std::string(own) + "\n");
}

}  // namespace
}  // namespace zvt::cli
