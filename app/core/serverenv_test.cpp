/*
 * Checks how the server's environment is put together: parsing a dump framed by markers, choosing
 * a shell, dropping launcher variables and merging the app's map with the shell's. These steps run
 * on tables of literal maps, with a map-backed lookup in place of the user manager. The capture
 * and lookup tests start real processes instead, steered by profiles and small scripts written
 * into a temporary home just before the call. The last test also changes this process's PATH and
 * must put it back.
 */
#include "app/core/serverenv.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/core/daemonconfig.hpp"
#include "app/core/runprocess.hpp"
#include "base/file.hpp"
#include "testing/run/zvt_run.hpp"

namespace orvane {
namespace {

namespace base = zvt::base;
using namespace std::string_literals;

// Held as std::string so that the parse cases can build their input with +.
const std::string kB(ShellEnvironment::kBegin);
const std::string kE(ShellEnvironment::kEnd);

// The chmod gives the exact mode whatever the umask is, also when the file already exists, as when
// a test rewrites its systemctl script.
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  // The unnamed stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before a script is run; Linux refuses to execute a file still open for writing.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// The map is captured by value, so the lookup outlives the temporary passed in. An absent name
// gives nullopt, which is distinct from a name held with an empty value.
EnvLookup holding(EnvMap held) {
  return [held](const std::string& name) -> std::optional<std::string> {
    auto it = held.find(name);
    if (it == held.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ShellEnvironment, ParseTakesOnlyWhatLiesBetweenTheMarkers) {
  struct Case {
    std::string bytes;
    std::optional<EnvMap> want;
  };
  // The s suffix keeps the embedded NULs, where a plain literal would end at the first one. In the
  // second case V splits at its first '=' and keeps the newline, giving "a=b\nc", while "NOEQ",
  // "=x" and the empty entry add nothing. Of two PATH entries the later one counts.
  const Case cases[] = {
      {"hello\n" + kB + "PATH=/bin\0A=1\0"s + kE + "bye", EnvMap{{"PATH", "/bin"}, {"A", "1"}}},
      {kB + "PATH=/bin\0V=a=b\nc\0NOEQ\0=x\0\0"s + kE, EnvMap{{"PATH", "/bin"}, {"V", "a=b\nc"}}},
      {kB + "PATH=/a\0PATH=/b\0"s + kE, EnvMap{{"PATH", "/b"}}},
      {kB + "A=1\0"s + kE, std::nullopt},          // no PATH
      {kB + "PATH=/bin\0"s, std::nullopt},         // no end marker
      {"PATH=/bin\0"s + kE, std::nullopt},         // no begin marker
      {kE + kB + "PATH=/bin\0"s, std::nullopt},    // the end must follow the begin
  };
  for (const auto& c : cases) EXPECT_EQ(ShellEnvironment::parse(c.bytes), c.want) << c.bytes;
}

TEST(ShellEnvironment, UsableShell) {
  zvt::testing::TempHome home;
  const std::string plain = home.path() + "/plain";
  // Without an execute bit the file exists but cannot be run, so this tells a check for permission
  // from a mere check for presence.
  writeFile(plain, "#!/bin/sh\n", 0644);
  EXPECT_EQ(ShellEnvironment::usableShell(nullptr), "/bin/sh");
  EXPECT_EQ(ShellEnvironment::usableShell(""), "/bin/sh");
  EXPECT_EQ(ShellEnvironment::usableShell("/nowhere/zsh"), "/bin/sh");
  EXPECT_EQ(ShellEnvironment::usableShell(plain.c_str()), "/bin/sh");
  EXPECT_EQ(ShellEnvironment::usableShell("/bin/bash"), "/bin/bash");
  // The result depends on the account that runs the test, so no more than a non-empty path can be
  // expected.
  EXPECT_FALSE(ShellEnvironment::userShell().empty());
}

TEST(ShellEnvironment, LauncherVariablesGoOnlyWhenStartedFromAnAgent) {
  // GIT_EDITOR, CLAUDE_X and ANTHROPIC_KEY are the names the loop below expects to lose; with no
  // marker set they all stay.
  const EnvMap plain{{"GIT_EDITOR", "vi"}, {"CLAUDE_X", "1"}, {"ANTHROPIC_KEY", "k"}, {"HOME", "/h"}};
  EXPECT_EQ(ShellEnvironment::withoutLauncherVars(plain, holding({})), plain);

  for (const auto& marker : std::vector<std::pair<std::string, std::string>>{
           {"CLAUDECODE", "1"}, {"CLAUDE_CODE_ENTRYPOINT", "cli"}, {"AI_AGENT", "claude-code/2"}}) {
    // A fresh copy for each pass, so one marker alone has to trigger the removal.
    EnvMap env = plain;
    env[marker.first] = marker.second;
    env["ANTHROPIC_BASE_URL"] = "http://127.0.0.1:9";
    // The user manager holds the base URL with the same value, and GIT_EDITOR with another.
    auto out = ShellEnvironment::withoutLauncherVars(
        env, holding({{"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"}, {"GIT_EDITOR", "nano"}}));
    // The marker itself goes too. GIT_EDITOR goes although the lookup knows the name, because
    // "nano" is not the "vi" in the environment.
    EXPECT_EQ(out, (EnvMap{{"HOME", "/h"}, {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"}})) << marker.first;
  }
  // AI_AGENT of another agent is no marker.
  EnvMap other = plain;
  other["AI_AGENT"] = "someone-else";
  EXPECT_EQ(ShellEnvironment::withoutLauncherVars(other, holding({})), other);
}

TEST(DaemonEnvironment, MergesRemovesAndCompletes) {
  DaemonConfig config;
  config.home = "/home/u";
  // The standard folders in the order they are appended, after whatever PATH already has. A folder
  // already present is not repeated: "/usr/bin::/opt/tool" loses its empty piece and gains the
  // other five.
  const std::string six = "/home/u/.local/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  struct Case {
    const char* name;
    EnvMap app;
    std::optional<EnvMap> shell;
    std::optional<std::string> webDist;
    EnvMap want;
  };
  // Whole maps are compared, so a variable that slips through fails a case just as a missing one
  // does. A takes the shell's value, but DISPLAY goes the other way: the app's ":5" beats the
  // shell's ":0". WAYLAND_DISPLAY, which the app lacks there, still comes from the shell.
  const Case cases[] = {
      {"PATH completed in order, empties dropped",
       {{"PATH", "/usr/bin::/opt/tool"}},
       std::nullopt,
       std::nullopt,
       {{"PATH", "/usr/bin:/opt/tool:/home/u/.local/bin:/usr/local/bin:/bin:/usr/sbin:/sbin"}, {"ZVT_APP_MANAGED", "1"}}},
      {"no PATH anywhere", {}, std::nullopt, std::nullopt, {{"PATH", six}, {"ZVT_APP_MANAGED", "1"}}},
      {"a trailing slash is another folder",
       {{"PATH", "/usr/bin/"}},
       std::nullopt,
       std::nullopt,
       {{"PATH", "/usr/bin/:" + six}, {"ZVT_APP_MANAGED", "1"}}},
      {"the shell wins; state variables never pass; the app flag is ours",
       {{"PATH", "/app"}, {"A", "app"}, {"KG_INSTANCE", "x"}, {"ZVT_APP_MANAGED", "0"}, {"SHLVL", "2"}},
       EnvMap{{"PATH", "/shell"}, {"A", "shell"}, {"KG_STATE", "/tmp/x"}, {"ZVT_SHOW_PAIRING", "1"}, {"PWD", "/"},
              {"OLDPWD", "/"}, {"_", "/usr/bin/env"}},
       std::nullopt,
       {{"PATH", "/shell:" + six}, {"A", "shell"}, {"ZVT_APP_MANAGED", "1"}}},
      {"the desktop session comes from the app",
       {{"DISPLAY", ":5"}, {"XDG_RUNTIME_DIR", "/run/user/5"}},
       EnvMap{{"PATH", "/bin"}, {"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-1"}},
       std::nullopt,
       {{"PATH", "/bin:/home/u/.local/bin:/usr/local/bin:/usr/bin:/usr/sbin:/sbin"}, {"DISPLAY", ":5"},
        {"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_RUNTIME_DIR", "/run/user/5"}, {"ZVT_APP_MANAGED", "1"}}},
      {"a blank TMPDIR goes, another stays untrimmed; KG_WEB from the web client",
       {{"TMPDIR", "   "}, {"KG_WEB", "/old"}},
       std::nullopt,
       "/opt/web",
       {{"PATH", six}, {"ZVT_APP_MANAGED", "1"}, {"KG_WEB", "/opt/web"}}},
      {"TMPDIR kept", {{"TMPDIR", " /t "}}, std::nullopt, std::nullopt,
       {{"PATH", six}, {"TMPDIR", " /t "}, {"ZVT_APP_MANAGED", "1"}}},
  };
  for (const auto& c : cases) {
    // Only webDist differs between cases; home stays "/home/u", which the first folder in six
    // relies on.
    DaemonConfig cfg = config;
    cfg.webDist = c.webDist;
    EXPECT_EQ(daemonEnvironment(c.app, c.shell, cfg, holding({})), c.want) << c.name;
  }
}

// A profile that greets and exports, and one that hangs when interactive: the second attempt
// still gets the profile's variables, and what the hung shell started is gone with it.
TEST(ShellEnvironment, CapturesTheLoginShell) {
  zvt::testing::TempHome home;
  writeFile(home.path() + "/.bash_profile", "echo hello\nexport FROM_PROFILE=1\nexport KG_STATE=/tmp/x\n");
  // HOME leads the login bash to the profile written above. Its "hello" is printed along with the
  // environment and must not disturb the parse.
  const EnvMap base{{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}};
  auto env = ShellEnvironment::capture(base, 6, "/bin/bash");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->at("FROM_PROFILE"), "1");
  // capture hands KG_STATE through; state variables are taken out later, in daemonEnvironment.
  EXPECT_EQ(env->at("KG_STATE"), "/tmp/x");

  writeFile(home.path() + "/.bash_profile",
            "export FROM_PROFILE=1\n"
            "case $- in *i*) sleep 300 & echo $! > \"$HOME/bg.pid\"; sleep 30;; esac\n");
  // The pattern *i* matches $- only in an interactive shell, so the first attempt sits in sleep 30
  // and runs into the 2 second limit. The plain login shell skips that branch and delivers the
  // variables.
  env = ShellEnvironment::capture(base, 2, "/bin/bash");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->at("FROM_PROFILE"), "1");
  // Only the interactive branch writes this file, so finding it proves that attempt really ran.
  auto bg = base::read_file(home.path() + "/bg.pid");
  ASSERT_TRUE(bg);
  // The job would sleep for 300 seconds, so if it is gone by now it was ended with its shell. stoi
  // stops at the newline echo wrote.
  EXPECT_TRUE(waitGone(std::stoi(*bg), 5)) << "the profile's background job outlived the capture";

  // A shell that never prints an environment gives none.
  const std::string mute = home.path() + "/mute";
  // It is executable and exits with 0, so a successful exit alone must not pass for an
  // environment.
  writeFile(mute, "#!/bin/sh\nexit 0\n", 0755);
  EXPECT_FALSE(ShellEnvironment::capture(base, 2, mute));
}

// The user manager's environment is read once per build through `systemctl --user`.
TEST(ShellEnvironment, UserManagerLookup) {
  zvt::testing::TempHome home;
  const std::string bin = home.path() + "/bin";
  ::mkdir(bin.c_str(), 0700);
  const std::string calls = home.path() + "/calls";
  // Every run appends its arguments to the calls file, which therefore shows how often the script
  // ran as well as how.
  writeFile(bin + "/systemctl",
            "#!/bin/sh\necho \"$@\" >> " + calls +
                "\n[ \"$2\" = show-environment ] || exit 1\nprintf 'ANTHROPIC_BASE_URL=http://127.0.0.1:9\\nHOME=/h\\n'\n",
            0755);
  // Copied into a string before setenv, because the pointer from getenv may not stay valid once
  // the variable changes.
  const std::string oldPath = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  auto lookup = ShellEnvironment::userManagerLookup();
  EXPECT_EQ(lookup("ANTHROPIC_BASE_URL"), "http://127.0.0.1:9");
  EXPECT_EQ(lookup("ANTHROPIC_API_KEY"), std::nullopt);
  // One line after two lookups: the second name, though not held, was answered without running
  // systemctl again.
  EXPECT_EQ(base::read_file(calls).value_or(""), "--user show-environment\n");

  // No user manager: nothing is held, so launcher variables are dropped.
  writeFile(bin + "/systemctl", "#!/bin/sh\nexit 1\n", 0755);
  DaemonConfig config;
  config.home = home.path();
  // lookup stays unset, so the build takes the default one and meets the failing systemctl.
  EnvSources sources;
  sources.appEnv = EnvMap{{"HOME", home.path()}, {"CLAUDECODE", "1"}, {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"},
                          {"KEEP", "1"}};
  // Named here so the result does not depend on the account's own login shell.
  sources.shell = "/bin/sh";
  // The build has to run while PATH still leads to the script, so the old PATH comes back only
  // afterwards.
  auto env = buildServerEnvironment(config, sources);
  ::setenv("PATH", oldPath.c_str(), 1);
  EXPECT_FALSE(env.contains("ANTHROPIC_BASE_URL"));
  EXPECT_FALSE(env.contains("CLAUDECODE"));
  EXPECT_EQ(env.at("KEEP"), "1");
  EXPECT_EQ(env.at("ZVT_APP_MANAGED"), "1");
}

}  // namespace
}  // namespace orvane
