/*
 * Exercises checklist edits against real files in a temporary folder, with a real manager holding
 * a single window. Each case places a file, edits it through EditChecklist and compares the whole
 * text afterwards, so damage to neighbouring lines shows up too. Other cases cover the errors a
 * client receives, symbolic links in the path and the frame that PushChecklist broadcasts.
 */
#include "server/window/checklist/checklist.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "base/file.hpp"
#include "server/window/core/testutil.hpp"

namespace zvt::window {
namespace {

namespace fs = std::filesystem;
using protocol::Outbound;

// The window id and the checklist's name belong together: "Win-42abcdefgh" shortens to "win42abc",
// so changing the id means changing the path in SetUp.
class Checklist : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  std::unique_ptr<Manager> m;
  std::string work, file;

  void SetUp() override {
    work = dir.file("work");
    fs::create_directories(work);
    m = NewManager(nullptr, "", dir.path(), dir.file("windows.json"), base::Context::Background(), ManagerOptions{});
    auto w = std::make_shared<Window>("Win-42abcdefgh", work, "");
    // The manager's window map is changed under its lock.
    base::MutexLock l(m->mu);
    m->windows[w->ID] = w;
    file = work + "/.quorrel/checklist-win42abc.md";
  }
  void put(const std::string& text) {
    fs::create_directories(work + "/.quorrel");
    testutil::writeText(file, text);
  }
  // A missing file reads as "<missing>", which keeps it distinct from an empty one.
  std::string text() { return base::read_file(file).value_or("<missing>"); }
  // Returns only the error's key, or "" on success; tests that need the arguments call
  // EditChecklist directly.
  std::string edit(const std::string& op, int64_t index, const std::string& want, const std::string& t = "") {
    auto e = EditChecklist(*m, "Win-42abcdefgh", op, index, want, t);
    return e ? e->key : "";
  }
};

TEST(ShortID, LettersAndDigitsLowered) {
  EXPECT_EQ(supShortID("Win-42abcdefgh"), "win42abc");
  EXPECT_EQ(supShortID("--__"), "window");
  EXPECT_EQ(supShortID("a.B"), "ab");
}

// The expected text is passed with blanks around it, since both sides are trimmed before
// comparing. The mode check shows that the file was replaced by the newly created 0600 one.
TEST_F(Checklist, ToggleFlipsEveryMark) {
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {"- [ ] build it", "- [x] build it"},
      {"- [x] build it", "- [ ] build it"},
      {"  * [X] build it", "  * [ ] build it"},
      {"- [!] build it", "- [ ] build it"},
  };
  for (const auto& c : cases) {
    put(std::string("# Plan\n") + c.line + "\n");
    EXPECT_EQ(edit("toggle", 0, " build it "), "") << c.line;
    EXPECT_EQ(text(), std::string("# Plan\n") + c.want + "\n") << c.line;
    EXPECT_EQ(testutil::fileMode(file), 0600u);
  }
}

// The four lines hold two items, so the valid indexes are 0 and 1. Each refused edit must leave
// the file exactly as the first edit left it.
TEST_F(Checklist, EditKeepsTheTestTagAndStaleViewsAreRefused) {
  put("# Plan\n- [x] write parser [测试: 通过 3/3]\n- [ ] ship\nnotes\n");
  // A view that differs only by the tag and blanks still matches.
  EXPECT_EQ(edit("edit", 0, "  write parser ", "write the parser"), "");
  EXPECT_EQ(text(), "# Plan\n- [x] write the parser [测试: 通过 3/3]\n- [ ] ship\nnotes\n");

  const std::string before = text();
  // Three ways to be stale: the text differs ("ship it" against "ship"), the index is one past the
  // end, and the index is negative.
  EXPECT_EQ(edit("edit", 1, "ship it", "x"), "清单已被改动,请刷新后重试");
  EXPECT_EQ(edit("delete", 2, "ship"), "清单已被改动,请刷新后重试");
  EXPECT_EQ(edit("delete", -1, "ship"), "清单已被改动,请刷新后重试");
  EXPECT_EQ(edit("edit", 1, "ship", "   "), "内容不能为空");
  // The unknown operation is reported only once the item's text matches: "nope" gives the stale
  // error, "ship" reaches the operation error.
  EXPECT_EQ(edit("rename", 1, "nope"), "清单已被改动,请刷新后重试");
  auto bad = EditChecklist(*m, "Win-42abcdefgh", "rename", 1, "ship", "");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->key, "不支持的操作 %q");
  EXPECT_EQ(bad->args, (i18n::Args{"rename"}));
  EXPECT_EQ(text(), before);

  EXPECT_EQ(edit("delete", 1, "ship"), "");
  EXPECT_EQ(edit("add", 0, "", " test it "), "");
  EXPECT_EQ(text(), "# Plan\n- [x] write the parser [测试: 通过 3/3]\n- [ ] test it\nnotes\n");
  // Counts every entry except the checklist, which would reveal a temporary file left behind by an
  // edit.
  auto leftovers = 0;
  for (const auto& e : fs::directory_iterator(work + "/.quorrel")) leftovers += e.path().filename() != "checklist-win42abc.md";
  EXPECT_EQ(leftovers, 0);
}

// The blank add must fail before anything is written, so not even the file may exist. The first
// real add starts from one empty line, hence the newline at the head of the expected text.
TEST_F(Checklist, AddCreatesTheFileAndMissingFilesAreReported) {
  EXPECT_EQ(edit("toggle", 0, "x"), "清单文件不存在");
  EXPECT_EQ(edit("add", 0, "", "  "), "内容不能为空");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(edit("add", 0, "", "first"), "");
  EXPECT_EQ(text(), "\n- [ ] first\n");
  auto none = EditChecklist(*m, "nosuch", "add", 0, "", "x");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->key, "窗口不存在");
}

// Covers a link at both levels. With the folder linked, the add must fail and leave the target
// empty; with only the file linked, the toggle treats the checklist as missing and the target
// keeps its text.
TEST_F(Checklist, NeverWritesThroughALinkTheAgentPlanted) {
  const std::string outside = dir.file("outside");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, work + "/.quorrel");
  EXPECT_NE(edit("add", 0, "", "escape"), "");
  EXPECT_TRUE(fs::is_empty(outside));

  fs::remove(work + "/.quorrel");
  fs::create_directories(work + "/.quorrel");
  testutil::writeText(outside + "/real.md", "- [ ] secret\n");
  fs::create_symlink(outside + "/real.md", file);
  EXPECT_EQ(edit("toggle", 0, "secret"), "清单文件不存在");
  EXPECT_EQ(base::read_file(outside + "/real.md").value_or(""), "- [ ] secret\n");
}

// No supervisorFrame builder is set, so the default frame is expected. The push for the unknown
// window must add nothing, which is why exactly one frame is counted.
TEST_F(Checklist, PushSendsAnEmptySupervisorFrameUntilTheSupervisorAnswers) {
  std::mutex mu;
  std::vector<Outbound> got;
  auto sub = m->Subscribe([&](const Outbound& f) {
    std::lock_guard l(mu);
    if (f.type == "supervisor") got.push_back(f);
  });
  PushChecklist(*m, "nosuch");
  PushChecklist(*m, "Win-42abcdefgh");
  {
    std::lock_guard l(mu);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].windowId, "Win-42abcdefgh");
    EXPECT_TRUE(got[0].sup.has_value());
  }
  sub.unsubscribe();
}

}  // namespace
}  // namespace zvt::window
