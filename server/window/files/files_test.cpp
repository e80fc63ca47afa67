/*
 * Runs the path guards and folder operations of Files against a real directory tree built afresh
 * for each fixture test, and checks both the answer sent and what is left on disk. The fixture
 * puts a root beside an outside folder, with links leading between them. An operation sends its
 * frames through a reply callback; one helper collects them and another boils them down to a
 * single string to compare. Tables of cases run top to bottom on one tree, so a later row may rest
 * on what an earlier one changed. The suites after that check numbered file names and the path
 * helpers that work on text alone.
 */
#include "server/window/files/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.hpp"
#include "base/safe_path.hpp"
#include "server/window/core/testutil.hpp"

namespace zvt::window {
namespace {

namespace fs = std::filesystem;

// root/ holds: a/ (with .git), B/, c.txt, node_modules/, link_out -> outside,
// link_in -> a, dangling -> nowhere. outside/ holds secret.txt.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder may itself be reached through a link. The guards answer with resolved
    // paths, so the expected strings have to start from the resolved form too.
    base_ = fs::canonical(tmp_.path()).string();
    root_ = base_ + "/root";
    out_ = base_ + "/outside";
    fs::create_directories(root_ + "/a/.git");
    fs::create_directories(root_ + "/B");
    fs::create_directories(root_ + "/node_modules");
    fs::create_directories(out_);
    write(root_ + "/c.txt", "c");
    write(out_ + "/secret.txt", "secret");
    fs::create_directory_symlink(out_, root_ + "/link_out");
    fs::create_directory_symlink(root_ + "/a", root_ + "/link_in");
    fs::create_symlink(base_ + "/nowhere", root_ + "/dangling");
  }
  // ASSERT_TRUE returns from this helper alone: a failed write marks the test as failed, but the
  // calling test goes on.
  static void write(const std::string& p, const std::string& s) { ASSERT_TRUE(base::write_file_atomic(p, s, 0644)); }

  // The callback holds a reference to the local vector, so the operation must send its frames
  // before it returns. Frames are copied, and their order is kept.
  std::vector<protocol::Outbound> run(const std::function<void(const Files::Reply&)>& op) {
    std::vector<protocol::Outbound> got;
    op([&](const protocol::Outbound& f) { got.push_back(f); });
    return got;
  }
  // The message key of a single error answer, or the frame type.
  static std::string answer(const std::vector<protocol::Outbound>& got) {
    // A count other than one becomes text of its own. "frames: 0" is how the rename and move cases
    // spell success, since those operations send nothing when they work.
    if (got.size() != 1) return "frames: " + std::to_string(got.size());
    // The key is compared before its arguments are filled in, so a failure that carries system
    // text still matches a fixed string such as "移动失败:%s".
    return got[0].type == "error" ? got[0].MsgKey : got[0].type + " " + got[0].path;
  }

  testutil::TempDir tmp_;
  std::string base_, root_, out_;
};

TEST_F(FilesTest, GuardsKeepPathsInsideTheRoot) {
  Files f(root_);
  // The rows cover paths that need not exist: root/new/deeper resolves although neither part is
  // there. The root with "2" appended shares the root's text as a prefix yet is a sibling, so a
  // plain prefix comparison would let it in. link_in comes back as the folder it points to, while
  // link_out is refused, also with missing parts behind it.
  struct Case {
    std::string path;
    std::string want;  // resolved path, or "!" + error text
  } cases[] = {
      {root_, root_},
      {root_ + "/a/", root_ + "/a"},
      {root_ + "/link_in", root_ + "/a"},
      {root_ + "/new/deeper", root_ + "/new/deeper"},
      {root_ + "/dangling", root_ + "/dangling"},
      {root_ + "/../outside", "!path escapes browse root"},
      {root_ + "2", "!path escapes browse root"},
      {root_ + "/link_out", "!path escapes browse root"},
      {root_ + "/link_out/secret.txt", "!path escapes browse root"},
      {root_ + "/link_out/new/x", "!path escapes browse root"},
      {"/etc/passwd", "!path escapes browse root"},
      {"a", "!path escapes browse root"},
  };
  for (const auto& c : cases) {
    auto r = f.resolveWithinRoot(c.path);
    // A resolved path starts with a slash, so the "!" keeps an error text from being mistaken for
    // one.
    EXPECT_EQ(r ? *r : "!" + r.error().message(), c.want) << c.path;
  }
  // The write guard accepts missing folders, since a write may create them. A relative path gets a
  // message of its own here, where the read guard above reports an escape.
  struct WCase {
    std::string path, want;
  } writes[] = {
      {root_ + "/a/new.txt", root_ + "/a/new.txt"},
      {root_ + "/new/dir/file", root_ + "/new/dir/file"},
      {"a/new.txt", "!path must be an absolute path"},
      {root_ + "/../outside/x", "!escapes root"},
      {root_ + "/link_out/x", "!escapes root"},
  };
  for (const auto& c : writes) {
    auto r = f.resolveWriteWithinRoot(c.path);
    EXPECT_EQ(r ? *r : "!" + r.error().message(), c.want) << c.path;
  }
  // The read guard above returns this link's own path. Creating a file through the link would make
  // base_/nowhere, which lies outside the root, so writing needs the stricter answer.
  EXPECT_FALSE(f.ResolveWrite(root_ + "/dangling")) << "a dangling link is never a write target";
  // c.txt exists inside the root, so it is the check for a folder that fails here and not the
  // check for the root.
  EXPECT_EQ(f.validateDir(root_ + "/c.txt").error().message(), "directory does not exist or is not a folder");
  EXPECT_EQ(f.validateDir("a").error().message(), "directory must be an absolute path");
}

TEST_F(FilesTest, MediaReadReachesTranscriptsAndHooksOnly) {
  fs::create_directories(base_ + "/home/.claude/projects/p");
  write(base_ + "/home/.claude/projects/p/t.jsonl", "{}");
  fs::create_directories(base_ + "/codex/sessions");
  write(base_ + "/codex/sessions/s.jsonl", "{}");
  write(base_ + "/home/.bashrc", "x");
  FileHooks hooks;
  hooks.home = base_ + "/home";
  hooks.codexRoots = [&] { return std::vector<std::string>{base_ + "/codex"}; };
  hooks.resolveInTransferDir = [&](const std::string& p) -> base::Result<std::string> {
    if (p == "/transfer/x") return std::string("/transfer/x");
    return base::Failf("no");
  };
  Files f(root_, hooks);
  EXPECT_TRUE(f.ResolveMediaRead(root_ + "/c.txt"));
  EXPECT_TRUE(f.ResolveMediaRead(base_ + "/home/.claude/projects/p/t.jsonl"));
  EXPECT_TRUE(f.ResolveMediaRead(base_ + "/codex/sessions/s.jsonl"));
  EXPECT_EQ(*f.ResolveMediaRead("/transfer/x"), "/transfer/x");
  // Setting hooks.home does not open the whole home folder: a file directly in it is refused,
  // while the transcript beneath .claude/projects is readable.
  EXPECT_EQ(f.ResolveMediaRead(base_ + "/home/.bashrc").error().message(), "path escapes allowed roots");
  EXPECT_FALSE(f.ResolveMediaRead(out_ + "/secret.txt"));
}

TEST_F(FilesTest, ListDirShowsRealFoldersOnly) {
  Files f(root_);
  // An empty path asks for the root.
  auto got = run([&](auto& r) { f.ListDir(r, "q1", ""); });
  ASSERT_EQ(got.size(), 1u);
  const auto& d = got[0];
  EXPECT_EQ(d.type, "dirList");
  EXPECT_EQ(d.reqId, "q1");
  EXPECT_EQ(d.path, root_);
  // At the root, the parent is the root itself and canGoUp is false, so following the parent never
  // leads out.
  EXPECT_EQ(d.parent, root_);
  EXPECT_FALSE(d.canGoUp);
  // Seven entries lie in the root and five drop out: c.txt, node_modules and the three links.
  // link_in is among them although it points to a folder inside the root.
  ASSERT_EQ(d.entries.size(), 2u) << "links, files and never-listed names are left out";
  // The order ignores case. Compared by bytes, "B" would come before "a".
  EXPECT_EQ(d.entries[0].name, "a");
  EXPECT_TRUE(d.entries[0].hasGit);
  EXPECT_EQ(d.entries[1].name, "B");

  // A file, a missing folder and a place outside all list the root instead.
  for (std::string p : {root_ + "/c.txt", root_ + "/missing", out_, root_ + "/link_out"}) {
    EXPECT_EQ(answer(run([&](auto& r) { f.ListDir(r, "", p); })), "dirList " + root_) << p;
  }
  got = run([&](auto& r) { f.ListDir(r, "", root_ + "/a"); });
  EXPECT_TRUE(got[0].canGoUp);
  EXPECT_EQ(got[0].parent, root_);
}

TEST_F(FilesTest, MakeDirChecksNamesAndListsTheNewFolder) {
  Files f(root_);
  // An outside parent is an error here, unlike in ListDir, which falls back to the root. The name
  // " new " is trimmed before use, and an existing folder "a" is simply listed. With the name of a
  // file, c.txt, the answer lists the root.
  struct Case {
    std::string parent, name, want;
  } cases[] = {
      {"", ".hidden", "文件夹名不合法"},
      {"", "x/y", "文件夹名不合法"},
      {"", "x\\y", "文件夹名不合法"},
      {"", "   ", "文件夹名不合法"},
      {out_, "x", "这个位置在「浏览目录」允许的范围之外,无法读写。"},
      {root_ + "/link_out", "x", "这个位置在「浏览目录」允许的范围之外,无法读写。"},
      {"", " new ", "dirList " + root_ + "/new"},
      {root_, "a", "dirList " + root_ + "/a"},
      {root_, "c.txt", "dirList " + root_},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer(run([&](auto& r) { f.MakeDir(r, "", c.parent, c.name); })), c.want) << c.name;
  }
  EXPECT_TRUE(isDir(root_ + "/new"));
  // Two rows tried to make "x" in the outside folder, one directly and one through link_out.
  EXPECT_FALSE(fs::exists(out_ + "/x"));
}

TEST_F(FilesTest, DeleteActsOnTheLinkAndStaysInside) {
  Files f(root_);
  // Row order matters: link_out/secret.txt has to be tried while link_out still exists, and
  // link_in goes before its target "a". An entry that is already gone counts as deleted, and
  // success answers with a listing of the parent folder.
  struct Case {
    std::string path, want;
  } cases[] = {
      {root_, "不能删除根目录"},
      {root_ + "/a/..", "不能删除根目录"},
      {root_ + "/../outside", "这个位置在「浏览目录」允许的范围之外,无法读写。"},
      {root_ + "/link_out/secret.txt", "这个位置在「浏览目录」允许的范围之外,无法读写。"},
      {out_ + "/secret.txt", "这个位置在「浏览目录」允许的范围之外,无法读写。"},
      {root_ + "/link_out", "dirList " + root_},
      {root_ + "/link_in", "dirList " + root_},
      {root_ + "/gone", "dirList " + root_},
      {root_ + "/a", "dirList " + root_},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(run([&](auto& r) { f.DeletePath(r, "", c.path); })), c.want) << c.path;
  EXPECT_TRUE(fs::exists(out_ + "/secret.txt")) << "the link's target survives";
  // symlink_status looks at the link itself, whereas exists on the plain path would report on the
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/link_out")));
  // The folder still held .git, so deletion takes a folder with its contents.
  EXPECT_FALSE(fs::exists(root_ + "/a"));
}

TEST_F(FilesTest, RenameAndMoveActOnEntriesThemselves) {
  Files f(root_);
  // The rows build on each other. c.txt becomes a name of 255 characters, the longest accepted,
  // and later serves as a destination that is not a folder. link_out becomes renamed_link, is
  // refused as a destination because it leads outside, and is then itself moved into B. Moving B
  // into the folder it already lies in succeeds and changes nothing.
  struct Case {
    std::function<void(const Files::Reply&)> op;
    std::string want;
  } cases[] = {
      {[&](auto& r) { f.RenamePath(r, "", root_, "x"); }, "不能重命名根目录"},
      {[&](auto& r) { f.RenamePath(r, "", out_ + "/secret.txt", "x"); }, "路径不合法"},
      {[&](auto& r) { f.RenamePath(r, "", root_ + "/c.txt", "B"); }, "同名文件已存在"},
      {[&](auto& r) { f.RenamePath(r, "", root_ + "/c.txt", "../x"); }, "新名字不合法"},
      {[&](auto& r) { f.RenamePath(r, "", root_ + "/c.txt", ".."); }, "新名字不合法"},
      {[&](auto& r) { f.RenamePath(r, "", root_ + "/c.txt", std::string(256, 'n')); }, "新名字不合法"},
      {[&](auto& r) { f.RenamePath(r, "", root_ + "/c.txt", std::string(255, 'n')); }, "frames: 0"},
      {[&](auto& r) { f.RenamePath(r, "", root_ + "/link_out", "renamed_link"); }, "frames: 0"},
      {[&](auto& r) { f.MovePath(r, "", root_, root_ + "/B"); }, "不能移动根目录"},
      {[&](auto& r) { f.MovePath(r, "", root_ + "/B", out_); }, "目标路径不合法"},
      {[&](auto& r) { f.MovePath(r, "", root_ + "/B", root_ + "/renamed_link"); }, "目标路径不合法"},
      {[&](auto& r) { f.MovePath(r, "", root_ + "/B", root_ + "/" + std::string(255, 'n')); }, "目标不是文件夹"},
      {[&](auto& r) { f.MovePath(r, "", root_ + "/a", root_ + "/a/.git"); }, "移动失败:%s"},
      {[&](auto& r) { f.MovePath(r, "", root_ + "/B", root_); }, "frames: 0"},
      {[&](auto& r) { f.MovePath(r, "", root_ + "/link_in", root_ + "/B"); }, "frames: 0"},
      {[&](auto& r) { f.MovePath(r, "", root_ + "/renamed_link", root_ + "/B"); }, "frames: 0"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(answer(run(cases[i].op)), cases[i].want) << "case " << i;
  EXPECT_TRUE(fs::is_symlink(root_ + "/B/renamed_link")) << "the link moved, not its target";
  EXPECT_TRUE(fs::is_symlink(root_ + "/B/link_in"));
  EXPECT_TRUE(fs::exists(out_ + "/secret.txt"));
  // Neither the refused move of "a" into its own .git nor the move of link_in, which points to it,
  // has displaced the folder.
  EXPECT_TRUE(isDir(root_ + "/a"));
  fs::create_directory(root_ + "/B2");
  // The system's rename may replace an empty folder without complaint, so an empty B in the
  // destination shows that a taken name is refused even then.
  fs::create_directory(root_ + "/B2/B");
  EXPECT_EQ(answer(run([&](auto& r) { f.MovePath(r, "", root_ + "/B", root_ + "/B2"); })), "同名文件已存在");
}

// A NUL in a path or name would cut it short at the system's calls and act on another
// entry ("victim\0.bak" on "victim"); such requests are refused, and nothing changes.
TEST_F(FilesTest, NulInPathsAndNamesIsRefused) {
  Files f(root_);
  write(root_ + "/victim", "v");
  write(root_ + "/src.txt", "s");
  // Built by length, because a literal "\0" appended as a C string would add nothing.
  const std::string nul(1, '\0');
  struct Case {
    std::function<void(const Files::Reply&)> op;
    std::string want;
  } cases[] = {
      {[&](auto& r) { f.DeletePath(r, "", root_ + "/victim" + nul + ".bak"); }, "这个位置在「浏览目录」允许的范围之外,无法读写。"},
      {[&](auto& r) { f.RenamePath(r, "", root_ + "/src.txt" + nul + "zzz", "dst.txt"); }, "路径不合法"},
      {[&](auto& r) { f.RenamePath(r, "", root_ + "/src.txt", "dst" + nul + ".txt"); }, "新名字不合法"},
      {[&](auto& r) { f.RenamePath(r, "", root_ + "/src.txt", "dst\n.txt"); }, "新名字不合法"},
      {[&](auto& r) { f.MakeDir(r, "", root_, "zz" + nul + "b"); }, "文件夹名不合法"},
      {[&](auto& r) { f.MakeDir(r, "", root_, "zz\x1b[2Jb"); }, "文件夹名不合法"},
      {[&](auto& r) { f.MakeDir(r, "", root_ + "/B" + nul + "x", "n"); }, "这个位置在「浏览目录」允许的范围之外,无法读写。"},
      {[&](auto& r) { f.MovePath(r, "", root_ + "/src.txt" + nul + "x", root_ + "/B"); }, "源路径不合法"},
      {[&](auto& r) { f.MovePath(r, "", root_ + "/src.txt", root_ + "/B" + nul + "x"); }, "目标路径不合法"},
  };
  // Control characters other than NUL, here a newline and an escape, are refused in names as well.
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(answer(run(cases[i].op)), cases[i].want) << "case " << i;
  EXPECT_TRUE(fs::exists(root_ + "/victim"));
  EXPECT_TRUE(fs::exists(root_ + "/src.txt"));
  // "dst" and "zz" are what the names would have become if cut at the NUL.
  EXPECT_FALSE(fs::exists(root_ + "/dst"));
  EXPECT_FALSE(fs::exists(root_ + "/zz"));
  EXPECT_FALSE(fs::exists(root_ + "/B/src.txt"));
  EXPECT_FALSE(f.resolveWriteWithinRoot(root_ + "/c.txt" + nul + "x"));
  EXPECT_FALSE(f.ResolveMediaRead(root_ + "/c.txt" + nul + "x"));
}

// The folder operations open what they checked one component at a time: a folder that
// is swapped for a link after the check leads nowhere.
TEST_F(FilesTest, SwappedFolderIsNotFollowed) {
  fs::create_directories(root_ + "/w/inner");
  write(root_ + "/w/inner/f", "f");
  fs::rename(root_ + "/w", base_ + "/w-moved");
  fs::create_directory_symlink(out_, root_ + "/w");  // the checked path now leads outside
  // These calls go straight to the base helpers. The path still looks the same as text, so a check
  // made before the swap would not notice the change.
  EXPECT_FALSE(base::open_dir_nofollow(root_ + "/w"));
  // secret.txt does exist behind the link, so the failure comes from the link in the middle of the
  // path and not from a missing file.
  EXPECT_FALSE(base::open_nofollow(root_ + "/w/secret.txt", O_RDONLY));
  EXPECT_FALSE(base::make_dirs_nofollow(-1, root_ + "/w/new", 0755));
  EXPECT_FALSE(fs::exists(out_ + "/new"));
  // Opening the root this way works, which shows that the refusals above are due to the link.
  auto d = base::open_dir_nofollow(root_);
  ASSERT_TRUE(d);
  // O_NOFOLLOW guards just the last element of a path, so a name containing a slash could pass
  // through a link before it.
  EXPECT_FALSE(base::open_at_nofollow(d->get(), "w/secret.txt", O_RDONLY)) << "one component only";
}

TEST_F(FilesTest, ListFilesOrdersFoldersFirst) {
  Files f(root_);
  write(root_ + "/b.txt", "bb");
  auto got = run([&](auto& r) { f.ListFiles(r, "r", ""); });
  ASSERT_EQ(got.size(), 1u);
  std::vector<std::string> names;
  for (const auto& e : got[0].files) names.push_back(e.name + (e.isDir ? "/" : ""));
  // Unlike ListDir, this listing shows files and links. A link counts as a non-folder even when it
  // points to one, so link_in and link_out sort among the files. node_modules stays hidden.
  EXPECT_EQ(names, (std::vector<std::string>{"a/", "B/", "b.txt", "c.txt", "dangling", "link_in", "link_out"}));
  // Index 2 is b.txt, the first entry after the two folders, and it holds two bytes.
  EXPECT_EQ(got[0].files[2].size, 2);
  EXPECT_EQ(answer(run([&](auto& r) { f.ListFiles(r, "", out_); })), "这个位置在「浏览目录」允许的范围之外,无法读写。");
  // A file given as the folder is an error, where ListDir would list the root.
  EXPECT_EQ(answer(run([&](auto& r) { f.ListFiles(r, "", root_ + "/c.txt"); })), "目录无法访问");
}

TEST(UniquePath, NumbersTakenNames) {
  testutil::TempDir t;
  const std::string d = t.path();
  // A free name comes back unchanged; the number goes in before the extension once the name is
  // taken.
  EXPECT_EQ(uniquePath(d + "/Archive.zip"), d + "/Archive.zip");
  ASSERT_TRUE(base::write_file_atomic(d + "/Archive.zip", ""));
  EXPECT_EQ(uniquePath(d + "/Archive.zip"), d + "/Archive-1.zip");
  ASSERT_TRUE(base::write_file_atomic(d + "/Archive-1.zip", ""));
  EXPECT_EQ(uniquePath(d + "/Archive.zip"), d + "/Archive-2.zip");
  fs::create_directory(d + "/notes");
  EXPECT_EQ(uniquePath(d + "/notes"), d + "/notes-1");
  // With a limit of 1, just Archive-1.zip is tried. It exists, so the result is empty and callers
  // have to check for that before using it.
  EXPECT_EQ(uniquePath(d + "/Archive.zip", 1), "") << "every alternative taken";
}

}  // namespace
}  // namespace zvt::window

namespace zvt::window {
namespace {

TEST(CleanPath, CollapsesLexically) {
  // No disk is consulted, so the paths need not exist. Going above "/" is dropped, as in
  // /a/../../x, which gives /x. A relative path keeps what it cannot cancel: in a/../../x the
  // first ".." removes "a" and the second stays, giving ../x.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},           {"/", "/"},          {"//a//b/", "/a/b"},  {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"}, {"/../x", "/x"},   {"/a/../../x", "/x"}, {"a/../../x", "../x"},
      {"a/..", "."},       {"./", "."},         {"..", ".."},         {"/u/../other", "/other"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::clean_path(c.in), c.want) << c.in;
  EXPECT_TRUE(base::path_within("/u", "/u"));
  EXPECT_TRUE(base::path_within("/u/x", "/u"));
  EXPECT_FALSE(base::path_within("/u2", "/u")) << "the root must be followed by a slash";
  // The root "/" already ends in the slash that must follow other roots, so it is a case of its
  // own.
  EXPECT_TRUE(base::path_within("/anything", "/"));
  EXPECT_FALSE(base::path_within("relative", "/"));
}

}  // namespace
}  // namespace zvt::window
