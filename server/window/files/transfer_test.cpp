// Reading, writing and chunked transfer of files, copies and the clipboard.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/file.hpp"
#include "server/window/core/testutil.hpp"
#include "server/uploads/uploads.hpp"
#include "server/window/files/files.hpp"

namespace zvt::window {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty root inside a temporary folder. The space beside the root serves as the
// outside, where tests place files that must stay untouched.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Answers such as the one from ReadFile carry the resolved path, so the root is resolved first
    // to make the comparisons hold.
    root_ = fs::canonical(tmp_.path()).string() + "/root";
    fs::create_directories(root_);
  }
  static void write(const std::string& p, const std::string& s) {
    fs::create_directories(fs::path(p).parent_path());
    ASSERT_TRUE(base::write_file_atomic(p, s, 0644));
  }
  // The marker tells a file that cannot be read from an empty one.
  static std::string read(const std::string& p) { return base::read_file(p).value_or("<missing>"); }
  // For operations that answer with exactly one frame. The check does not stop the test, since a
  // function that returns a value cannot use ASSERT; an empty frame stands in so that the caller
  // can go on. CopyPath is silent on success and needs a collector of its own.
  protocol::Outbound one(const std::function<void(const Files::Reply&)>& op) {
    std::vector<protocol::Outbound> got;
    op([&](const protocol::Outbound& f) { got.push_back(f); });
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? protocol::Outbound{} : got[0];
  }
  static std::string keyOf(const protocol::Outbound& f) { return f.type == "error" ? f.MsgKey : f.type; }
  // A separate encoder, so that what FileRead sends is not checked against the same function that
  // produced it.
  static std::string b64(std::string_view s) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < s.size(); i += 3) {
      // The cast to an unsigned byte keeps values from 0x80 up from spreading their sign bit over
      // the other bits. For "zz", v is 0x7A7A00, which splits into 30, 39 and 40, and the missing
      // third byte becomes padding: "eno=".
      uint32_t v = uint8_t(s[i]) << 16;
      if (i + 1 < s.size()) v |= uint8_t(s[i + 1]) << 8;
      if (i + 2 < s.size()) v |= uint8_t(s[i + 2]);
      out += t[(v >> 18) & 63];
      out += t[(v >> 12) & 63];
      out += i + 1 < s.size() ? t[(v >> 6) & 63] : '=';
      out += i + 2 < s.size() ? t[v & 63] : '=';
    }
    return out;
  }

  testutil::TempDir tmp_;
  std::string root_;
};

TEST_F(TransferTest, ReadFileKeepsTextAndTellsBinaryApart) {
  Files f(root_);
  // 614400 bytes are over the cap of 524288 and get cut. exact.txt sits right on the cap: ReadFile
  // asks for one byte more than the cap, gets none, and so does not report a cut.
  write(root_ + "/big.txt", std::string(600 * 1024, 'a'));
  write(root_ + "/exact.txt", std::string(524288, 'b'));
  std::string late(9000, 'c');
  // The zero byte is at index 8999, past the 8192 bytes that ReadFile probes, so the file still
  // counts as text and comes back whole.
  late[8999] = '\0';
  write(root_ + "/late.txt", late);
  // The length is given because the literal contains zero bytes, at which a plain C string would
  // end.
  write(root_ + "/pic.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  write(root_ + "/REPORT.DOCX", std::string("PK\0\0", 4));
  fs::create_directories(root_ + "/folder");
  ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0644), 0);

  // The size 38 in the binary rows is the length of the fixed notice sent in place of the content.
  // A missing file is no error: it answers as empty content, so that a new file can be started
  // from it.
  struct Case {
    std::string name, key;
    size_t size;
    bool truncated, binary;
    std::string mime;
  } cases[] = {
      {"big.txt", "fileContent", 524288, true, false, ""},
      {"exact.txt", "fileContent", 524288, false, false, ""},
      {"late.txt", "fileContent", 9000, false, false, ""},
      {"missing.txt", "fileContent", 0, false, false, ""},
      {"pic.png", "fileContent", 38, false, true, "image/png"},
      {"REPORT.DOCX", "fileContent", 38, false, true, "application/msword"},
      {"folder", "这是一个文件夹,不是文件。", 0, false, false, ""},
      // A named pipe is refused at once instead of waiting for a writer.
      {"pipe", "无法打开这个文件(可能没有权限)。", 0, false, false, ""},
  };
  for (const auto& c : cases) {
    auto got = one([&](auto& r) { f.ReadFile(r, "1", root_ + "/" + c.name); });
    EXPECT_EQ(keyOf(got), c.key) << c.name;
    // The error rows have no content to compare.
    if (got.type != "fileContent") continue;
    EXPECT_EQ(got.path, root_ + "/" + c.name);
    EXPECT_EQ(got.data.size(), c.size) << c.name;
    EXPECT_EQ(got.truncated, c.truncated) << c.name;
    EXPECT_EQ(got.binary, c.binary) << c.name;
    EXPECT_EQ(got.mime, c.mime) << c.name;
  }
  EXPECT_EQ(keyOf(one([&](auto& r) { f.ReadFile(r, "1", "/etc/hostname"); })),
            "这个位置在「浏览目录」允许的范围之外,无法读写。");
}

TEST(MimeByExt, ByTheLastDotOfTheLastElement) {
  // The last dot decides, so x.tar.zip is a zip, and case does not matter. In /a.png/noext the dot
  // belongs to a folder and is ignored.
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/a/b.PNG", "image/png"},        {"x.jpeg", "image/jpeg"},     {"x.pptx", "application/vnd.ms-powerpoint"},
      {"x.tar.zip", "application/zip"}, {"/a.png/noext", "application/octet-stream"},
      {"x.unknown", "application/octet-stream"}, {"song.M4A", "audio/mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(mimeByExt(c.path), c.want) << c.path;
}

TEST_F(TransferTest, WriteFileMakesFoldersAndKeepsAnExistingMode) {
  Files f(root_);
  // Neither "new" nor "deep" exists yet; WriteFile makes the folders before it opens the file.
  auto got = one([&](auto& r) { f.WriteFile(r, "1", root_ + "/new/deep/a.txt", "hello"); });
  EXPECT_EQ(got.type, "fileContent");
  EXPECT_EQ(got.data, "hello");
  EXPECT_EQ(read(root_ + "/new/deep/a.txt"), "hello");

  // The old text is longer on purpose. Without the truncation the file would read "new text that
  // is longer".
  write(root_ + "/run.sh", "old text that is longer");
  ::chmod((root_ + "/run.sh").c_str(), 0750);
  one([&](auto& r) { f.WriteFile(r, "2", root_ + "/run.sh", "new"); });
  EXPECT_EQ(read(root_ + "/run.sh"), "new");
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/run.sh").c_str(), &st), 0);
  // The 0644 that WriteFile passes to open applies when the file is created, so the script keeps
  // its execute bits.
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0644), 0);
  // No process reads the pipe. The non-blocking open for writing therefore fails at once instead
  // of waiting, and the failure arrives under the general key for writes.
  EXPECT_EQ(keyOf(one([&](auto& r) { f.WriteFile(r, "3", root_ + "/pipe", "x"); })), "写入失败:%s");
  EXPECT_EQ(keyOf(one([&](auto& r) { f.WriteFile(r, "4", "relative.txt", "x"); })),
            "这个位置在「浏览目录」允许的范围之外,无法读写。");
}

TEST_F(TransferTest, FileReadChunksAndEchoesThePath) {
  Files f(root_);
  write(root_ + "/data.bin", std::string(300000, 'z'));
  // The doubled slash makes the asked path differ from the resolved one. FileRead must echo it as
  // asked, so that the client can match the answer to its request.
  const std::string asked = root_ + "//data.bin";
  // A length outside 1 to 262144, such as 0 here or 500000 below, means a full chunk.
  auto first = one([&](auto& r) { f.FileRead(r, "1", asked, 0, 0); });
  ASSERT_EQ(first.type, "fileData");
  EXPECT_EQ(first.path, asked);
  EXPECT_EQ(first.size, 300000);
  EXPECT_EQ(first.data, b64(std::string(262144, 'z')));
  EXPECT_FALSE(first.eof);
  auto rest = one([&](auto& r) { f.FileRead(r, "2", asked, 262144, 500000); });
  // 37856 bytes remain after the first chunk. The read ends at 300000, the file's size, which sets
  // eof.
  EXPECT_EQ(rest.data, b64(std::string(300000 - 262144, 'z')));
  EXPECT_TRUE(rest.eof);
  auto small = one([&](auto& r) { f.FileRead(r, "3", asked, 1, 2); });
  EXPECT_EQ(small.data, "eno=");
  EXPECT_EQ(small.offset, 1);

  // An offset equal to the size is valid and gives an empty last chunk; one byte further is out of
  // range.
  auto end = one([&](auto& r) { f.FileRead(r, "4", asked, 300000, 0); });
  EXPECT_EQ(end.type, "fileData");
  EXPECT_EQ(end.data, "");
  EXPECT_TRUE(end.eof);
  EXPECT_EQ(keyOf(one([&](auto& r) { f.FileRead(r, "5", asked, 300001, 0); })), "偏移量超出范围");
  EXPECT_EQ(keyOf(one([&](auto& r) { f.FileRead(r, "6", asked, -1, 0); })), "偏移量超出范围");
  ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0644), 0);
  // Opening a pipe for reading without blocking succeeds, so here it is the check for a regular
  // file that refuses it.
  EXPECT_EQ(keyOf(one([&](auto& r) { f.FileRead(r, "7", root_ + "/pipe", 0, 0); })), "不是可读的文件");
  EXPECT_EQ(keyOf(one([&](auto& r) { f.FileRead(r, "8", "/etc/hostname", 0, 0); })), "文件在允许范围之外");
}

TEST_F(TransferTest, FilePutResumesRenamesAndRecordsOnce) {
  Files f(root_);
  const std::string up = root_ + "/proj/uploads";
  // An earlier file of the same name stays in place while chunks gather in the partial file, and
  // the final rename replaces it.
  write(up + "/photo.jpg", "older photo");
  auto put = [&](int64_t off, const std::string& chunk, bool eof, const std::string& name = "photo.jpg") {
    return one([&](auto& r) { f.FilePut(r, "p", root_ + "/proj", name, off, b64(chunk), eof); });
  };
  // The offset in the answer is the number of bytes held, which is where the next chunk has to
  // start.
  EXPECT_EQ(put(0, "aaaa", false).offset, 4);
  EXPECT_EQ(put(4, "bbbb", false).offset, 8);
  // The second chunk again: already held, nothing written, the client goes on from 8.
  auto again = put(4, "bbbb", false);
  EXPECT_EQ(again.type, "filePutOk");
  EXPECT_EQ(again.offset, 8);
  EXPECT_FALSE(again.eof);
  // With 8 bytes held, a chunk at 12 would leave a gap, so the client is told to start again.
  EXPECT_EQ(keyOf(put(12, "dddd", false)), "偏移量对不上 —— 请从 0 重新上传");
  auto last = put(8, "cc", true);
  EXPECT_EQ(last.type, "filePutOk");
  EXPECT_EQ(last.offset, 10);
  EXPECT_TRUE(last.eof);
  EXPECT_EQ(last.path, up + "/photo.jpg");
  EXPECT_EQ(read(up + "/photo.jpg"), "aaaabbbbcc");
  EXPECT_FALSE(fs::exists(up + "/.wspart-photo.jpg"));
  // The ledger is written after the final rename, so an upload of several chunks gives one line.
  EXPECT_EQ(read(up + "/.quorrel-uploads"), "photo.jpg\n");

  // The name is cut to its last element; a backslash or an empty folder is refused.
  EXPECT_EQ(put(0, "x", true, "../x").path, up + "/x");
  EXPECT_EQ(keyOf(put(0, "x", true, "a\\b")), "上传文件名不合法");
  EXPECT_EQ(keyOf(put(0, "x", true, "..")), "上传文件名不合法");
  EXPECT_EQ(keyOf(one([&](auto& r) { f.FilePut(r, "p", "", "x", 0, b64("x"), true); })), "上传文件名不合法");
  // The data is decoded before the partial file is opened, so a bad chunk cannot empty or extend
  // one.
  EXPECT_EQ(keyOf(one([&](auto& r) { f.FilePut(r, "p", root_, "x", 0, "not base64!", true); })), "数据块不对");
  EXPECT_EQ(keyOf(one([&](auto& r) { f.FilePut(r, "p", "/etc", "x", 0, b64("x"), true); })), "上传目录在允许范围之外");
}

TEST_F(TransferTest, InterleavedUploadsOfOneNameNeverMix) {
  Files f(root_);
  const std::string up = root_ + "/uploads";
  auto put = [&](const std::string& who, int64_t off, const std::string& chunk, bool eof) {
    return one([&](auto& r) { f.FilePut(r, "p", root_, "doc.txt", off, b64(chunk), eof, who); });
  };
  const std::string kRestart = "偏移量对不上 —— 请从 0 重新上传";
  // A begins, B begins over it, then each goes on: B's upload wins whole and A is told.
  EXPECT_EQ(put("A", 0, "AAAA", false).type, "filePutOk");
  EXPECT_EQ(put("B", 0, "BBBB", false).type, "filePutOk");
  // The partial file holds 4 bytes, just the offset A asks for, so the size alone would let A
  // append to B's data. What stops it is the owner, which B took over by starting at 0.
  EXPECT_EQ(keyOf(put("A", 4, "AAAA", false)), kRestart);
  EXPECT_EQ(put("B", 4, "BBBB", false).offset, 8);
  // Not even A's "already received" answer: the bytes held are B's.
  EXPECT_EQ(keyOf(put("A", 4, "AAAA", true)), kRestart);
  EXPECT_TRUE(put("B", 8, "bb", true).eof);
  EXPECT_EQ(read(up + "/doc.txt"), "BBBBBBBBbb");

  // A finished upload leaves no owner: the next one of the name is anyone's, and a client
  // whose upload outlived a restart of the server (no owner known) goes on.
  EXPECT_EQ(put("A", 0, "new", false).offset, 3);
  EXPECT_TRUE(put("A", 3, "er", true).eof);
  EXPECT_EQ(read(up + "/doc.txt"), "newer");
  // Put on disk directly, this partial file has no recorded owner, as after a restart. Client C
  // may continue because the offset 2 matches its size.
  write(up + "/.wspart-left.txt", "12");
  EXPECT_TRUE(one([&](auto& r) { f.FilePut(r, "p", root_, "left.txt", 2, b64("3"), true, "C"); }).eof);
  EXPECT_EQ(read(up + "/left.txt"), "123");

  // The uploads' own ledger is not a name an upload may take.
  write(up + "/.quorrel-uploads", "doc.txt\n");
  EXPECT_EQ(keyOf(one([&](auto& r) { f.FilePut(r, "p", root_, ".quorrel-uploads", 0, b64("x"), true, "A"); })),
            "上传文件名不合法");
  // The refusal comes before any file is opened, so the ledger keeps its line.
  EXPECT_NE(read(up + "/.quorrel-uploads").find("doc.txt\n"), std::string::npos);
}

TEST_F(TransferTest, FilePutNeverWritesThroughAPlantedLink) {
  Files f(root_);
  const std::string up = root_ + "/uploads";
  const std::string victim = fs::canonical(tmp_.path()).string() + "/victim.txt";
  write(victim, "keep me");
  fs::create_directories(up);
  // The partial file's name can be worked out from the upload's name, so a link can be waiting
  // there. A chunk at offset 0 opens with truncation, and following the link would empty the
  // victim.
  fs::create_symlink(victim, up + "/.wspart-x");
  auto got = one([&](auto& r) { f.FilePut(r, "p", root_, "x", 0, b64("evil"), false); });
  EXPECT_EQ(keyOf(got), "打开失败");
  EXPECT_EQ(read(victim), "keep me");

  // The ledger is not followed either.
  const std::string other = fs::canonical(tmp_.path()).string() + "/ledger.txt";
  write(other, "");
  fs::create_symlink(other, up + "/.quorrel-uploads");
  // FilePut does not make its answer depend on the ledger: the upload succeeds although the link
  // in the ledger's place is not followed.
  EXPECT_TRUE(one([&](auto& r) { f.FilePut(r, "p", root_, "y", 0, b64("fine"), true); }).eof);
  EXPECT_EQ(read(other), "");
  EXPECT_EQ(read(up + "/y"), "fine");
}

TEST_F(TransferTest, CopyPathCopiesTreesBesideThemselves) {
  Files f(root_);
  write(root_ + "/A/B/inner.txt", "inner");
  write(root_ + "/A/top.txt", "top");
  fs::create_symlink(root_ + "/A/top.txt", root_ + "/A/link");
  ASSERT_EQ(::mkfifo((root_ + "/A/pipe").c_str(), 0644), 0);
  write(root_ + "/file.txt", "f");
  // No frame means success for CopyPath, which this turns into "ok"; otherwise the key of the
  // first frame is returned.
  auto copy = [&](const std::string& src, const std::string& dir) {
    std::vector<protocol::Outbound> got;
    f.CopyPath([&](const protocol::Outbound& o) { got.push_back(o); }, "c", src, dir);
    return got.empty() ? std::string("ok") : keyOf(got[0]);
  };
  // A copy into the source or beneath it would keep meeting its own output.
  EXPECT_EQ(copy(root_ + "/A", root_ + "/A/B"), "不能复制到自己里面");
  EXPECT_EQ(copy(root_ + "/A", root_ + "/A"), "不能复制到自己里面");
  // The destination already holds A, the source itself, so the copy takes the next free name, A-1.
  EXPECT_EQ(copy(root_ + "/A", root_), "ok");
  EXPECT_EQ(read(root_ + "/A-1/B/inner.txt"), "inner");
  EXPECT_EQ(read(root_ + "/A-1/top.txt"), "top");
  // Links and pipes are left out of a copied tree. symlink_status is used so that a link would be
  // noticed whatever its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/A-1/link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/A-1/pipe")));
  EXPECT_EQ(copy(root_ + "/file.txt", root_), "ok");
  EXPECT_EQ(read(root_ + "/file-1.txt"), "f");
  EXPECT_EQ(copy(root_ + "/missing", root_), "读取失败:文件不存在或没有权限。");
  EXPECT_EQ(copy(root_ + "/file.txt", root_ + "/file.txt"), "目标不是文件夹");
  EXPECT_EQ(copy("/etc/hostname", root_), "源路径不合法");

  // A read-only folder copies whole and keeps its bits.
  write(root_ + "/ro/x.txt", "x");
  ::chmod((root_ + "/ro").c_str(), 0555);
  // A has no entry "ro", so the name stays without a number. The contents have to be in place
  // before the folder loses its write bits, or an ordinary user could not create x.txt in it.
  EXPECT_EQ(copy(root_ + "/ro", root_ + "/A"), "ok");
  EXPECT_EQ(read(root_ + "/A/ro/x.txt"), "x");
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/A/ro").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0555u);
  ::chmod((root_ + "/ro").c_str(), 0755);
  ::chmod((root_ + "/A/ro").c_str(), 0755);
}

TEST_F(TransferTest, AFailedCopyRemovesOnlyWhatItMade) {
  // Root can read the file despite its mode 0, so the copy would succeed and there would be no
  // failure to test.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads unreadable files";
  Files f(root_);
  write(root_ + "/S/a.txt", "a");
  write(root_ + "/S/z.txt", "z");
  ::chmod((root_ + "/S/z.txt").c_str(), 0);
  // With S taken in the destination, the copy goes to S-1. Cleaning up under the source's name
  // instead of the copy's would delete this file.
  write(root_ + "/dest/S/keep.txt", "someone else's");
  std::vector<protocol::Outbound> got;
  f.CopyPath([&](const protocol::Outbound& o) { got.push_back(o); }, "c", root_ + "/S", root_ + "/dest");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].MsgKey, "复制失败:%s");
  EXPECT_FALSE(fs::exists(root_ + "/dest/S-1"));
  EXPECT_EQ(read(root_ + "/dest/S/keep.txt"), "someone else's");
  ::chmod((root_ + "/S/z.txt").c_str(), 0644);
}

// Points PATH at an empty temporary folder, so that CopyToComputer finds just the programs a test
// puts there and the real clipboard stays out of it.
class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = fs::canonical(tmp_.path()).string();
    // getenv returns a pointer that a later setenv may invalidate, so the value is copied before
    // PATH changes.
    const char* p = std::getenv("PATH");
    oldPath_ = p ? p : "";
    const char* w = std::getenv("WAYLAND_DISPLAY");
    if (w) oldWayland_ = w;
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("PATH", bin_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    if (oldWayland_) ::setenv("WAYLAND_DISPLAY", oldWayland_->c_str(), 1);
  }
  // The scripts call /bin/cat and /bin/sleep by full path, because PATH no longer leads to them.
  void fake(const std::string& name, const std::string& body) {
    const std::string p = bin_ + "/" + name;
    ASSERT_TRUE(base::write_file_atomic(p, "#!/bin/sh\n" + body, 0755));
  }
  testutil::TempDir tmp_;
  std::string bin_, oldPath_;
  std::optional<std::string> oldWayland_;
};

TEST_F(ClipboardTest, TheFirstWorkingProgramGetsTheText) {
  auto msg = [](const base::Status& s) { return s ? std::string("ok") : s.error().message(); };
  EXPECT_EQ(msg(CopyToComputer("  \n\t")), "没有可复制的内容");
  // 5 * 1024 * 1024 bytes are 5120 KB, over the limit of 4096 KB, and the text is refused before
  // any program is needed.
  EXPECT_EQ(msg(CopyToComputer(std::string(5 * 1024 * 1024, 'x'))), "内容太大(5120 KB),超过 4096 KB 上限");
  // Neither program exists yet. The message names the ones tried, in order, and wl-copy is missing
  // from it because WAYLAND_DISPLAY is unset.
  EXPECT_EQ(msg(CopyToComputer("hi")), "写入剪贴板失败(xclip、xsel)");

  // Like the real ones, the fake leaves a child behind that holds its output open.
  fake("xclip", "[ \"$1 $2\" = \"-selection clipboard\" ] || exit 3\n/bin/cat > \"$0.got\"\n(/bin/sleep 3) &\n");
  EXPECT_EQ(msg(CopyToComputer("你好 clipboard")), "ok");
  EXPECT_EQ(base::read_file(bin_ + "/xclip.got").value_or(""), "你好 clipboard");

  // Now xclip exits with an error, so the text has to reach xsel, the next in line.
  fake("xclip", "exit 1\n");
  fake("xsel", "[ \"$1 $2\" = \"--clipboard --input\" ] || exit 3\n/bin/cat > \"$0.got\"\n");
  EXPECT_EQ(msg(CopyToComputer("second")), "ok");
  EXPECT_EQ(base::read_file(bin_ + "/xsel.got").value_or(""), "second");

  ::setenv("WAYLAND_DISPLAY", "wayland-test", 1);
  fake("xsel", "exit 1\n");
  // With a Wayland display set, wl-copy is tried ahead of the other two. No fake exists for it, so
  // all three end up in the message.
  EXPECT_EQ(msg(CopyToComputer("none")), "写入剪贴板失败(wl-copy、xclip、xsel)");
}

TEST_F(ClipboardTest, AHangingProgramIsGivenUpOnAfterFiveSeconds) {
  // exec turns the shell into sleep, so the program started is the very process that hangs and no
  // child is left between them.
  fake("xclip", "exec /bin/sleep 30\n");
  auto st = CopyToComputer("x");
  ASSERT_FALSE(st);
  // A timeout is noted beside the program's name and does not end the search: xsel is still tried
  // and listed.
  EXPECT_EQ(st.error().message(), "写入剪贴板失败(xclip(超时)、xsel)");
}

}  // namespace
}  // namespace zvt::window
