/*
 * These tests run a real Manager over a temporary folder and check both its replies and the files
 * it leaves there. Input such as config.json or windows.json is written before the Manager is
 * built, because construction is when it gets loaded. Replies to SetConfig and SetUploadTTL are
 * collected by Frames and read as soon as the call returns. The upload sweep also runs in the
 * background, so those tests reset the Manager, which waits for it, before checking what is left.
 * Table-driven cases cover the clamping of numbers and the parsing of names.
 */
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/file.hpp"
#include "server/window/core/config.hpp"
#include "server/window/core/device.hpp"
#include "server/window/core/manager.hpp"
#include "server/window/core/testutil.hpp"
#include "server/uploads/uploads.hpp"

namespace zvt::window {
namespace {

using testutil::TempDir;
namespace fs = std::filesystem;

// The returned function captures this object by address, so the Frames must stay in place for as
// long as a reply can arrive. Nothing guards the vector: it suits replies delivered before the
// call under test returns.
struct Frames {
  std::vector<protocol::Outbound> got;
  ReplyFn fn() {
    return [this](const protocol::Outbound& f) { got.push_back(f); };
  }
};

// config.json is read and written beside the windows.json path given here, which is why tests
// place both files directly in the folder.
std::unique_ptr<Manager> managerIn(const TempDir& dir, ManagerOptions opts = {}) {
  return NewManager(nullptr, "", dir.path(), dir.file("windows.json"), base::Context::Background(),
                    std::move(opts));
}

// An absent compactAtWan gives 10, while 3 and 5 are raised to 7 and both 97 and -1 become 0. The
// keep value goes into 0 to 16 (-1 gives 0, 20 gives 16) but stays unset when absent. For the
// supervisor, 0 means the default (5 rounds, 2 stalls), and the upper limits are 500 and 50.
TEST(Config, LoadClampsAndSaveWritesTheDefaults) {
  struct Case {
    const char* name;
    const char* json;
    int64_t compactAt;
    std::optional<int64_t> keep;
    int64_t maxRounds, stallRounds;
  } cases[] = {
      {"no keys", "{}", 10, std::nullopt, 5, 2},
      {"raised to 7", R"({"compactAtWan":3,"compactKeepWan":-1})", 7, 0, 5, 2},
      {"5 is raised too", R"({"compactAtWan":5,"compactKeepWan":20})", 7, 16, 5, 2},
      {"above 96", R"({"compactAtWan":97,"supervisor":{"maxRounds":0,"stallRounds":99}})", 0, std::nullopt, 5, 50},
      {"zero stays zero", R"({"compactAtWan":0,"supervisor":{"maxRounds":900,"stallRounds":0}})", 0, std::nullopt,
       500, 2},
      {"negative", R"({"compactAtWan":-1,"compactKeepWan":16,"supervisor":{"maxRounds":7,"stallRounds":3}})", 0, 16,
       7, 3},
      {"key case ignored", R"({"COMPACTATWAN":50})", 50, std::nullopt, 5, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testutil::writeText(dir.file("config.json"), c.json, 0644);
    auto m = managerIn(dir);
    EXPECT_EQ(testutil::fileMode(dir.file("config.json")), 0600);  // loading tightens the mode
    EXPECT_EQ(m->compactAtWanSetting(), c.compactAt);
    EXPECT_EQ(m->compactKeepWanSetting(), c.keep);
    EXPECT_EQ(m->supervisorSettings().maxRounds, c.maxRounds);
    EXPECT_EQ(m->supervisorSettings().stallRounds, c.stallRounds);

    ::chmod(dir.file("config.json").c_str(), 0644);
    // The mode was loosened again just above, so the 0600 checked next can come only from this
    // save and not from the earlier load.
    m->saveAppConfig();
    EXPECT_EQ(testutil::fileMode(dir.file("config.json")), 0600);
    auto again = loadConfig(dir.file("config.json"));
    ASSERT_TRUE(again.loaded());
    // A zero has to be written out as well: were it left out, the next load would take the absent
    // key for the default of 10.
    EXPECT_EQ(again.cfg.compactAtWan, std::optional<int64_t>(c.compactAt));  // always written
    EXPECT_EQ(again.cfg.compactKeepWan, c.keep);  // absent stays absent
    ASSERT_TRUE(again.cfg.supervisor);
    EXPECT_EQ(again.cfg.supervisor->maxRounds, c.maxRounds);
  }
}

TEST(Config, RoundTripsEverySetting) {
  TempDir dir;
  appConfig c;
  c.settingsPath = "/s.json";
  protocol::MCPServerInfo mcp;
  mcp.name = "m";
  mcp.transport = "stdio";
  mcp.command = "x";
  // Listed with B first, whereas the encoded text checked further down has A first.
  mcp.env = {{"B", "2"}, {"A", "1"}};
  c.mcpServers = {mcp};
  c.hooks = {{"h", "PreToolUse", "Bash", "echo", true}};
  c.proxyUrl = "http://127.0.0.1:1080";
  c.proxyEnabled = true;
  c.proxyRev = 3;
  c.currentAccount = "claude-2";
  c.mainAccountRemoved = true;
  c.uploadTtlHours = 48;
  c.compactAtWan = 20;
  c.compactKeepWan = 4;
  c.keepAwakeOff = true;
  c.askToolsOff = true;
  c.autoSwitchAccount = true;
  c.autoRestoreModel = true;
  c.autoRestoreTarget = {{"claude", "opus"}};
  c.quotaWarned = {{"claude|5h", {0, 80, 1700000000}}};
  c.supervisor = protocol::SupervisorSettings{true, 9, 3, true, "goal", "sonnet", "tests pass"};
  // Only w1 and w3 are on. Their prefixes "<<" and "[" join to "<<\n["; w3 has an empty suffix,
  // which is skipped, and w2 is off, so the joined suffix is just ">>" without the "!".
  c.wrapItems = {{"w1", "T", "<<", ">>", true}, {"w2", "", "", "!", false}, {"w3", "", "[", "", true}};
  // Already holds every wrap the settings give (the joined global prefix too), so loading learns nothing new.
  c.wrapHistory_ = wrapHistory{{"<<", "<<\n["}, {">>"}, true};
  testutil::writeText(dir.file("config.json"), encodeConfig(c));

  auto m = managerIn(dir);
  EXPECT_EQ(m->getSettings(), "/s.json");
  EXPECT_EQ(m->accounts.currentAccountID(), "claude-2");
  EXPECT_EQ(m->quota.warnedSnapshot().at("claude|5h").level, 80);
  EXPECT_FALSE(m->KeepAwakeEnabled());
  EXPECT_FALSE(m->awake->Enabled());
  EXPECT_TRUE(askToolsOff());
  // The flag is shared by the whole process, so it is put back for the tests that follow. The save
  // below must still write askToolsOff as on, since the Manager's own setting has not changed.
  setAskToolsOff(false);
  ::unlink(dir.file("config.json").c_str());
  // The file was deleted just above, so the text compared next must come from this save and not be
  // left over from the setup.
  m->saveAppConfig();
  EXPECT_EQ(base::read_file(dir.file("config.json")).value_or(""), encodeConfig(c));
  // Map keys sorted, only settingsPath kept when empty.
  EXPECT_NE(encodeConfig(c).find("\"env\": {\n        \"A\": \"1\",\n        \"B\": \"2\""), std::string::npos);
  EXPECT_EQ(encodeConfig(appConfig{}), "{\n  \"settingsPath\": \"\"\n}");

  auto f = m->configFrame("r1");
  EXPECT_EQ(f.type, "config");
  EXPECT_EQ(f.reqId, "r1");
  EXPECT_EQ(f.path, "/s.json");
  EXPECT_EQ(f.dir, m->browseRoot);
  EXPECT_EQ(f.uploadTtlHours, 48);
  EXPECT_EQ(f.globalWrapPrefix, "<<\n[");
  EXPECT_EQ(f.globalWrapSuffix, ">>");
  EXPECT_EQ(f.compactAtWan, std::optional<int64_t>(20));
  EXPECT_EQ(f.keepAwake, std::optional<bool>(false));
  EXPECT_EQ(f.autoSwitch, std::optional<bool>(true));
  EXPECT_EQ(f.autoRestoreModel, std::optional<bool>(true));
  ASSERT_TRUE(f.supervisor);
  EXPECT_EQ(f.supervisor->criteria, "tests pass");
}

TEST(Config, CorruptFileIsSetAsideNotOverwritten) {
  TempDir dir;
  testutil::writeText(dir.file("config.json"), R"({"settingsPath": "/keep.json", )");
  testutil::LogCapture log;
  auto m = managerIn(dir);
  EXPECT_EQ(m->getSettings(), "");  // defaults
  EXPECT_EQ(m->compactAtWanSetting(), 10);
  std::string aside;
  // The end of the copy's name varies from run to run, so the folder is searched by prefix.
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("config.json.corrupt-")) aside = e.path().string();
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(base::read_file(aside).value_or(""), R"({"settingsPath": "/keep.json", )");
  EXPECT_NE(log.text().find("config.json: corrupt ("), std::string::npos);
  EXPECT_NE(log.text().find(aside), std::string::npos);
  m->saveAppConfig();  // the next save writes a fresh file beside the copy
  EXPECT_TRUE(loadConfig(dir.file("config.json")).loaded());
  EXPECT_EQ(base::read_file(aside).value_or(""), R"({"settingsPath": "/keep.json", )");
}

TEST(Config, SetConfigAndUploadTTL) {
  TempDir dir;
  testutil::writeText(dir.file("settings.json"), "{}");
  fs::create_directory(dir.file("folder"));
  auto m = managerIn(dir);
  m->LanAddrFn = [] { return "192.168.1.5:7777"; };

  Frames r;
  m->SetConfig(r.fn(), "1", dir.file("settings.json"));
  m->SetConfig(r.fn(), "2", dir.file("folder"));
  m->SetConfig(r.fn(), "3", dir.file("missing.json"));
  // The part before the zero byte names a file that exists. A check that stopped there, as C path
  // calls do, would accept it; the whole string has to be refused.
  m->SetConfig(r.fn(), "4", dir.file("settings.json") + std::string(1, '\0') + ".other");
  ASSERT_EQ(r.got.size(), 4u);
  EXPECT_EQ(r.got[0].type, "config");
  EXPECT_EQ(r.got[0].path, dir.file("settings.json"));
  EXPECT_EQ(r.got[0].lanAddr, "192.168.1.5:7777");
  EXPECT_FALSE(r.got[0].supervisor) << "the short frame carries only the core keys";
  // Replies arrive in call order and carry the request's own id, so index 1 answers request "2".
  for (int i : {1, 2, 3}) {
    EXPECT_EQ(r.got[i].type, "error");
    EXPECT_EQ(r.got[i].reqId, std::to_string(i + 1));
    EXPECT_EQ(r.got[i].MsgKey, "配置文件不存在或不是文件");
  }
  // The three refused requests came after the accepted one and must leave its path alone, both in
  // memory and on disk.
  EXPECT_EQ(m->getSettings(), dir.file("settings.json"));
  EXPECT_EQ(loadConfig(dir.file("config.json")).cfg.settingsPath, dir.file("settings.json"));

  r.got.clear();
  // An empty path is not an error: it clears the setting, and the reply then has no "path" key at
  // all.
  m->SetConfig(r.fn(), "4", "");
  EXPECT_EQ(m->getSettings(), "");
  EXPECT_EQ(protocol::to_json(r.got.at(0)).find("\"path\""), std::string::npos);

  // Hours are held to 0 through 8760: -5 becomes 0, and 8761 and 9000 become 8760. The reply, the
  // getter and the saved file must agree on the clamped value.
  struct Case {
    int64_t hours, want;
  } cases[] = {{-5, 0}, {9000, 8760}, {8760, 8760}, {8761, 8760}, {24, 24}};
  for (const auto& c : cases) {
    r.got.clear();
    m->SetUploadTTL(r.fn(), "t", c.hours);
    EXPECT_EQ(m->uploadTTL(), c.want) << c.hours;
    EXPECT_EQ(r.got.at(0).uploadTtlHours, c.want);
    EXPECT_EQ(loadConfig(dir.file("config.json")).cfg.uploadTtlHours, c.want);
  }
  EXPECT_EQ(testutil::fileMode(dir.file("config.json")), 0600);
}

TEST(Config, SettingsForWindowPrefersTheFoldersOwnFile) {
  TempDir dir;
  auto m = managerIn(dir);
  testutil::writeText(dir.file("global.json"), "{}");
  Frames r;
  // SetConfig refuses a path that is not an existing file, so global.json has to be written first.
  m->SetConfig(r.fn(), "", dir.file("global.json"));
  fs::create_directories(dir.file("a/.claude"));
  fs::create_directories(dir.file("b/.claude/settings.local.json"));  // a folder of that name
  testutil::writeText(dir.file("a/.claude/settings.local.json"), "{}");
  Window a("a", dir.file("a"), ""), b("b", dir.file("b"), "");
  EXPECT_EQ(m->settingsForWindow(a), dir.file("a/.claude/settings.local.json"));
  // A directory at the expected path does not count as the folder's own settings, so b falls back
  // to the global file.
  EXPECT_EQ(m->settingsForWindow(b), dir.file("global.json"));
}

// Sets both the access and the modification time to now minus the age. utime follows symlinks, so
// a call on a link would age its target instead.
void setAge(const std::string& path, std::chrono::hours age) {
  auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - age);
  struct utimbuf times{t, t};
  ::utime(path.c_str(), &times);
}

// A file goes only if it is in the list, older than the retention and a regular file. Each
// survivor misses one condition: old-foreign.png is not listed, new-owned.png is recent, old-dir
// is a directory.
TEST(Uploads, SweepRemovesOnlyOwnedOldFiles) {
  TempDir dir;
  std::string up = dir.file("proj/uploads");
  fs::create_directories(up);
  for (const char* n : {"old-owned.png", "old-foreign.png", "new-owned.png"})
    testutil::writeText(base::path_join(up, n), "x");
  fs::create_directory(base::path_join(up, "old-dir"));
  uploads::Note(up, "old-owned.png");
  uploads::Note(up, " sub/new-owned.png ");  // only the base name is kept
  uploads::Note(up, "old-dir");
  uploads::Note(up, ".quorrel-uploads");  // the list never lists itself
  for (const char* n : {"old-owned.png", "old-foreign.png", "old-dir"}) setAge(base::path_join(up, n), std::chrono::hours(30));
  // Four names were noted and three come back; " sub/new-owned.png " has lost its spaces as well
  // as its folder.
  EXPECT_EQ(uploads::Owned(up), (std::set<std::string>{"new-owned.png", "old-dir", "old-owned.png"}));

  // Two windows share one project folder, yet the log line checked at the end must count the
  // removed file once.
  testutil::writeText(dir.file("windows.json"),
                      R"([{"id":"w","dir":")" + dir.file("proj") + R"(","title":"t"},
                          {"id":"v","dir":")" + dir.file("proj") + R"(","title":"u"}])");
  testutil::writeText(dir.file("config.json"), R"({"uploadTtlHours":24})");
  testutil::LogCapture log;
  auto m = managerIn(dir);  // the janitor sweeps once at start
  // The first sweep runs on another thread, so this polls for up to 500 × 10 ms, about 5 seconds,
  // and stops as soon as the file is gone.
  for (int i = 0; i < 500 && fs::exists(base::path_join(up, "old-owned.png")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  m.reset();  // stops the janitor
  EXPECT_FALSE(fs::exists(base::path_join(up, "old-owned.png")));
  EXPECT_TRUE(fs::exists(base::path_join(up, "old-foreign.png")));
  EXPECT_TRUE(fs::exists(base::path_join(up, "new-owned.png")));
  EXPECT_TRUE(fs::is_directory(base::path_join(up, "old-dir")));
  // A removed file also leaves the list, while the directory stays listed because it was not
  // removed.
  EXPECT_EQ(uploads::Owned(up), (std::set<std::string>{"new-owned.png", "old-dir"}));
  EXPECT_NE(log.text().find("uploads janitor: removed 1 file(s) older than 24h"), std::string::npos) << log.text();
}

// The file is listed and 400 days old, so it survives only because a retention of 0 means no
// limit, not a limit of zero hours. There is no config.json here, so the default is tested first,
// then -5, which is clamped to 0.
TEST(Uploads, ZeroRetentionKeepsEverything) {
  TempDir dir;
  std::string up = dir.file("p/uploads");
  fs::create_directories(up);
  testutil::writeText(base::path_join(up, "a"), "x");
  uploads::Note(up, "a");
  setAge(base::path_join(up, "a"), std::chrono::hours(24 * 400));
  testutil::writeText(dir.file("windows.json"), R"([{"id":"w","dir":")" + dir.file("p") + R"(","title":"t"}])");
  auto m = managerIn(dir);
  m->sweepUploads();
  Frames r;
  m->SetUploadTTL(r.fn(), "", -5);
  m.reset();  // waits for the sweep SetUploadTTL started
  EXPECT_TRUE(fs::exists(base::path_join(up, "a")));
  uploads::Forget(up, {"a"});
  EXPECT_FALSE(fs::exists(base::path_join(up, ".quorrel-uploads")));  // no name left
}

// Retention is 0, which turns off removal of listed uploads, yet partials still go by their own
// age limit: one 30 hours old is removed, one 1 hour old stays.
TEST(Uploads, AbandonedPartialsGoWhateverTheRetention) {
  TempDir dir;
  std::string up = dir.file("p/uploads");
  fs::create_directories(up);
  testutil::writeText(dir.file("victim"), "keep");
  setAge(dir.file("victim"), std::chrono::hours(48));
  // The target is an old regular file, so a sweep that followed the link could take it for an
  // abandoned partial. Both the link and the file behind it must survive.
  fs::create_symlink(dir.file("victim"), base::path_join(up, ".wspart-link"));
  fs::create_directory(base::path_join(up, ".wspart-dir"));
  struct Case {
    const char* name;
    int ageHours;
    bool kept;
  } cases[] = {
      {".wspart-old.bin", 30, false},
      {".wspart-fresh.bin", 1, true},  // an upload still coming in
      {"old.bin", 30, true},           // not a partial and not in the list
      {"wspart-old.bin", 30, true},
  };
  for (const auto& c : cases) {
    testutil::writeText(base::path_join(up, c.name), "12");
    setAge(base::path_join(up, c.name), std::chrono::hours(c.ageHours));
  }
  // Aged like the removed partial, so that being a directory is what keeps it.
  setAge(base::path_join(up, ".wspart-dir"), std::chrono::hours(30));
  testutil::writeText(dir.file("windows.json"), R"([{"id":"w","dir":")" + dir.file("p") + R"(","title":"t"}])");
  testutil::writeText(dir.file("config.json"), R"({"uploadTtlHours":0})");
  testutil::LogCapture log;
  auto m = managerIn(dir);
  m->sweepUploads();
  m.reset();
  for (const auto& c : cases) EXPECT_EQ(fs::exists(base::path_join(up, c.name)), c.kept) << c.name;
  EXPECT_TRUE(fs::is_symlink(base::path_join(up, ".wspart-link")));
  EXPECT_TRUE(fs::is_directory(base::path_join(up, ".wspart-dir")));
  EXPECT_EQ(base::read_file(dir.file("victim")).value_or(""), "keep");
  EXPECT_NE(log.text().find("removed 1 abandoned partial upload(s)"), std::string::npos) << log.text();
}

// PRETTY_NAME wins when present; otherwise NAME and VERSION_ID are joined with a space, as in
// "Fedora 40", or NAME stands alone. Single and double quotes are stripped, and empty text gives
// an empty name.
TEST(Device, OsReleaseNames) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"NAME=Fedora\nVERSION_ID=40\n", "Fedora 40"},
      {"# comment\nNAME='Arch Linux'\n", "Arch Linux"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(osReleaseName(c.text), c.want) << c.text;
  TempDir dir;
  auto m = managerIn(dir);
  // The values depend on the machine running the test, so only their presence can be checked.
  auto [host, os] = m->DeviceInfo();
  EXPECT_FALSE(host.empty());
  EXPECT_FALSE(os.empty());
}

}  // namespace
}  // namespace zvt::window

namespace zvt::window {
namespace {

// A save the disk does not take is never reported as done, and is saved again once the
// disk takes it, without waiting for another change.
TEST(Config, FailedSaveIsReportedAndRetried) {
  TempDir dir;
  const std::string state = dir.file("state");
  fs::create_directory(state);
  ManagerOptions opts;
  // A short interval lets the retry happen well within the wait below.
  opts.saveRetryEvery = std::chrono::milliseconds(20);
  auto m = NewManager(nullptr, "", dir.path(), state + "/windows.json", base::Context::Background(), opts);
  // The disk stops taking the saves: a file stands where the state folder was.
  fs::remove_all(state);
  // A regular file in the folder's place makes every write below that path fail, even for root,
  // whom permission bits would not stop.
  testutil::writeText(state, "a file where the state folder should be");
  Frames f;
  m->SetUploadTTL(f.fn(), "r1", 48);
  ASSERT_EQ(f.got.size(), 1u);
  EXPECT_EQ(f.got[0].type, "error");
  EXPECT_EQ(f.got[0].MsgKey, "设置没能保存到磁盘,稍后会自动重试");
  EXPECT_FALSE(m->persist());

  fs::remove(state);
  fs::create_directory(state);
  bool saved = false;
  // Waits up to about 10 seconds for both files. No call is made on the Manager meanwhile, so only
  // its own retry can create them.
  for (int i = 0; i < 1000 && !saved; ++i) {
    saved = fs::exists(state + "/config.json") && fs::exists(state + "/windows.json");
    if (!saved) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(saved) << "the failed saves were not tried again";
  // The 48 answered with an error was still kept in memory, and it is the value the retry writes.
  EXPECT_NE(base::read_file(state + "/config.json").value_or("").find("48"), std::string::npos);
  m->SetUploadTTL(f.fn(), "r2", 24);
  EXPECT_EQ(f.got.back().type, "config");
}

}  // namespace
}  // namespace zvt::window
