#include "server/window/accounts/runtime/accounts.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/file.hpp"

namespace zvt::window {
namespace {

namespace fs = std::filesystem;

class Accounts : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zvt-accounts-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    home_ = root_ + "/home";
    fs::create_directories(home_);
    setenv("HOME", home_.c_str(), 1);
    store_ = root_ + "/state/windows.json";
    fs::create_directories(root_ + "/state");
  }
  void TearDown() override {
    setenv("HOME", old_home_.c_str(), 1);
    fs::remove_all(root_);
  }
  void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }
  std::string root_, home_, store_, old_home_;
};

TEST_F(Accounts, ExpandHomeAndFolders) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"~", home_},
      {"~/x/y", home_ + "/x/y"},
      {"~\\x", home_ + "/x"},
      {"~bob/x", "~bob/x"},
      {"/abs/x", "/abs/x"},
      {"rel", "rel"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandHome(c.in), c.want) << c.in;

  EXPECT_EQ(engineHomeDir("copilot", ""), home_ + "/.copilot");
  EXPECT_EQ(engineHomeDir("codex", ""), home_ + "/.codex");
  EXPECT_EQ(engineHomeDir("somethingelse", ""), home_ + "/.claude");
  EXPECT_EQ(engineHomeDir("grok", "~/.grok-2"), home_ + "/.grok-2");
  EXPECT_EQ(slotDir("claude", 2), home_ + "/.claude-2");
  EXPECT_FALSE(HasClaudeCredentials(""));
  EXPECT_TRUE(HasClaudeCredentials(home_ + "/.claude-2"));  // even without credentials in it
  EXPECT_EQ(kindExecutable("gemini"), "agy");
  EXPECT_EQ(kindExecutable("codex"), "codex");
}

TEST_F(Accounts, LoadSaveAndCorruption) {
  EXPECT_TRUE(LoadEngineInstances(store_).empty());
  EXPECT_FALSE(engineStoreCorrupt(store_));
  EXPECT_EQ(enginesPath(""), "");
  EXPECT_FALSE(SaveEngineInstances("", {}).has_value());

  write(root_ + "/state/engines.json", "");
  EXPECT_FALSE(engineStoreCorrupt(store_));
  EXPECT_TRUE(LoadEngineInstances(store_).empty());

  write(root_ + "/state/engines.json", R"({"id":"claude"})");
  EXPECT_TRUE(engineStoreCorrupt(store_));
  EXPECT_TRUE(LoadEngineInstances(store_).empty());

  write(root_ + "/state/engines.json", R"([{"ID":"claude-2","kind":"claude","accountDir":7}])");
  EXPECT_TRUE(engineStoreCorrupt(store_));

  // A stale temporary file with wider bits must not widen the saved file.
  write(root_ + "/state/engines.json.tmp", "junk");
  ::chmod((root_ + "/state/engines.json.tmp").c_str(), 0644);
  EngineInstance main_entry, slot;
  main_entry.ID = "claude";
  main_entry.Kind = "claude";
  main_entry.Label = "Main";
  main_entry.Token = "tok-secret";
  slot.ID = "claude-2";
  slot.Kind = "claude";
  slot.AccountDir = "~/.claude-2";
  slot.ShareMemory = false;
  const std::vector<EngineInstance> list = {main_entry, slot};
  ASSERT_TRUE(SaveEngineInstances(store_, list).has_value());
  ASSERT_TRUE(SaveEngineInstances(store_, list).has_value());
  EXPECT_FALSE(fs::exists(root_ + "/state/engines.json.tmp"));
  struct stat st{};
  ASSERT_EQ(::stat((root_ + "/state/engines.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = base::read_file(root_ + "/state/engines.json");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "[\n"
            "  {\n"
            "    \"id\": \"claude\",\n"
            "    \"kind\": \"claude\",\n"
            "    \"label\": \"Main\",\n"
            "    \"accountDir\": \"\",\n"
            "    \"token\": \"tok-secret\"\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"claude-2\",\n"
            "    \"kind\": \"claude\",\n"
            "    \"label\": \"\",\n"
            "    \"accountDir\": \"~/.claude-2\",\n"
            "    \"shareMemory\": false\n"
            "  }\n"
            "]");
  EXPECT_EQ(LoadEngineInstances(store_), list);
  EXPECT_FALSE(engineStoreCorrupt(store_));
}

TEST_F(Accounts, UnreadableStoreIsSetAsideAtStart) {
  const std::string file = root_ + "/state/engines.json";
  auto asides = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_ + "/state"))
      if (e.path().filename().string().starts_with("engines.json.bad-")) out.push_back(e.path().string());
    return out;
  };
  struct Case {
    const char* text;  // nullptr: no file
    bool aside;
  } cases[] = {
      {nullptr, false},
      {"", false},
      {R"([{"id":"claude-2","kind":"claude"}])", false},
      {R"([{"id":"claude-2","kind":"cla)", true},  // cut mid-write by an earlier version
      {R"({"id":"claude"})", true},
  };
  int moved = 0;
  for (const auto& c : cases) {
    fs::remove(file);
    if (c.text) write(file, c.text);
    std::string got = setAsideBadEngineStore(store_);
    EXPECT_EQ(!got.empty(), c.aside) << (c.text ? c.text : "(none)");
    if (c.aside) {
      moved++;
      EXPECT_FALSE(fs::exists(file));
      EXPECT_EQ(base::read_file(got).value_or(""), c.text) << "kept as it was";
    } else if (c.text) {
      EXPECT_EQ(base::read_file(file).value_or("?"), c.text) << "left in place";
    }
    // Two in the same second both stay.
    EXPECT_EQ(asides().size(), static_cast<size_t>(moved));
  }
}

TEST_F(Accounts, MergeNeverOverwrites) {
  const std::string src = root_ + "/src", dst = root_ + "/pool";
  write(src + "/a.jsonl", "new");
  write(src + "/notes", "mine");
  write(src + "/sub/x", "sx");
  write(src + "/fresh", "f");
  write(dst + "/a.jsonl", "old");
  write(dst + "/a.orphan-1.jsonl", "older");
  write(dst + "/notes", "theirs");
  write(dst + "/sub/x", "dx");
  ASSERT_TRUE(mergeInto(src, dst).has_value());
  EXPECT_EQ(*base::read_file(dst + "/a.jsonl"), "old");
  EXPECT_EQ(*base::read_file(dst + "/a.orphan-2.jsonl"), "new");
  EXPECT_EQ(*base::read_file(dst + "/notes.orphan-1"), "mine");
  EXPECT_EQ(*base::read_file(dst + "/sub/x"), "dx");
  EXPECT_EQ(*base::read_file(dst + "/sub/x.orphan-1"), "sx");
  EXPECT_EQ(*base::read_file(dst + "/fresh"), "f");
  EXPECT_FALSE(fs::exists(src + "/sub"));
  EXPECT_TRUE(fs::is_empty(src));

  // One folder named twice leaves every name where it is.
  ASSERT_TRUE(mergeInto(dst, dst).has_value());
  EXPECT_TRUE(fs::exists(dst + "/a.jsonl"));
  EXPECT_FALSE(fs::exists(dst + "/a.orphan-3.jsonl"));
}

TEST_F(Accounts, SharedMemoryLinks) {
  const std::string pool = home_ + "/.claude/projects";
  const std::string slot = home_ + "/.claude-2";
  // A real projects folder is merged into the pool and replaced by a link.
  write(slot + "/projects/p1/s.jsonl", "s");
  ASSERT_TRUE(EnsureSharedMemory(slot, pool).has_value());
  EXPECT_TRUE(fs::is_symlink(slot + "/projects"));
  EXPECT_EQ(*base::read_file(pool + "/p1/s.jsonl"), "s");

  // An existing link is left alone, wherever it points.
  const std::string slot3 = home_ + "/.claude-3";
  fs::create_directories(slot3);
  fs::create_directory_symlink("/nowhere", slot3 + "/projects");
  ASSERT_TRUE(EnsureSharedMemory(slot3, pool).has_value());
  EXPECT_EQ(fs::read_symlink(slot3 + "/projects"), "/nowhere");

  // A file in the way is kept and reported.
  const std::string slot4 = home_ + "/.claude-4";
  write(slot4 + "/projects", "a file");
  auto st = EnsureSharedMemory(slot4, pool);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("exists and is not a directory; leaving it (shared memory off)"), std::string::npos);
}

TEST_F(Accounts, SkillsPerItem) {
  const std::string pool = home_ + "/.claude/skills";
  const std::string k = home_ + "/.codex/skills";
  fs::create_directories(pool + "/alpha");
  fs::create_directories(pool + "/mine");
  fs::create_directories(pool + "/.hidden");
  write(pool + "/file.txt", "x");
  fs::create_directories(k + "/mine");  // the user's own folder of the same name stays
  fs::create_directory_symlink(pool + "/gone", k + "/gone");
  fs::create_directory_symlink("/elsewhere/gone", k + "/other");
  ASSERT_TRUE(LinkSkillsPerItem(k, pool).has_value());
  EXPECT_TRUE(fs::is_symlink(k + "/alpha"));
  EXPECT_FALSE(fs::is_symlink(k + "/mine"));
  EXPECT_FALSE(fs::exists(k + "/.hidden"));
  EXPECT_FALSE(fs::exists(k + "/file.txt"));
  EXPECT_FALSE(fs::is_symlink(k + "/gone"));
  EXPECT_TRUE(fs::is_symlink(k + "/other"));
  EXPECT_TRUE(LinkSkillsPerItem(k, k).has_value());
}

}  // namespace
}  // namespace zvt::window
