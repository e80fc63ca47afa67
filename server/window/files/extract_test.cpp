/*
 * Runs Files::CompressPaths and Files::ExtractPath on real files in a temporary root and checks
 * both the reply and what is left on disk. Archives are built with libzip, and some then have
 * bytes of their central directory overwritten to make them lie about sizes or offsets. The
 * fixture turns the single reply of an operation into a short string, so that a test can compare
 * it with an error key or a listed folder. Within a test the steps build on each other: later
 * calls meet the files and archives that earlier ones left.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>

#include "base/file.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/files/files.hpp"

namespace zvt::window {
namespace {

namespace fs = std::filesystem;

struct ZipItem {
  // A name ending in "/" makes a folder entry, and content is then ignored.
  std::string name;
  std::string content;
  mode_t mode = 0100644;  // type and permission bits as a Unix maker records them
};

// Names are stored as given, "../" and leading slashes included, which the refusal tests rely on.
// An existing archive at path is replaced.
void makeZip(const std::string& path, const std::vector<ZipItem>& items) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const auto& it : items) {
    zip_int64_t idx;
    if (it.name.ends_with("/")) {
      idx = zip_dir_add(za, it.name.c_str(), 0);
    } else {
      auto* buf = new std::string(it.content);
      zip_source_t* src = zip_source_buffer(za, buf->data(), buf->size(), 0);
      idx = zip_file_add(za, it.name.c_str(), src, 0);
      // The buffer must live until zip_close; a test-sized leak keeps this short.
      static std::vector<std::unique_ptr<std::string>> keep;
      keep.emplace_back(buf);
    }
    ASSERT_GE(idx, 0) << it.name << ": " << zip_strerror(za);
    // The mode goes where entryMode reads it, in the upper 16 bits. Folder items keep the
    // regular-file default, yet extraction still takes them as folders because of the trailing
    // slash.
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(it.mode) << 16);
  }
  ASSERT_EQ(zip_close(za), 0);
}

// The marker for an unreadable archive keeps it apart from a valid one without entries, which
// gives an empty list.
std::vector<std::string> zipNames(const std::string& path) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (za == nullptr) return {"<not a zip>"};
  std::vector<std::string> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) out.emplace_back(zip_get_name(za, i, 0));
  zip_discard(za);
  return out;
}

// Sets the declared uncompressed size of the first entry in the central directory.
void patchDeclaredSize(const std::string& path, uint32_t size) {
  std::string z = *base::read_file(path);
  size_t at = z.find(std::string("PK\x01\x02", 4));
  ASSERT_NE(at, std::string::npos);
  // The size field sits 24 bytes into the central header, low byte first: 10 becomes 0a 00 00 00.
  // The compressed data and the local header stay as they were.
  for (int i = 0; i < 4; ++i) z[at + 24 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
  ASSERT_TRUE(base::write_file_atomic(path, z, 0644));
}

// Sets the declared uncompressed size of every entry in the central directory.
void patchDeclaredSizes(const std::string& path, uint32_t size) {
  std::string z = *base::read_file(path);
  // Searching again from at + 4 steps past the signature just handled.
  for (size_t at = z.find(std::string("PK\x01\x02", 4)); at != std::string::npos;
       at = z.find(std::string("PK\x01\x02", 4), at + 4)) {
    for (int i = 0; i < 4; ++i) z[at + 24 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
  }
  ASSERT_TRUE(base::write_file_atomic(path, z, 0644));
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical, so that paths built from root_ equal those in the replies even when the temporary
    // folder is reached through a link.
    root_ = fs::canonical(tmp_.path()).string() + "/root";
    fs::create_directories(root_);
  }
  // Performs op and sums up its reply: the message key for an error, otherwise the type and path.
  // Any number of replies but one gives a "frames:" string, which fails the comparison, so each
  // call also checks that exactly one reply is sent.
  std::string run(const std::function<void(const Files::Reply&)>& op) {
    std::vector<protocol::Outbound> got;
    op([&](const protocol::Outbound& f) { got.push_back(f); });
    if (got.size() != 1) return "frames: " + std::to_string(got.size());
    return got[0].type == "error" ? got[0].MsgKey : got[0].type + " " + got[0].path;
  }
  static void write(const std::string& p, const std::string& s) { ASSERT_TRUE(base::write_file_atomic(p, s, 0644)); }

  testutil::TempDir tmp_;
  std::string root_;
};

TEST_F(ArchiveTest, CompressNamesTheArchiveAndSkipsLinks) {
  Files f(root_);
  fs::create_directories(root_ + "/proj/sub");
  write(root_ + "/proj/x.txt", "xxxx");
  write(root_ + "/proj/sub/y.txt", "y");
  fs::create_symlink("/etc/passwd", root_ + "/proj/link");
  // Takes the first-choice name, so the archive must become proj-1.zip.
  write(root_ + "/proj.zip", "taken");
  write(root_ + "/note.txt", "n");

  EXPECT_EQ(run([&](auto& r) { f.CompressPaths(r, "", {root_ + "/proj"}); }), "fileList " + root_);
  // Names are sorted within a folder and a folder comes before its content. The link is missing,
  // and "proj/" itself has no entry.
  EXPECT_EQ(zipNames(root_ + "/proj-1.zip"),
            (std::vector<std::string>{"proj/sub/", "proj/sub/y.txt", "proj/x.txt"}));
  // Several items give Archive.zip in the folder of the first one, here proj, with entries in the
  // order requested.
  EXPECT_EQ(run([&](auto& r) { f.CompressPaths(r, "", {root_ + "/proj/x.txt", root_ + "/note.txt"}); }),
            "fileList " + root_ + "/proj");
  EXPECT_EQ(zipNames(root_ + "/proj/Archive.zip"), (std::vector<std::string>{"x.txt", "note.txt"}));

  // The link is skipped, which leaves no entries and takes writeZip down its path for an empty
  // archive.
  fs::create_directories(root_ + "/onlylink");
  fs::create_symlink("/etc", root_ + "/onlylink/l");
  EXPECT_EQ(run([&](auto& r) { f.CompressPaths(r, "", {root_ + "/onlylink"}); }), "fileList " + root_);
  EXPECT_EQ(zipNames(root_ + "/onlylink.zip"), std::vector<std::string>{}) << "an archive without entries";

  struct Case {
    std::vector<std::string> paths;
    std::string want;
  } refusals[] = {
      {{}, "没有可压缩的内容"},
      {{root_}, "不能压缩根目录"},
      {{root_ + "/../elsewhere"}, "这个位置在「浏览目录」允许的范围之外,无法读写。"},
      {{root_ + "/proj/link"}, "这个位置在「浏览目录」允许的范围之外,无法读写。"},
  };
  for (const auto& c : refusals) EXPECT_EQ(run([&](auto& r) { f.CompressPaths(r, "", c.paths); }), c.want);
}

TEST_F(ArchiveTest, CompressedEntriesKeepModeAndRoundTrip) {
  Files f(root_);
  fs::create_directories(root_ + "/tool");
  write(root_ + "/tool/run.sh", "#!/bin/sh\n");
  ::chmod((root_ + "/tool/run.sh").c_str(), 0750);
  ASSERT_EQ(run([&](auto& r) { f.CompressPaths(r, "", {root_ + "/tool"}); }), "fileList " + root_);
  fs::create_directories(root_ + "/out");
  ASSERT_EQ(run([&](auto& r) { f.ExtractPath(r, "", root_ + "/tool.zip", root_ + "/out"); }), "fileList " + root_ + "/out");
  EXPECT_EQ(*base::read_file(root_ + "/out/tool/run.sh"), "#!/bin/sh\n");
  // Just the owner bits are compared, since the file-creation mask may clear the others.
  EXPECT_EQ(testutil::fileMode(root_ + "/out/tool/run.sh") & 0700, 0700u);
}

TEST_F(ArchiveTest, ExtractChoosesFreeNames) {
  Files f(root_);
  makeZip(root_ + "/one.zip", {{"a/", ""}, {"a/x", "1"}, {"a/y", "2"}});
  makeZip(root_ + "/data.zip", {{"x", "1"}, {"y", "2"}});
  // The first round finds the names free and the second must add "-1". one.zip has a single
  // top-level name, a, and unpacks straight into the root; data.zip has two, so a folder named
  // after the archive holds them.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(run([&](auto& r) { f.ExtractPath(r, "", root_ + "/one.zip", ""); }), "fileList " + root_);
    EXPECT_EQ(run([&](auto& r) { f.ExtractPath(r, "", root_ + "/data.zip", ""); }), "fileList " + root_);
  }
  EXPECT_EQ(*base::read_file(root_ + "/a/x"), "1");
  EXPECT_EQ(*base::read_file(root_ + "/a-1/y"), "2");
  EXPECT_EQ(*base::read_file(root_ + "/data/x"), "1");
  EXPECT_EQ(*base::read_file(root_ + "/data-1/y"), "2");
}

TEST_F(ArchiveTest, ExtractRefusesHostileArchives) {
  Files f(root_);
  // In climb a harmless entry comes first, so writing before all names are checked would leave
  // ok.txt behind. Mode 0120777 marks a link whose content is its target. Both names in dots clean
  // down to ".", are skipped, and leave nothing to extract.
  struct Case {
    std::string name;
    std::vector<ZipItem> items;
    std::string want;
  } cases[] = {
      {"climb", {{"ok.txt", "x"}, {"a/../../evil", "x"}}, "压缩包里有非法路径,已拒绝"},
      {"abs", {{"/etc/evil", "x"}}, "压缩包里有非法路径,已拒绝"},
      {"linkout", {{"l", "../../../etc", 0120777}}, "压缩包里有非法路径,已拒绝"},
      {"linkabs", {{"d/l", "/etc/passwd", 0120777}}, "压缩包里有非法路径,已拒绝"},
      {"dots", {{"./", ""}, {"a/..", "x"}}, "压缩包是空的"},
  };
  for (const auto& c : cases) {
    const std::string zip = root_ + "/" + c.name + ".zip";
    makeZip(zip, c.items);
    EXPECT_EQ(run([&](auto& r) { f.ExtractPath(r, "", zip, ""); }), c.want) << c.name;
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root_)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"abs.zip", "climb.zip", "dots.zip", "linkabs.zip", "linkout.zip"}))
      << "nothing was written";

  // Written after the listing above, which expects just the five archives.
  write(root_ + "/plain.zip", "not a zip");
  EXPECT_EQ(run([&](auto& r) { f.ExtractPath(r, "", root_ + "/plain.zip", ""); }), "不是有效的 zip 文件");
  // abs.zip serves again because the target folder is checked before the archive is opened.
  EXPECT_EQ(run([&](auto& r) { f.ExtractPath(r, "", root_ + "/abs.zip", root_ + "/plain.zip"); }), "目标不是文件夹");
  EXPECT_EQ(run([&](auto& r) { f.ExtractPath(r, "", root_ + "/abs.zip", "/"); }), "目标路径不合法");
}

// Entries whose data overlap (here: two entries of one local record) are refused before
// anything is written.
TEST_F(ArchiveTest, ExtractRefusesOverlappingEntries) {
  Files f(root_);
  const std::string zip = root_ + "/overlap.zip";
  makeZip(zip, {{"o/a", std::string(3000, 'a')}, {"o/b", std::string(3000, 'b')}});
  std::string z = *base::read_file(zip);
  size_t first = z.find(std::string("PK\x01\x02", 4));
  size_t second = z.find(std::string("PK\x01\x02", 4), first + 4);
  ASSERT_NE(second, std::string::npos);
  // Offset 42 of a central header holds the position of the local header. With both entries
  // pointing at the same one, the first span ends after the second starts, which entriesOverlap
  // reports.
  for (int i = 0; i < 4; ++i) z[second + 42 + i] = z[first + 42 + i];  // b's data is a's
  write(zip, z);
  EXPECT_EQ(run([&](auto& r) { f.ExtractPath(r, "", zip, ""); }), "不是有效的 zip 文件");
  EXPECT_FALSE(fs::exists(root_ + "/o"));
  // An ordinary archive of the same shape passes the check.
  makeZip(zip, {{"o/a", std::string(3000, 'a')}, {"o/b", std::string(3000, 'b')}});
  EXPECT_EQ(run([&](auto& r) { f.ExtractPath(r, "", zip, ""); }), "fileList " + root_);
  EXPECT_EQ(*base::read_file(root_ + "/o/b"), std::string(3000, 'b'));
}

TEST_F(ArchiveTest, ExtractedModesAndLinksAreTamed) {
  Files f(root_);
  // The single top-level name m is free, so it is used as is. Extraction masks 04755 to 0755 and
  // gives a mode without permission bits 0644. The link leads to m/inner.txt, inside the folder,
  // so it is accepted.
  makeZip(root_ + "/m.zip", {{"m/suid", "s", 0104755}, {"m/zero", "z", 0100000}, {"m/l", "inner.txt", 0120777}});
  ASSERT_EQ(run([&](auto& r) { f.ExtractPath(r, "", root_ + "/m.zip", ""); }), "fileList " + root_);
  EXPECT_EQ(testutil::fileMode(root_ + "/m/suid") & 07000, 0u) << "no setuid, setgid or sticky bit";
  EXPECT_EQ(testutil::fileMode(root_ + "/m/suid") & 0700, 0700u);
  EXPECT_EQ(testutil::fileMode(root_ + "/m/zero") & 0600, 0600u);
  EXPECT_FALSE(fs::is_symlink(root_ + "/m/l")) << "a link entry becomes a file holding the link text";
  EXPECT_EQ(*base::read_file(root_ + "/m/l"), "inner.txt");
}

TEST_F(ArchiveTest, ExtractStopsPastTheSizeLimit) {
  ArchiveLimits small;
  small.maxTotal = 1000;
  Files f(root_, {}, small);
  // 600 + 400 meets the limit of 1000 exactly and passes; one byte more in over.zip is refused.
  // The message names 2GB whatever limit is set.
  makeZip(root_ + "/fits.zip", {{"fits/a", std::string(600, 'a')}, {"fits/b", std::string(400, 'b')}});
  makeZip(root_ + "/over.zip", {{"over/a", std::string(600, 'a')}, {"over/b", std::string(401, 'b')}});
  EXPECT_EQ(run([&](auto& r) { f.ExtractPath(r, "", root_ + "/fits.zip", ""); }), "fileList " + root_);
  EXPECT_EQ(run([&](auto& r) { f.ExtractPath(r, "", root_ + "/over.zip", ""); }), "解压后超过 2GB 上限,已中止");
  EXPECT_FALSE(fs::exists(root_ + "/over")) << "refused before anything is written";

  // Entries that declare a few bytes and inflate to far more are corrupt, under the limit
  // or not: each stops at its declared size, and the extraction takes back what it wrote,
  // here and in a new folder of several entries.
  Files roomy(root_);
  for (Files* with : {&f, &roomy}) {
    makeZip(root_ + "/liar.zip", {{"liar/a", std::string(5000, 'a')}});
    // Declaring 10 bytes passes the check of declared sizes under both limits. Extraction then
    // asks for up to 11 bytes, and the eleventh exposes the entry.
    patchDeclaredSize(root_ + "/liar.zip", 10);
    EXPECT_EQ(run([&](auto& r) { with->ExtractPath(r, "", root_ + "/liar.zip", ""); }), "不是有效的 zip 文件");
    EXPECT_FALSE(fs::exists(root_ + "/liar"));
    // Two top-level names force a new folder, many, which has to be removed as a whole. The first
    // entry already fails, with 600 bytes against a declared 1.
    makeZip(root_ + "/many.zip", {{"x", std::string(600, 'x')}, {"y", std::string(5000, 'y')}});
    patchDeclaredSizes(root_ + "/many.zip", 1);
    EXPECT_EQ(run([&](auto& r) { with->ExtractPath(r, "", root_ + "/many.zip", ""); }), "不是有效的 zip 文件");
    EXPECT_FALSE(fs::exists(root_ + "/many"));
  }

  // The real limit, against a declared size a little above 2 GiB.
  Files real(root_);
  makeZip(root_ + "/bomb.zip", {{"bomb", "tiny"}});
  // 0x80000001 is 2 GiB plus one byte. The entry really holds four bytes, so the refusal comes
  // from the declared size alone.
  patchDeclaredSize(root_ + "/bomb.zip", 0x80000001u);
  EXPECT_EQ(run([&](auto& r) { real.ExtractPath(r, "", root_ + "/bomb.zip", ""); }), "解压后超过 2GB 上限,已中止");
}

}  // namespace
}  // namespace zvt::window
