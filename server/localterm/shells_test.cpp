/*
 * Checks shell detection, environment building, the locale rules and folder resolving. Detection
 * runs on fake sources, so its results do not depend on the shells of the machine, and the
 * environment tests pass in their own variables and locale callback. Two parts touch the real
 * system: the default locale, which must name UTF-8 whatever the machine has, and resolveDir,
 * which works on a temporary home folder.
 */
#include "server/localterm/shells.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace zvt::localterm {
namespace {

namespace fs = std::filesystem;

// A path counts as executable when it is in exe, and links maps a path to its target; a path not
// in links resolves to itself. The lambdas capture copies, so the sources outlive the arguments.
shellSources fakeSources(std::string env, std::string login, std::string file, std::set<std::string> exe,
                         std::map<std::string, std::string> links = {}) {
  shellSources s;
  s.envShell = [env] { return env; };
  s.loginShell = [login] { return login; };
  s.shellsFile = [file] { return file; };
  s.executable = [exe](const std::string& p) { return exe.contains(p); };
  s.resolve = [links](const std::string& p) {
    auto it = links.find(p);
    return it == links.end() ? p : it->second;
  };
  return s;
}

TEST(Shells, DefaultComesFromTheFirstUsableCandidate) {
  std::set<std::string> all = {"/u/fish", "/u/login", "/bin/zsh", "/bin/bash", "/bin/sh"};
  struct Case {
    std::string env, login;
    std::set<std::string> exe;
    std::string want;
  } cases[] = {
      {"/u/fish", "/u/login", all, "/u/fish"},
      {"fish", "/u/login", all, "/u/login"},           // relative SHELL
      {"/u/missing", "/u/login", all, "/u/login"},     // not there
      {"", "", all, "/bin/zsh"},
      {"", "", {"/bin/bash", "/bin/sh"}, "/bin/bash"},
      {"", "", {"/bin/sh"}, "/bin/sh"},
  };
  for (const auto& c : cases) {
    auto list = detectShells(fakeSources(c.env, c.login, "", c.exe));
    ASSERT_FALSE(list.empty()) << c.want;
    // The shells file is empty here, so the list holds just the default, and its ID tells which
    // candidate won.
    EXPECT_EQ(list[0].ID, c.want);
    EXPECT_TRUE(list[0].Default);
  }
  // With no usable candidate and no file the list is empty, so callers cannot count on a first
  // entry.
  EXPECT_TRUE(detectShells(fakeSources("", "", "", {})).empty());
}

TEST(Shells, ShellsFileAddsEachProgramOnce) {
  // The file mixes a comment, a blank line, padding, a link to a listed shell, a relative name, a
  // missing program and the default twice. Three programs remain.
  std::string file = "# login shells\n\n  /bin/bash  \n/usr/bin/bash\n/opt/x/bash\n/bin/zsh\nrelative\n/bin/gone\n/bin/zsh\n";
  auto list = detectShells(fakeSources("/bin/zsh", "", file, {"/bin/bash", "/usr/bin/bash", "/opt/x/bash", "/bin/zsh"},
                                       {{"/usr/bin/bash", "/bin/bash"}}));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ID, "/bin/zsh");  // the default, listed once
  EXPECT_TRUE(list[0].Default);
  EXPECT_EQ(list[1].ID, "/bin/bash");
  EXPECT_EQ(list[1].Name, "bash");
  EXPECT_FALSE(list[1].Default);
  // /opt/x/bash resolves to itself and so is a separate program, but its name is taken; the folder
  // tells the two apart.
  EXPECT_EQ(list[2].Name, "bash (/opt/x)");
  // The folder goes into the display name alone; the argument is still built from the last path
  // element.
  EXPECT_EQ(list[2].Args, std::vector<std::string>{"-bash"});
}

// Repeated names collapse to the last entry, the same one that buildEnv's own lookup picks.
std::map<std::string, std::string> asMap(const std::vector<std::string>& env) {
  std::map<std::string, std::string> m;
  for (const auto& e : env) m[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);  // later wins
  return m;
}

TEST(Shells, BuildEnvCleansAndMarks) {
  shell sh{"/bin/bash", "bash", "/bin/bash", {"-bash"}, {}, true};
  // Mixed-case names show that the filter ignores case, and two entries are malformed: one has no
  // equals sign, the other no name.
  std::vector<std::string> base = {"HOME=/h",       "TERM_PROGRAM=x", "tmux=1",       "Shlvl=3",      "ITERM_SESSION=a",
                                   "ClaudeCode=1",  "KG_X=1",         "zvt_token=s",  "noequals",     "=empty",
                                   "PATH=/bin",     "LANG=C",         "TERM=dumb",    "CLAUDE_CODE_X=1"};
  auto env = buildEnv(base, "/work", sh, [] { return std::string("C.UTF-8"); });
  auto m = asMap(env);
  for (const char* gone : {"TERM_PROGRAM", "tmux", "Shlvl", "ITERM_SESSION", "ClaudeCode", "KG_X", "zvt_token", "noequals",
                           "", "CLAUDE_CODE_X"})
    EXPECT_FALSE(m.contains(gone)) << gone;
  EXPECT_EQ(m["HOME"], "/h");
  EXPECT_EQ(m["TERM"], "xterm-256color");
  EXPECT_EQ(m["COLORTERM"], "truecolor");
  // The inherited LANG=C does not name UTF-8, so the callback's value replaces it.
  EXPECT_EQ(m["LANG"], "C.UTF-8");
  EXPECT_EQ(m["SHELL"], "/bin/bash");
  EXPECT_EQ(m["PWD"], "/work");
  EXPECT_EQ(env[0], "HOME=/h");  // kept entries stay in their place

  // A UTF-8 LC_ALL leaves LANG alone; an inherited SHELL stays.
  auto kept = asMap(buildEnv({"LANG=C", "LC_ALL=de_DE.utf8", "SHELL=/bin/zsh"}, "", sh, [] { return std::string("X"); }));
  // Had the callback been used, LANG would now be X.
  EXPECT_EQ(kept["LANG"], "C");
  EXPECT_EQ(kept["SHELL"], "/bin/zsh");
  // No folder was given, so no PWD is added.
  EXPECT_FALSE(kept.contains("PWD"));
}

TEST(Shells, LocaleRules) {
  auto all = [](const std::string&) { return true; };
  auto none = [](const std::string&) { return false; };
  // The region suffix after the @ is cut first, which leaves de_DE to be checked.
  EXPECT_EQ(localeFromApple("de_DE@rg=chzzzz", all), "de_DE.UTF-8");
  EXPECT_EQ(localeFromApple("de_DE", none), "en_US.UTF-8");
  EXPECT_EQ(localeFromApple("de", all), "en_US.UTF-8");
  EXPECT_EQ(localeFromApple("ast_ES", all), "ast_ES.UTF-8");
  // The wrong case fails the pattern before exists is asked, so even a callback that accepts
  // everything leads to the fallback.
  EXPECT_EQ(localeFromApple("EN_us", all, "C.UTF-8"), "C.UTF-8");
  EXPECT_TRUE(hasUTF8("en_US.UTF-8"));
  EXPECT_TRUE(hasUTF8("c.utf8"));
  EXPECT_FALSE(hasUTF8("C"));
  // This machine's default is a locale that is installed.
  std::string d = defaultUTF8Locale();
  EXPECT_TRUE(hasUTF8(d)) << d;
}

TEST(Shells, ResolveDir) {
  auto home = fs::temp_directory_path() / ("lt-home-" + std::to_string(::getpid()));
  fs::create_directories(home / "proj");
  // This folder must exist for the last case to mean something: without the NUL check,
  // "~/proj\0/../other" would normalise to it and succeed.
  fs::create_directories(home / "other");
  // A plain file, so that "~/file" fails for not being a folder and not for being absent.
  std::ofstream(home / "file") << "x";
  auto h = [&] { return home.string(); };
  struct Case {
    std::string in;
    std::string want;  // empty: fails
  } cases[] = {
      {"", home.string()},
      {"~", home.string()},
      {"~/", home.string()},
      {"~/proj", (home / "proj").string()},
      {"~/proj/../other", (home / "other").string()},
      {home.string() + "//proj/./", (home / "proj").string()},
      {"rel", ""},
      {"~/missing", ""},
      {"~/file", ""},
      {"~user", ""},
      {home.string() + std::string("/proj\0zzz", 9), ""},
      {std::string("~/proj\0/../other", 17), ""},
  };
  for (const auto& c : cases) {
    auto r = resolveDir(c.in, h);
    // Failing cases are compared by message key, which is the same whether the path is relative,
    // missing, a file or holds a NUL.
    if (c.want.empty()) {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Key, "目录不存在");
    } else {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
  // With no known home, "~" has nothing to stand for and must fail.
  EXPECT_FALSE(resolveDir("~", [] { return std::string(); }).has_value());
  fs::remove_all(home);
}

}  // namespace
}  // namespace zvt::localterm
