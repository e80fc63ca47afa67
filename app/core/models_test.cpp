/*
 * Tests the desktop app's core models without a window: language choice, the section table, the
 * main window's selection, window frames and their registry, and the settings file. The models run
 * against real files below a temporary home, and the tests often load a path a second time to
 * prove that a value reached the disk and not just the object in memory. Environment lookups are
 * passed in as a function where the interface allows it; the XDG test has to change the process
 * environment and puts it back. Expected geometry is written as literal frames, so a change to a
 * default size or to the centring rule shows up here.
 */
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/l10n.hpp"
#include "app/core/mainmodel.hpp"
#include "app/core/settings.hpp"
#include "app/core/windows.hpp"
#include "base/file.hpp"
#include "testing/run/log_capture.hpp"
#include "testing/run/zvt_run.hpp"

namespace orvane {
namespace {

namespace base = zvt::base;

// The rows fix the precedence: the first entry of a non-empty LANGUAGE wins over LANG, while an
// empty one falls through to LC_ALL. LC_ALL and LC_MESSAGES each win over LANG. "C", "POSIX", an
// empty value and no value at all come out as "en".
TEST(L10n, LanguageRule) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::string lang;
    bool chinese;
  } cases[] = {
      {{}, "en", false},
      {{{"LANG", "C"}}, "en", false},
      {{{"LANG", "POSIX"}}, "en", false},
      {{{"LANG", ""}}, "en", false},
      {{{"LANG", "zh_CN.UTF-8"}}, "zh_CN.UTF-8", true},
      {{{"LANGUAGE", "zh_TW:en"}, {"LANG", "en_US.UTF-8"}}, "zh_TW", true},
      {{{"LANGUAGE", "en_GB:zh_CN"}, {"LANG", "zh_CN.UTF-8"}}, "en_GB", false},
      {{{"LANGUAGE", ""}, {"LC_ALL", "zh_HK.UTF-8"}, {"LANG", "en_US.UTF-8"}}, "zh_HK.UTF-8", true},
      {{{"LC_MESSAGES", "zh_CN.UTF-8"}, {"LANG", "en_US.UTF-8"}}, "zh_CN.UTF-8", true},
      {{{"LC_ALL", "C"}, {"LANG", "zh_CN.UTF-8"}}, "en", false},
      {{{"LANG", "en_CN.UTF-8"}}, "en_CN.UTF-8", false},
  };
  for (const auto& c : cases) {
    // The lookup behaves like getenv: null for an unset name, an empty string for one set to
    // nothing. The returned pointer refers into the row's map, which outlives the call.
    auto lang = L10n::preferredLanguage([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(lang, c.lang);
    // The language part decides, not the region: "en_CN.UTF-8" is not Chinese although its region
    // is CN.
    EXPECT_EQ(L10n::isChineseTag(lang), c.chinese) << lang;
  }
  // Tags with hyphens and the bare language code count too, not just the locale form with an
  // underscore.
  EXPECT_TRUE(L10n::isChineseTag("zh-Hant-TW"));
  EXPECT_TRUE(L10n::isChineseTag("zh"));
  EXPECT_EQ(L10n::isChinese(), L10n::isChinese());
}

TEST(MainSection, TableAndIds) {
  // Collected in the order of kAllSections, so the comparisons below pin the order and number of
  // sections as well as their strings.
  std::vector<std::string> ids, zh, en, symbols;
  for (auto s : kAllSections) {
    ids.push_back(sectionId(s));
    zh.push_back(sectionTitle(s, true));
    en.push_back(sectionTitle(s, false));
    symbols.push_back(sectionSymbol(s));
    EXPECT_EQ(sectionFromId(sectionId(s)), s);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"overview", "ai", "ssh", "pairing", "desktop", "settings"}));
  EXPECT_EQ(zh, (std::vector<std::string>{"概览", "AI 与额度", "SSH 远程", "配对手机", "远程桌面", "设置"}));
  EXPECT_EQ(en, (std::vector<std::string>{"Overview", "AI & Usage", "SSH Remote", "Pair a Phone", "Remote Desktop",
                                          "Settings"}));
  EXPECT_EQ(symbols, (std::vector<std::string>{"house", "gauge.with.dots.needle.67percent", "terminal", "qrcode",
                                               "display", "gearshape"}));
  // Ids match exactly: a capital letter or a trailing blank gives nullopt, not the nearest
  // section.
  for (const char* bad : {"Settings", "", "overview ", "main"}) EXPECT_EQ(sectionFromId(bad), std::nullopt) << bad;
  EXPECT_EQ(mainWindowTitle(true), "电脑端管理");
  EXPECT_EQ(mainWindowTitle(false), "Orvane Service");
}

TEST(MainWindowModel, SelectionIsNeverClearedAndChangesAreHeard) {
  MainWindowModel m;
  EXPECT_EQ(m.section(), MainSection::overview);
  std::vector<MainSection> heard;
  // The callback writes into a local vector by reference, so it must be unobserved or unused once
  // the test ends.
  int id = m.observe([&](MainSection s) { heard.push_back(s); });
  m.select(MainSection::pairing);
  m.select(std::nullopt);  // empty sidebar space clicked
  EXPECT_EQ(m.section(), MainSection::pairing);
  m.setSection(MainSection::pairing);  // no change: nothing to rebuild
  m.setSection(MainSection::settings);
  // Four calls, two events: selecting nothing and setting the current section again stay silent.
  EXPECT_EQ(heard, (std::vector<MainSection>{MainSection::pairing, MainSection::settings}));
  m.unobserve(id);
  m.setSection(MainSection::overview);
  // The section did change to overview, but the removed observer no longer hears it.
  EXPECT_EQ(heard.size(), 2u);

  // The sidebar width is held within 170 to 240; 200 lies inside and passes unchanged.
  EXPECT_EQ(MainWindowLayout::clampSidebar(100), 170);
  EXPECT_EQ(MainWindowLayout::clampSidebar(200), 200);
  EXPECT_EQ(MainWindowLayout::clampSidebar(400), 240);
  static_assert(MainWindowLayout::kMinWidth == 720 && MainWindowLayout::kMinHeight == 480);
}

TEST(Windows, KindsFramesAndTheRegistry) {
  auto main = mainWindowKind(false);
  EXPECT_EQ(main.title, "Orvane Service");
  EXPECT_EQ(mainWindowKind(true).title, "电脑端管理");
  EXPECT_EQ(main.contentSize, (Size{860, 600}));
  EXPECT_EQ(main.autosaveName(), "Orvane.main");
  EXPECT_EQ(chatWindowKind().contentSize, (Size{1280, 820}));
  auto guide = fileAccessWindowKind(true);
  EXPECT_EQ(guide.title, "文件访问");
  EXPECT_FALSE(guide.resizable);
  EXPECT_FALSE(guide.autosaved());

  zvt::testing::TempHome home;
  const std::string path = home.path() + "/state/orvane/windows.json";
  WindowFrames frames(path);
  const Size screen{1920, 1080};
  // Nothing is saved yet, so the default size is centred: (1920 - 860) / 2 = 530 and (1080 - 600)
  // / 2 = 240.
  EXPECT_EQ(initialFrame(main, screen, frames), (Frame{530, 240, 860, 600}));
  ASSERT_TRUE(frames.save("Orvane.main", Frame{10, 20, 1000, 700}));
  ASSERT_TRUE(frames.save("Orvane.chat", Frame{0, 0, 1280, 820}));
  // The saved frame now replaces the centred default, and saving the chat window afterwards has
  // not dropped the main window's entry.
  EXPECT_EQ(initialFrame(main, screen, frames), (Frame{10, 20, 1000, 700}));
  // A second object on the same path has no memory of the saves, so this value comes from the
  // file.
  EXPECT_EQ(WindowFrames(path).load("Orvane.chat"), (Frame{0, 0, 1280, 820}));
  // The guide window is not autosaved and gets its size from the caller: (1920 - 400) / 2 = 760
  // and (1080 - 300) / 2 = 390.
  EXPECT_EQ(initialFrame(guide, screen, frames, Size{400, 300}), (Frame{760, 390, 400, 300}));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Written past the existing object, which must notice it: load consults the file again, and a
  // negative width makes the entry count as absent.
  ASSERT_TRUE(base::write_file_atomic(path, "{\"Orvane.main\":{\"x\":1,\"y\":2,\"width\":-5,\"height\":3}}"));
  EXPECT_EQ(frames.load("Orvane.main"), std::nullopt);
  ASSERT_TRUE(base::write_file_atomic(path, "not json"));
  // A file that does not parse leads back to the centred default rather than to an error.
  EXPECT_EQ(initialFrame(main, screen, frames), (Frame{530, 240, 860, 600}));

  // Held within the work area: a doubled display's 960 × 540 takes neither default whole.
  struct Fit {
    Frame in;
    Size area;
    Frame out;
  };
  // Once a side has to be cut, the frame is centred on both axes. In the second row the height
  // shrinks from 600 to 540 and x moves to (960 - 860) / 2 = 50; in the fourth the width is cut to
  // 1600 and y becomes (900 - 400) / 2 = 250. A frame that fits keeps its place, and an area of 0
  // × 0 leaves the frame untouched.
  for (const Fit& c : {Fit{{0, 0, 1280, 820}, {960, 540}, {0, 0, 960, 540}},
                       Fit{{530, 240, 860, 600}, {960, 540}, {50, 0, 860, 540}},
                       Fit{{530, 240, 860, 600}, {1920, 1080}, {530, 240, 860, 600}},
                       Fit{{10, 20, 3000, 400}, {1600, 900}, {0, 250, 1600, 400}},
                       Fit{{10, 20, 3000, 400}, {0, 0}, {10, 20, 3000, 400}}}) {
    EXPECT_EQ(fitted(c.in, c.area), c.out) << c.in.width << "x" << c.in.height;
  }

  struct Win {
    int serial;
    int raised = 0;
  };
  WindowRegistry<Win> reg;
  int built = 0;
  // The serial is the running count of builds, which tells a newly built window from a reused one.
  auto build = [&](const WindowKind&) { return Win{++built}; };
  auto raise = [](Win& w) { ++w.raised; };
  reg.show(main, build, raise);
  // Showing the same kind again returns the existing window and raises it. The count of 1 below
  // also shows that the first show built without raising.
  Win& again = reg.show(main, build, raise);
  EXPECT_EQ(built, 1);
  EXPECT_EQ(again.raised, 1);
  reg.show(chatWindowKind(), build, raise);
  EXPECT_EQ(reg.size(), 2u);
  reg.closed("main");
  EXPECT_EQ(reg.find("main"), nullptr);
  // Serial 1 was the first main window and 2 the chat window, so 3 proves a new build.
  EXPECT_EQ(reg.show(main, build, raise).serial, 3);  // a fresh window after a close
}

TEST(Settings, DefaultsFileAndPermissions) {
  zvt::testing::TempHome home;
  const std::string path = home.path() + "/config/orvane/settings.json";
  // No file exists at this path yet, so these are the defaults: the menu bar icon is on, the flags
  // in the loop are off and the texts are unset.
  Settings s = Settings::load(path);
  EXPECT_TRUE(s.flag(Settings::kShowMenuBarIcon));
  for (const char* key : {Settings::kLoginItemDefaulted, Settings::kFullDiskGuideOffered,
                          Settings::kFullDiskSettingsOpened, Settings::kDevUpdates, Settings::kDevUpdateNow}) {
    EXPECT_FALSE(s.flag(key)) << key;
  }
  EXPECT_EQ(s.text(Settings::kZvtPath), std::nullopt);
  EXPECT_EQ(s.text(Settings::kDevFeedURL), std::nullopt);

  ASSERT_TRUE(s.setFlag(Settings::kShowMenuBarIcon, false));
  ASSERT_TRUE(s.setText(Settings::kZvtPath, "~/bin/zvt"));
  // A separate load proves that the setters wrote the file themselves; there is no explicit save
  // step.
  Settings back = Settings::load(path);
  EXPECT_FALSE(back.flag(Settings::kShowMenuBarIcon));
  EXPECT_EQ(back.text(Settings::kZvtPath), "~/bin/zvt");
  EXPECT_EQ(back.text(Settings::kShowMenuBarIcon), std::nullopt);  // a switch is no text
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(back.remove(Settings::kZvtPath));
  EXPECT_EQ(Settings::load(path).text(Settings::kZvtPath), std::nullopt);

  // Valid JSON with values of the wrong type: the bad entry is passed over and the good devArgs
  // beside it is still read.
  ASSERT_TRUE(base::write_file_atomic(path, R"({"devArgs":"-instance w","showMenuBarIcon":1,"zvtPath":null})"));
  Settings odd = Settings::load(path);
  EXPECT_EQ(odd.text(Settings::kDevArgs), "-instance w");
  EXPECT_TRUE(odd.flag(Settings::kShowMenuBarIcon));  // a number is not a switch: the default
  ASSERT_TRUE(base::write_file_atomic(path, "{broken"));
  EXPECT_EQ(Settings::load(path).text(Settings::kDevArgs), std::nullopt);
}

// A hand edit with a syntax error is not silently replaced at the next change: it is kept
// aside, said once in the log, and the next save writes a fresh file beside it.
TEST(Settings, AnUnreadableFileIsKeptAsideOnce) {
  // Capturing has to begin before the first load, or its message would be missed by the count at
  // the end.
  zvt::testing::LogCapture log;
  zvt::testing::TempHome home;
  const std::string dir = home.path() + "/config/orvane";
  const std::string path = dir + "/settings.json";
  ASSERT_TRUE(base::make_dirs(dir, 0700));
  const std::string edited = "{\"zvtPath\": \"/opt/zvt\", \"devFeedURL\": \"https://f\",}\n";
  // Two ways to be unreadable: a trailing comma breaks the syntax, while the array parses but is
  // not an object.
  for (const std::string& text : {edited, std::string("[\"not\", \"an object\"]")}) {
    SCOPED_TRACE(text);
    // Each round starts with an empty folder, so the count of files kept aside is 1 per text and
    // does not add up.
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(base::make_dirs(dir, 0700));
    ASSERT_TRUE(base::write_file_atomic(path, text, 0600));
    Settings s = Settings::load(path);
    EXPECT_EQ(s.text(Settings::kZvtPath), std::nullopt);
    // The load itself moves the file away; no save is needed for that.
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_TRUE(s.setFlag(Settings::kShowMenuBarIcon, false));
    (void)Settings::load(path);  // the fresh file is read, nothing more is moved
    std::vector<std::string> aside;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().filename().string().starts_with("settings.json.bad-")) aside.push_back(e.path());
    // Two loads and a save have passed by now, so a second move would show up as a second file.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(base::read_file(aside[0]).value_or(""), text);
    EXPECT_FALSE(Settings::load(path).flag(Settings::kShowMenuBarIcon));
  }
  // Counts the message by searching on from one past each hit, over a single copy of the log text.
  auto said = [&log] {
    const std::string t = log.text();
    size_t n = 0;
    for (size_t at = t.find("cannot be read"); at != std::string::npos; at = t.find("cannot be read", at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(said(), 2u) << log.text();
  // A missing file is no fault: nothing moved, nothing said.
  std::filesystem::remove_all(dir);
  (void)Settings::load(path);
  EXPECT_EQ(said(), 2u);
}

// A save killed between its temporary and the rename leaves ".settings.json.tmp-*": removed
// at start, and only those.
TEST(Settings, StartRemovesTheTemporariesOfKilledSaves) {
  zvt::testing::TempHome home;
  const std::string dir = home.path() + "/config/orvane";
  ASSERT_TRUE(base::make_dirs(dir, 0700));
  // Two names carry the prefix of a temporary; the settings file itself and an unrelated file
  // ending in .tmp must survive.
  for (const char* name : {".settings.json.tmp-a1B2c3", ".settings.json.tmp-ZZZZZZ", "settings.json", "notes.tmp"})
    ASSERT_TRUE(base::write_file_atomic(dir + "/" + name, "x", 0600));
  Settings::removeTemporaries(dir + "/settings.json");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir)) left.push_back(e.path().filename());
  // A directory iterator gives no particular order, so the names are sorted before they are
  // compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"notes.tmp", "settings.json"}));
}

TEST(Settings, XdgFolders) {
  const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
  const char* oldState = std::getenv("XDG_STATE_HOME");
  // Copied before the first setenv, which may invalidate the pointers getenv returned.
  std::string keepConfig = oldConfig ? oldConfig : "", keepState = oldState ? oldState : "";
  ::setenv("XDG_CONFIG_HOME", "/x/config", 1);
  ::setenv("XDG_STATE_HOME", "relative", 1);  // not absolute: ignored
  EXPECT_EQ(Settings::defaultPath(), "/x/config/orvane/settings.json");
  // With the relative value ignored, the path falls back to the default state folder below the
  // home directory.
  EXPECT_EQ(WindowFrames::defaultPath(), base::home_dir() + "/.local/state/orvane/windows.json");
  // An unset variable is unset again rather than set to an empty string, so later tests in this
  // process see what they would have seen. The checks above are EXPECT, not ASSERT, so a failed
  // one still reaches this cleanup.
  if (oldConfig) ::setenv("XDG_CONFIG_HOME", keepConfig.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
  if (oldState) ::setenv("XDG_STATE_HOME", keepState.c_str(), 1);
  else ::unsetenv("XDG_STATE_HOME");
}

}  // namespace
}  // namespace orvane
