/*
 * Runs the file helpers against real files, links, fifos and folders, giving each test a fresh
 * folder that is deleted afterwards. The write tests replace a file, then check its content, its
 * mode and the number of entries in the folder, so a leftover temporary file shows up as a second
 * entry. The read tests offer paths that are not regular files, or are longer than the bound, and
 * check which error comes back. Later tests cover path resolution, names holding a NUL and reading
 * the tail of a file. Several use tables of cases, so a new edge case is usually one more row.
 */
#include "base/file.hpp"
#include "base/statefile.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/safe_path.hpp"

namespace zvt::base {
namespace {

// Gives each test its own folder, so entry counts and removals see only what that test made.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/zvt-file-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(FileTest, AtomicWriteReplacesWithModeAndLeavesNoTemporary) {
  const std::string p = dir_ + "/state.json";
  ASSERT_TRUE(write_file_atomic(p, "one", 0644));
  // The second write asks for a narrower mode than the first, which shows that the mode comes from
  // the call and is not carried over from the replaced file.
  ASSERT_TRUE(write_file_atomic(p, "two", 0600));
  EXPECT_EQ(*read_file(p), "two");
  struct stat st{};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1);
}

// Without its syncs the replacement is still whole: the old content or the new, the mode
// asked for, no temporary left, and content over the bound refused with the old kept.
TEST_F(FileTest, UnsyncedReplaceIsWholeWithItsModeAndLeavesNoTemporary) {
  const std::string p = dir_ + "/seed.json";
  ASSERT_TRUE(replace_file_unsynced(p, "one", 0600));
  ASSERT_TRUE(replace_file_unsynced(p, "two", 0644));
  EXPECT_EQ(*read_file(p), "two");
  struct stat st{};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // One byte over the bound is refused before the old content is touched: the next read still
  // gives "two".
  EXPECT_FALSE(replace_file_unsynced(p, std::string(kStateFileMax + 1, 'x'), 0644));
  EXPECT_EQ(*read_file(p), "two");
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1);
  // The parent folder is not created on the way; a missing one is a failure.
  EXPECT_FALSE(replace_file_unsynced(dir_ + "/missing/seed.json", "x", 0644));
}

TEST_F(FileTest, FixedTemporaryIsReplacedNotFollowed) {
  const std::string p = dir_ + "/devices.json";
  const std::string tmp = p + ".tmp";
  const std::string victim = dir_ + "/victim";
  ASSERT_TRUE(write_file_atomic(victim, "keep", 0644));
  // If the write opened the temporary name through this link, "new" would land in the victim file,
  // which is read back below to rule that out.
  ASSERT_EQ(symlink(victim.c_str(), tmp.c_str()), 0);  // planted link at the temporary name
  ASSERT_TRUE(write_file_via(p, tmp, "new", 0600));
  EXPECT_EQ(*read_file(p), "new");
  EXPECT_EQ(*read_file(victim), "keep");
  // symlink_status looks at the name itself; a plain exists() would follow a link and miss one
  // whose target is gone.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp)));
  struct stat st{};
  // lstat, not stat: had the link itself been renamed over the path, stat would follow it and
  // report a regular file.
  ASSERT_EQ(lstat(p.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileTest, PatternTemporaryKeepsItsShape) {
  const std::string p = dir_ + "/shares.json";
  ASSERT_TRUE(write_file_atomic_as(p, ".shares-XXXXXX.tmp", "[]", 0600));
  EXPECT_EQ(*read_file(p), "[]");
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1);
  // A pattern without the "XXXXXX" has nothing to replace by random characters and is refused.
  EXPECT_FALSE(write_file_atomic_as(p, ".shares.tmp", "[]"));
}

// Each writer refuses what its reader would refuse: at the bound the file is written and
// reads back at that bound; one byte more leaves the old file and no temporary.
TEST_F(FileTest, WritersRefuseWhatTheReaderCannotRead) {
  const std::string p = dir_ + "/book.json";
  struct Case {
    const char* name;
    // The second argument is the bound to pass on; the "default bound" row ignores it to exercise
    // the bound used when the caller gives none.
    std::function<Status(std::string_view, size_t)> write;
  };
  const std::vector<Case> cases = {
      {"atomic", [&](std::string_view d, size_t max) { return write_file_atomic(p, d, 0600, max); }},
      {"pattern", [&](std::string_view d, size_t max) { return write_file_atomic_as(p, ".book-XXXXXX.tmp", d, 0600, max); }},
      {"via", [&](std::string_view d, size_t max) { return write_file_via(p, p + ".tmp", d, 0600, max); }},
      {"default bound", [&](std::string_view d, size_t) { return write_file_atomic(p, d); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected bound must match what the writer really applies, so the row that passes none is
    // checked against kStateFileMax.
    const size_t max = std::string_view(c.name) == "default bound" ? kStateFileMax : 4096;
    ASSERT_TRUE(c.write("old", max));
    // Exactly at the bound is still allowed: 4096 bytes pass and 4097 fail. This write also
    // becomes the old content that the refused one must leave in place.
    ASSERT_TRUE(c.write(std::string(max, 'a'), max));
    EXPECT_TRUE(read_placed(p, max).has_value());
    auto st = c.write(std::string(max + 1, 'b'), max);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(ErrTooLarge)) << st.error().message();
    EXPECT_EQ(st.error().message(), p + ": larger than " + std::to_string(max) + " bytes");
    EXPECT_EQ(*read_file(p), std::string(max, 'a'));
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
    EXPECT_EQ(entries, 1);
  }
}

TEST_F(FileTest, StaleTemporariesOfOurNamingAreRemoved) {
  struct Case {
    const char* name;
    // True only for a dot, a non-empty name, ".tmp-" and exactly six letters or digits. Rows with
    // five or seven characters, a dash among the six, no leading dot or no name before ".tmp-" are
    // not ours.
    bool ours;
  } cases[] = {
      {".windows.json.tmp-a1B2c3", true}, {".token.tmp-000000", true},   {"windows.json.tmp-a1B2c3", false},
      {".windows.json.tmp-a1B2c", false}, {".x.tmp-a1B2c3d", false},       {".windows.json.tmp-a1B-c3", false},
      {".tmp-a1B2c3", false},             {"windows.json", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_atomic_temp_name(c.name), c.ours) << c.name;
    ASSERT_TRUE(write_file_atomic(dir_ + "/" + c.name, "x"));
  }
  // A folder and a link of that naming are left alone, and so are sub-folders.
  ASSERT_TRUE(make_dirs(dir_ + "/.d.tmp-ABCDEF/.e.tmp-ABCDEF"));
  // The target does not exist, so the check at the end has to ask about the link itself and not
  // what it points to.
  ASSERT_EQ(symlink("/nonexistent", (dir_ + "/.l.tmp-ABCDEF").c_str()), 0);
  // Two of the eight files match. The folder and the link also have matching names, so a count of
  // three or four would mean the file type was not checked.
  EXPECT_EQ(remove_atomic_temps(dir_), 2);
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(dir_ + "/" + c.name), !c.ours) << c.name;
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/.d.tmp-ABCDEF/.e.tmp-ABCDEF"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ + "/.l.tmp-ABCDEF"));
}

TEST_F(FileTest, FailuresAreReported) {
  auto st = write_file_atomic(dir_ + "/missing/x.json", "x");
  ASSERT_FALSE(st);
  auto r = read_file(dir_ + "/nope");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrNotExist));
  // Root is not held back by permission bits, so the read-only folder would prove nothing there.
  if (geteuid() != 0) {
    chmod(dir_.c_str(), 0500);
    EXPECT_FALSE(write_file_atomic(dir_ + "/ro.json", "x"));
    // Write permission is given back so that TearDown can delete the folder.
    chmod(dir_.c_str(), 0700);
  }
}

TEST_F(FileTest, WriteAllWritesEverythingAndStopsAtTheFirstFailure) {
  int p[2];
  // With a non-blocking pipe a full buffer gives EAGAIN; with a blocking one the large write below
  // would wait forever, as nobody reads.
  ASSERT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  EXPECT_EQ(write_all_errno(p[1], "hello"), 0);
  char buf[8] = {};
  ASSERT_EQ(::read(p[0], buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  // A full pipe is not waited on: the caller hears EAGAIN.
  const std::string big(size_t{1} << 20, 'x');
  EXPECT_EQ(write_all_errno(p[1], big), EAGAIN);
  ::close(p[0]);
  ::close(p[1]);
  // The number in p[1] now names a closed descriptor, which gives a write error that is certain
  // and has a known errno.
  EXPECT_EQ(write_all_errno(p[1], "x"), EBADF);
  auto st = write_all(p[1], "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("write: ")) << st.error().message();
  // Empty data needs no write, so even the closed descriptor reports success.
  EXPECT_TRUE(write_all(p[1], ""));
}

TEST_F(FileTest, PlacedReadsTakeOnlyBoundedRegularFiles) {
  const std::string reg = dir_ + "/reg", fifo = dir_ + "/fifo", link = dir_ + "/link";
  ASSERT_TRUE(write_file_atomic(reg, "0123456789"));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // nobody writes: a blocking open would hang
  ASSERT_EQ(::symlink(reg.c_str(), link.c_str()), 0);
  struct Case {
    std::string path;
    size_t max;
    Links links;
    const ErrorId* err;  // nullptr: read whole
  };
  // The regular file holds 10 bytes, so a bound of 10 reads it whole and 9 is the first that
  // fails. The bound of 100 elsewhere keeps size from being the reason for a refusal.
  const Case cases[] = {
      {reg, 10, Links::Follow, nullptr},
      {reg, 9, Links::Follow, &ErrTooLarge},
      {fifo, 100, Links::Follow, &ErrNotRegular},
      {dir_, 100, Links::Follow, &ErrNotRegular},
      {"/dev/null", 100, Links::Follow, &ErrNotRegular},
      {link, 100, Links::Follow, nullptr},
      {dir_ + "/missing", 100, Links::Follow, &ErrNotExist},
  };
  for (const auto& c : cases) {
    auto r = read_placed(c.path, c.max, c.links);
    if (c.err == nullptr) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().message();
      EXPECT_EQ(*r, "0123456789");
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_TRUE(r.error().is(*c.err)) << c.path << ": " << r.error().message();
    }
  }
  // The same link was read under Links::Follow in the table, so only the flag makes the
  // difference.
  EXPECT_FALSE(read_placed(link, 100, Links::Refuse));
  auto head = read_placed_head(reg, 4);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->data, "0123");
  EXPECT_TRUE(head->cut);
  // A bound equal to the size is the edge for `cut`: all 10 bytes fit and nothing follows, so it
  // stays false.
  head = read_placed_head(reg, 10);
  ASSERT_TRUE(head);
  EXPECT_FALSE(head->cut);
  EXPECT_FALSE(read_placed_head(fifo, 4));
  // The descriptor comes back blocking, so a later read of a growing file waits normally.
  auto f = open_placed(reg);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size, 10u);
  EXPECT_EQ(::fcntl(f->fd.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_TRUE(read_placed_fd(f->fd.get(), "reg", 10));
}

TEST_F(FileTest, PlacedStreamsOpenOnlyRegularFiles) {
  const std::string reg = dir_ + "/reg", fifo = dir_ + "/fifo";
  ASSERT_TRUE(write_file_atomic(reg, "line\n"));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::FILE* f = fopen_placed(reg);
  ASSERT_NE(f, nullptr);
  char buf[16] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 5u);
  EXPECT_STREQ(buf, "line\n");
  std::fclose(f);
  struct Case {
    std::string path;
    int err;
  } cases[] = {{fifo, EINVAL}, {dir_, EINVAL}, {dir_ + "/missing", ENOENT}};
  for (const auto& c : cases) {
    // Cleared for each row, so an errno left by the previous one cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(fopen_placed(c.path), nullptr) << c.path;
    EXPECT_EQ(errno, c.err) << c.path;
  }
}

TEST_F(FileTest, MakeDirsAndPaths) {
  ASSERT_TRUE(make_dirs(dir_ + "/a/b/c"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/a/b/c"));
  EXPECT_EQ(dir_name("/a/b/c.json"), "/a/b");
  EXPECT_EQ(dir_name("c.json"), ".");
  // A slash at the end does not make the last component empty.
  EXPECT_EQ(base_name("/a/b/"), "b");
  // The slashes on both sides of the joint come out as one.
  EXPECT_EQ(path_join("/a/", "/b"), "/a/b");
}

TEST_F(FileTest, NearestRealPathResolvesThroughTheLinksAbove) {
  ASSERT_TRUE(make_dirs(dir_ + "/real/sub"));
  ASSERT_EQ(::symlink((dir_ + "/real").c_str(), (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ + "/gone").c_str(), (dir_ + "/real/dangling").c_str()), 0);
  char buf[PATH_MAX];
  ASSERT_NE(::realpath(dir_.c_str(), buf), nullptr);
  // The temporary folder may itself lie below a link, so the expected paths are built on its
  // resolved name.
  const std::string real = buf;
  struct Case {
    std::string path;
    // Links are resolved as far as the path exists and the rest is appended unchanged:
    // "link/new/deeper" becomes "real/new/deeper". A dangling link counts as part of that rest, so
    // its own name stays and its target does not appear.
    std::string want;
  } cases[] = {
      {dir_ + "/link/sub", real + "/real/sub"},
      {dir_ + "/link/new/deeper", real + "/real/new/deeper"},
      {dir_ + "/link/dangling/x", real + "/real/dangling/x"},
      {"/", "/"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(nearest_real_path(c.path), c.want) << c.path;
}

// The system's calls end a name at its first NUL; none of these may act on what comes before.
TEST_F(FileTest, ANulNeverNamesTheEntryBeforeIt) {
  ASSERT_TRUE(write_file_atomic(dir_ + "/keep", "kept", 0644));
  ASSERT_TRUE(make_dirs(dir_ + "/d", 0755));
  // Built by count, because a literal "\0" converted to a string would end at the NUL and come out
  // empty.
  const std::string nul(1, '\0');
  auto dirfd = open_dir_nofollow(dir_);
  ASSERT_TRUE(dirfd);
  EXPECT_FALSE(open_placed(dir_ + "/keep" + nul + "x"));
  EXPECT_FALSE(write_file_atomic(dir_ + "/keep" + nul + "x", "new", 0644));
  EXPECT_FALSE(make_dirs(dir_ + "/d" + nul + "x/y", 0755));
  // This function has no error to return; an empty result is its refusal.
  EXPECT_EQ(nearest_real_path(dir_ + "/d" + nul + "x"), "");
  EXPECT_FALSE(open_dir_nofollow(dir_ + "/d" + nul + "x"));
  EXPECT_FALSE(open_at_nofollow(dirfd->get(), "keep" + nul + "x", O_RDONLY));
  EXPECT_FALSE(make_dirs_nofollow(dirfd->get(), "d" + nul + "x/y", 0755));
  EXPECT_FALSE(remove_tree_at(dirfd->get(), "keep" + nul + "x", "keep"));
  EXPECT_FALSE(remove_tree_at(dirfd->get(), "d" + nul + "x", "d"));
  EXPECT_EQ(read_file(dir_ + "/keep").value_or(""), "kept");
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/d"));
  // Still empty, so no call cut the name at the NUL and then created "y" below "d".
  EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/d"));
}

TEST_F(FileTest, TailLinesStartAtTheFirstWholeLine) {
  const std::string p = dir_ + "/log.jsonl";
  struct Case {
    const char* name;
    std::string text;
    // Counted back from the end. "first\nsecond\n" has 13 bytes, so a tail of 7 starts at offset
    // 6, the "s" of "second". Reading starts at offset 5, the line break, so only an empty piece
    // is dropped and "second" is kept. With 9, reading starts at offset 3 and "st" is dropped.
    uint64_t tail;
    // A buffer of 2 forces each line to be put together from several reads.
    size_t buffer;
    std::vector<std::string> want;
    bool cut;
  } cases[] = {
      {"whole file, last line without newline", "a\n\nbb\nccc", 100, 1 << 20, {"a", "bb", "ccc"}, false},
      {"the tail begins inside a line", "first\nsecond\n", 9, 1 << 20, {"second"}, true},
      {"the tail begins where a line does", "first\nsecond\n", 7, 1 << 20, {"second"}, true},
      {"the tail is one byte longer", "first\nsecond\n", 8, 1 << 20, {"second"}, true},
      {"no newline inside the tail", "first\nsecond", 3, 1 << 20, {}, true},
      {"lines longer than the buffer", "first\nsecond\nthird", 13, 2, {"second", "third"}, true},
      {"an empty file", "", 10, 1 << 20, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file_atomic(p, c.text));
    std::vector<std::string> got;
    // The callback gets a view, so each line is copied into a string to outlast the call.
    auto r = read_tail_lines(p, c.tail, [&](std::string_view l) { got.emplace_back(l); }, c.buffer);
    // Also true for the empty file: `read` tells that a regular file was read, not that it had
    // lines.
    EXPECT_TRUE(r.read);
    EXPECT_EQ(r.cut, c.cut);
    EXPECT_EQ(got, c.want);
  }

  // Nothing that is not a regular file is read or waited on.
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& other : {fifo, dir_, dir_ + "/missing"}) {
    bool called = false;
    auto r = read_tail_lines(other, 10, [&](std::string_view) { called = true; });
    EXPECT_FALSE(r.read) << other;
    EXPECT_FALSE(called) << other;
  }
}

}  // namespace
}  // namespace zvt::base
