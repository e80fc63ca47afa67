/*
 * Checks the saved-terminal file through real files in a temporary folder. Each fixture test gets
 * its own folder, writes either through writeSaved or as hand-made text, and reads back with
 * loadSaved, so encoding, file modes, load rules and failed writes are seen the way a caller sees
 * them. The base64 test needs no files and stands apart from the fixture.
 */
#include "server/localterm/saved.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/file.hpp"

namespace zvt::localterm {
namespace {

namespace fs = std::filesystem;

struct SavedTest : ::testing::Test {
  // The process id and the test name keep parallel runs and sibling tests out of each other's
  // folders.
  fs::path dir = fs::temp_directory_path() / ("lt-saved-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override {
    // FailedWriteLeavesNoTemporary takes away write permission, and an assertion may end it before
    // it is given back; without this line remove_all could not empty the folder.
    fs::permissions(dir, fs::perms::owner_all);
    fs::remove_all(dir);
  }
  std::string file(const std::string& n) { return (dir / n).string(); }
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next call reads it. Opening it truncates, so one name can serve several cases.
  void write(const std::string& n, const std::string& text) { std::ofstream(dir / n) << text; }
};

TEST(Base64, RoundTripsAndRefusesOtherText) {
  // The samples cover each padding length, and the last one passes its length explicitly because a
  // plain literal would end at the NUL.
  for (const std::string& raw : std::vector<std::string>{"", "a", "ab", "abc", "\x1b[0m", std::string("\0\xff\x80", 3)}) {
    std::string back;
    ASSERT_TRUE(base64Decode(base64Encode(raw), back));
    EXPECT_EQ(back, raw);
  }
  EXPECT_EQ(base64Encode("\x1b[0m"), "G1swbQ==");
  std::string out;
  // In turn: a length that is not a multiple of four, too much padding, padding in the middle, a
  // character outside the alphabet, and padding at the front.
  for (const char* bad : {"abc", "a===", "ab=c", "ab*d", "=abc"}) EXPECT_FALSE(base64Decode(bad, out)) << bad;
}

TEST_F(SavedTest, WritesCompactPrivateFileAndReadsItBack) {
  savedTerm a;
  a.id = "t1";
  a.dir = "/tmp";
  a.shellId = "/bin/sh";
  a.shellName = "sh";
  a.created = 1700000000123;
  a.lastActive = 1700000000456;
  a.exitCode = 3;
  a.seq = 9;
  a.tail = "hi\r\n";
  a.cols = 100;
  a.rows = 30;
  // The second record differs in the optional parts: it has a title but no tail and no size, so
  // the expected text shows both forms of each.
  savedTerm b = a;
  b.id = "t2";
  b.title = "mine";
  b.tail.clear();
  b.cols = b.rows = 0;
  // The sub folder does not exist yet, so writeSaved has to create it and its mode can be checked
  // too.
  std::string path = file("sub/localterms.json");
  ASSERT_TRUE(writeSaved(path, {a, b}).has_value());
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file("sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto text = base::read_file(path);
  ASSERT_TRUE(text.has_value());
  // The exact text pins key order, the absence of spaces, the null tail and the omitted title,
  // cols and rows. The four bytes of "hi\r\n" become aGkNCg==.
  EXPECT_EQ(*text,
            R"({"version":1,"terms":[{"id":"t1","dir":"/tmp","shellId":"/bin/sh","shellName":"sh","created":1700000000123,)"
            R"("lastActive":1700000000456,"exitCode":3,"seq":9,"tail":"aGkNCg==","cols":100,"rows":30},)"
            R"({"id":"t2","title":"mine","dir":"/tmp","shellId":"/bin/sh","shellName":"sh","created":1700000000123,)"
            R"("lastActive":1700000000456,"exitCode":3,"seq":9,"tail":null}]})");
  auto back = loadSaved(path, 50);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].tail, "hi\r\n");
  EXPECT_EQ(back[0].cols, 100);
  EXPECT_EQ(back[1].title, "mine");
  EXPECT_EQ(back[1].tail, "");
}

TEST_F(SavedTest, LoadRules) {
  // Sixty good records, t0 to t59, against a limit of 50. The version is 7 because the loader does
  // not look at that field.
  std::string many = R"({"version":7,"terms":[)";
  for (int i = 0; i < 60; ++i) many += (i ? "," : "") + std::string(R"({"id":"t)") + std::to_string(i) + R"(","dir":"/"})";
  many += "]}";
  struct Case {
    std::string name, text;
    std::vector<std::string> ids;
  } cases[] = {
      {"other version, unknown keys", R"({"version":7,"x":1,"terms":[{"id":"a","dir":"/","more":[1]}]})", {"a"}},
      {"duplicate id, empty dir, empty id",
       R"({"terms":[{"id":"a","dir":"/"},{"id":"a","dir":"/x"},{"id":"b","dir":""},{"id":"","dir":"/"}]})", {"a"}},
      {"not json", "{", {}},
      {"wrong shape", R"({"terms":{"id":"a"}})", {}},
      {"wrong type", R"({"terms":[{"id":5,"dir":"/"}]})", {}},
      {"bad tail", R"({"terms":[{"id":"a","dir":"/","tail":"***"}]})", {}},
  };
  // The last four cases expect no ids since one bad value spoils the file; the duplicate case
  // still keeps its first record.
  for (const auto& c : cases) {
    write("f.json", c.text);
    std::vector<std::string> ids;
    for (const auto& r : loadSaved(file("f.json"), 50)) ids.push_back(r.id);
    EXPECT_EQ(ids, c.ids) << c.name;
  }
  write("many.json", many);
  auto fifty = loadSaved(file("many.json"), 50);
  ASSERT_EQ(fifty.size(), 50u);
  EXPECT_EQ(fifty.back().id, "t49");
  EXPECT_TRUE(loadSaved(file("missing.json"), 50).empty());
  EXPECT_TRUE(loadSaved("", 50).empty());
}

TEST_F(SavedTest, LongTailKeepsItsLast64KiBFromALineStart) {
  // The tail is 102400 bytes, so its last 65536 start at offset 36864 and the line feed sits at
  // 36964.
  std::string tail = std::string(100 << 10, 'a');
  // A line feed 100 bytes into the last 64 KiB.
  tail[tail.size() - kTailSize + 100] = '\n';
  savedTerm r;
  r.id = "t";
  r.dir = "/";
  r.tail = tail;
  ASSERT_TRUE(writeSaved(file("l.json"), {r}).has_value());
  auto back = loadSaved(file("l.json"), 50);
  ASSERT_EQ(back.size(), 1u);
  // The 100 bytes before the line feed and the line feed itself go: 65536 - 101 = 65435.
  EXPECT_EQ(back[0].tail.size(), kTailSize - 101);
}

TEST_F(SavedTest, FailedWriteLeavesNoTemporary) {
  savedTerm r;
  r.id = "t";
  r.dir = "/";
  // The rename fails: a folder (not empty) stands where the file goes.
  fs::create_directories(dir / "localterms.json" / "x");
  EXPECT_FALSE(writeSaved(file("localterms.json"), {r}).has_value());
  // The blocking folder must be the sole entry; a temporary left by the failed write would show up
  // here.
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().filename(), "localterms.json");
  if (::geteuid() == 0) return;  // root writes into read-only folders
  fs::remove_all(dir / "localterms.json");
  ASSERT_TRUE(writeSaved(file("localterms.json"), {r}).has_value());
  // Without write permission on the folder no new file can be created in it, so this write fails
  // at a different step from the rename above.
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  r.id = "u";
  EXPECT_FALSE(writeSaved(file("localterms.json"), {r}).has_value());
  fs::permissions(dir, fs::perms::owner_all);
  // The earlier record is still there, which shows that a failed write leaves the old file whole.
  EXPECT_EQ(loadSaved(file("localterms.json"), 50).at(0).id, "t");
}

}  // namespace
}  // namespace zvt::localterm
