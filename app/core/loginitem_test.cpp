/*
 * Checks LoginItem, which keeps a desktop entry in an autostart folder so that the program starts
 * at login. The first two tests call its static text and path helpers. The others build an item on
 * a temporary home, change the file or call the item, then compare `enabled`, `error` and the file
 * on disk. The last one also needs Settings, whose saved flag decides whether the first-launch
 * default still applies.
 */
#include "app/core/loginitem.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/file.hpp"
#include "testing/run/zvt_run.hpp"

namespace orvane {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Replaces the whole file, since ofstream truncates on opening. It creates no folders, so the
// parent must exist first.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
}

// The Exec key survives paths with spaces, quotes, shell characters and "%": what the
// entry starts is exactly this program, and "%" never turns into a field code.
TEST(LoginItem, ExecQuotesTheProgram) {
  struct Case {
    std::string program;
    std::string exec;
  } cases[] = {
      {"/home/u/.local/bin/orvane", R"("/home/u/.local/bin/orvane")"},
      {"/home/u/My Apps/orvane", R"("/home/u/My Apps/orvane")"},
      {"/home/u/100%/orvane", R"("/home/u/100%%/orvane")"},
      {"/home/u/a\"b$c`d/orvane", R"("/home/u/a\\"b\\$c\\`d/orvane")"},
      {"/home/u/back\\slash/orvane", R"("/home/u/back\\\\slash/orvane")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    // Two layers of escaping add up: quoting puts a backslash before a quote, $, backtick or
    // backslash, and the entry's string rules then double each backslash. One backslash in the
    // path thus becomes two, then four; a quote ends up behind two.
    EXPECT_EQ(LoginItem::quoteExecArg(c.program), c.exec);
    EXPECT_EQ(LoginItem::execProgram(c.exec + " --login-item"), c.program);
    const std::string entry = LoginItem::desktopEntry(c.program);
    EXPECT_NE(entry.find("\nExec=" + c.exec + " --login-item\n"), std::string::npos) << entry;
  }
  // A program that is itself a field code, or an unclosed quote, names no program.
  EXPECT_EQ(LoginItem::execProgram("%U"), std::nullopt);
  EXPECT_EQ(LoginItem::execProgram("\"/x/orvane --login-item"), std::nullopt);
  EXPECT_EQ(LoginItem::execProgram("/x/orvane --login-item"), "/x/orvane");
}

TEST(LoginItem, InstalledPlaces) {
  struct Case {
    const char* program;
    bool installed;
  } cases[] = {
      {"/usr/bin/orvane", true},
      {"/usr/local/bin/orvane", true},
      {"/opt/orvane/orvane", true},
      {"/home/u/.local/bin/orvane", true},
      {"/home/u/.localx/orvane", false},
      {"/home/u/Downloads/orvane/orvane", false},
      {"/optional/orvane", false},
      {"/usr", false},
      {"/home/uu/.local/bin/orvane", false},
  };
  // The near misses test whole path components: /optional is not /opt, .localx is not .local,
  // /home/uu is not /home/u. The home's trailing slash must not spoil a match.
  for (const auto& c : cases) EXPECT_EQ(LoginItem::isInstalled(c.program, "/home/u/"), c.installed) << c.program;
}

// Members initialise in declaration order, so home must come before the paths built from it, and
// autostart before file.
struct Dir {
  zvt::testing::TempHome home;
  std::string autostart = home.path() + "/autostart";
  std::string program = home.path() + "/My Apps/orvane";
  std::string file = autostart + "/com.brindle.Orvane.desktop";
};

// `enabled` follows what the file says about this program.
TEST(LoginItem, RefreshReadsTheEntry) {
  Dir d;
  LoginItem item(d.autostart, d.program);
  item.refresh();
  EXPECT_FALSE(item.enabled);
  ASSERT_TRUE(zvt::base::make_dirs(d.autostart));
  const std::string own = LoginItem::desktopEntry(d.program);
  struct Case {
    std::string text;
    bool enabled;
  } cases[] = {
      {own, true},
      {own + "Hidden=true\n", false},
      {own + "Hidden=false\n", true},
      {"[Desktop Entry]\nExec=" + LoginItem::quoteExecArg(d.program) + "\nX-GNOME-Autostart-enabled=false\n", false},
      {LoginItem::desktopEntry("/usr/bin/orvane"), false},
      {"[Other Group]\nExec=" + LoginItem::quoteExecArg(d.program) + "\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    writeFile(d.file, c.text);
    // One item serves all cases, so "Hidden=true", coming after an enabled entry, also shows that
    // refresh() turns the state off again.
    item.refresh();
    EXPECT_EQ(item.enabled, c.enabled) << c.text;
    EXPECT_FALSE(item.needsApproval);
  }
}

TEST(LoginItem, SetWritesAndRemoves) {
  Dir d;
  LoginItem item(d.autostart, d.program);
  int changes = 0;
  item.observe([&] { ++changes; });
  item.set(true);
  EXPECT_TRUE(item.enabled);
  EXPECT_FALSE(item.error);
  EXPECT_EQ(slurp(d.file), LoginItem::desktopEntry(d.program));
  struct stat st{};
  ASSERT_EQ(::stat(d.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  item.set(false);
  EXPECT_FALSE(item.enabled);
  EXPECT_NE(::access(d.file.c_str(), F_OK), 0);
  EXPECT_EQ(changes, 2);
  // Off again with no file is no failure.
  item.set(false);
  EXPECT_FALSE(item.error);
}

// A failing write leaves the system's message, and the state read afterwards.
TEST(LoginItem, FailedSetKeepsTheMessage) {
  Dir d;
  // A regular file takes the folder's path, so no entry can be created beneath it.
  writeFile(d.autostart, "not a folder");
  LoginItem item(d.autostart, d.program);
  item.set(true);
  EXPECT_FALSE(item.enabled);
  ASSERT_TRUE(item.error);
  EXPECT_FALSE(item.error->empty());
  // The next change clears it.
  ASSERT_EQ(::unlink(d.autostart.c_str()), 0);
  // Nothing is at the folder's path now, so set(true) has to create the folder as well as the
  // entry.
  item.set(true);
  EXPECT_FALSE(item.error);
  EXPECT_TRUE(item.enabled);
}

// The default is applied once, only from an installed place; a user's "off" stands.
TEST(LoginItem, FirstLaunchDefault) {
  Dir d;
  Settings defaults(d.home.path() + "/settings.json");
  LoginItem fromBuild(d.autostart, d.program);
  fromBuild.enableOnFirstLaunchIfInstalled(defaults);
  EXPECT_FALSE(fromBuild.enabled);
  // The flag stays unset after a run from elsewhere, so an installed copy started later still gets
  // the default.
  EXPECT_FALSE(defaults.flag(Settings::kLoginItemDefaulted));
  EXPECT_NE(::access(d.file.c_str(), F_OK), 0);

  LoginItem installed(d.autostart, "/usr/bin/orvane");
  installed.enableOnFirstLaunchIfInstalled(defaults);
  EXPECT_TRUE(installed.enabled);
  EXPECT_TRUE(defaults.flag(Settings::kLoginItemDefaulted));
  EXPECT_TRUE(Settings::load(defaults.path()).flag(Settings::kLoginItemDefaulted));

  installed.set(false);
  Settings again = Settings::load(defaults.path());
  LoginItem next(d.autostart, "/usr/bin/orvane");
  next.refresh();
  // The flag is already set on disk, so the item stays off although the place is installed and no
  // entry exists.
  next.enableOnFirstLaunchIfInstalled(again);
  EXPECT_FALSE(next.enabled);
  EXPECT_NE(::access(d.file.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace orvane
