/*
 * Drives ServeFileChannel over a fake channel against real files in a temporary folder, then
 * compares the messages sent back with the exact JSON expected. A test usually sets up files and
 * resolvers, calls serve(), delivers requests as the peer would and reads what was sent. Download
 * tests poll with untilDone because the answer may come after deliver returns, while upload tests
 * read sent() straight away and so need uploads to be handled within deliver.
 */
#include "server/rtc/filexfer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "server/transport/fake_datachannel.hpp"

namespace zvt::rtc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using transport::test::FakeDataChannel;

class Xfer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs out of each other's folders.
    root = fs::temp_directory_path() / ("zvt-xfer-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    // Paths under root pass unchanged, so a missing file gets through here and must be caught
    // later as "not found". An error from here reaches the peer as "forbidden".
    res.Read = [this](const std::string& p) -> base::Result<std::string> {
      if (!p.starts_with(root.string())) return base::Failf("outside");
      return p;
    };
    res.Write = [this](const std::string& p) -> base::Result<std::string> {
      if (!p.starts_with(root.string())) return base::Failf("outside");
      return p;
    };
    res.NoteUpload = [this](const std::string& folder, const std::string& name) { notes.push_back(folder + "|" + name); };
  }
  void TearDown() override { fs::remove_all(root); }

  std::shared_ptr<FakeDataChannel> serve() {
    auto dc = std::make_shared<FakeDataChannel>("files");
    ServeFileChannel(dc, "p1", res);
    return dc;
  }
  // The sent messages once the last one is a "done".
  std::vector<FakeDataChannel::Sent> untilDone(const std::shared_ptr<FakeDataChannel>& dc) {
    // Gives up after 500 polls of 10 ms, about 5 seconds, and returns what there is, so the
    // caller's check on the count fails instead of the test hanging.
    for (int i = 0; i < 500; ++i) {
      auto s = dc->sent();
      // The binary check keeps file bytes that happen to contain this text from ending the wait.
      if (!s.empty() && !s.back().binary && s.back().data.find(R"("op":"done")") != std::string::npos) return s;
      std::this_thread::sleep_for(10ms);
    }
    return dc->sent();
  }
  std::string file(const std::string& name, size_t size) {
    auto p = root / name;
    std::ofstream o(p, std::ios::binary);
    for (size_t i = 0; i < size; ++i) o.put(static_cast<char>('a' + i % 26));
    return p.string();
  }
  // The path goes into the JSON unescaped, so it must hold no quotes or backslashes.
  std::string get(const std::string& path) { return R"({"op":"get","xfer":"x","path":")" + path + R"("})"; }

  fs::path root;
  Resolvers res;
  std::vector<std::string> notes;
};

TEST_F(Xfer, DownloadsAnnounceTheirChunks) {
  // The chunk count is the size over kChunk, rounded up: 40000 is 16384 + 16384 + 7232, so 3. An
  // empty file's head carries neither size nor chunks.
  struct Case {
    size_t size;
    std::string head;
    size_t chunks;
  } cases[] = {
      {0, R"({"op":"head","xfer":"x","name":"f.png","mime":"image/png"})", 0},
      {16384, R"({"op":"head","xfer":"x","name":"f.png","mime":"image/png","size":16384,"chunks":1})", 1},
      {40000, R"({"op":"head","xfer":"x","name":"f.png","mime":"image/png","size":40000,"chunks":3})", 3},
  };
  for (const auto& c : cases) {
    auto p = file("f.png", c.size);
    auto dc = serve();
    dc->deliver(get(p), false);
    auto s = untilDone(dc);
    // The two extra messages are the head and the done. This must stop the test on failure, since
    // front() and back() below need a message.
    ASSERT_EQ(s.size(), c.chunks + 2) << c.size;
    EXPECT_EQ(s.front().data, c.head);
    std::string body;
    for (size_t i = 1; i + 1 < s.size(); ++i) {
      EXPECT_TRUE(s[i].binary);
      EXPECT_LE(s[i].data.size(), kChunk);
      body += s[i].data;
    }
    EXPECT_EQ(body.size(), c.size);
    EXPECT_EQ(s.back().data, R"({"op":"done","xfer":"x","ok":true})");
  }
}

TEST_F(Xfer, DownloadRefusals) {
  fs::create_directories(root / "sub");
  auto big = root / "big";
  { std::ofstream(big).put('x'); }
  fs::resize_file(big, kMaxDownload + 1);  // sparse
  // Nothing ever opens this pipe for writing, so a plain blocking open for reading would hang.
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string path, err;
  } cases[] = {
      {(root / "sub").string(), "not found"},
      {(root / "fifo").string(), "not found"},  // answered, not waited on
      {(root / "missing").string(), "not found"},
      {"/etc/passwd", "forbidden"},
      {big.string(), "file too large"},
  };
  for (const auto& c : cases) {
    auto dc = serve();
    dc->deliver(get(c.path), false);
    auto s = untilDone(dc);
    // A refusal is a single done, with no head before it.
    ASSERT_EQ(s.size(), 1u) << c.path;
    EXPECT_EQ(s[0].data, R"({"op":"done","xfer":"x","err":")" + c.err + R"("})");
  }
  res.Read = nullptr;
  auto dc = serve();
  dc->deliver(get("/x"), false);
  EXPECT_EQ(untilDone(dc).at(0).data, R"({"op":"done","xfer":"x","err":"no reader"})");
}

TEST_F(Xfer, AFullSendBufferIsWaitedOnThenSentAnyway) {
  // The tuning is shared by the whole process, so it is put back at the end for later tests.
  auto saved = xferTuning();
  // The default wait of 10 seconds would outlast the 5 seconds untilDone allows.
  xferTuning().drainWait = 50ms;
  auto p = file("f.bin", 3 * kChunk);
  auto dc = serve();
  EXPECT_EQ(dc->threshold(), kLowMark);
  // One byte over the high mark, and no low event is fired, so only drainWait can end the wait.
  dc->setBuffered(kHighMark + 1);  // never drains
  dc->deliver(get(p), false);
  auto s = untilDone(dc);
  // The head, three full chunks and the done.
  EXPECT_EQ(s.size(), 5u);
  xferTuning() = saved;
}

TEST_F(Xfer, AFailedSendEndsTheDownloadQuietly) {
  auto p = file("f.bin", 3 * kChunk);
  auto dc = serve();
  dc->failSends(true);
  dc->deliver(get(p), false);
  // No done is expected, so there is nothing to poll for; the fixed pause gives a wrongly sent
  // message time to show up.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(dc->sent().empty());
}

// The name is pasted in raw, so a caller can pass JSON escapes: two backslashes in the text reach
// the server as one.
std::string put(const std::string& dir, const std::string& name, int64_t size = 0) {
  return R"({"op":"put","xfer":"u","dir":")" + dir + R"(","name":")" + name + R"(","size":)" + std::to_string(size) + "}";
}

TEST_F(Xfer, UploadLandsWholeAfterTheRename) {
  auto dc = serve();
  auto dir = (root / "proj").string();
  fs::create_directories(root / "proj" / "uploads");
  std::ofstream(root / "proj" / "uploads" / "pic.jpg") << "old";  // replaced
  // Only the last part of the name counts: the file lands as uploads/pic.jpg, without deep/folder.
  dc->deliver(put(dir, "deep/folder/pic.jpg", 2 << 20), false);
  EXPECT_TRUE(dc->sent().empty());  // accepted silently
  std::string whole;
  for (int i = 0; whole.size() < (2u << 20); ++i) {
    std::string piece(7000, static_cast<char>('0' + i % 10));
    // The last piece is cut to fit: 2097152 bytes make 299 pieces of 7000 and one of 4152.
    if (whole.size() + piece.size() > (2u << 20)) piece.resize((2u << 20) - whole.size());
    whole += piece;
    dc->deliver(piece, true);
  }
  // The eof carries another id than the put, which shows that the answer takes its id from the
  // eof.
  dc->deliver(R"({"op":"eof","xfer":"u2"})", false);
  auto s = dc->sent();
  ASSERT_EQ(s.size(), 1u);
  std::string final = (root / "proj" / "uploads" / "pic.jpg").string();
  EXPECT_EQ(s[0].data, R"({"op":"done","xfer":"u2","ok":true,"absPath":")" + final + R"("})");
  std::ifstream in(final, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, whole);
  // The upload is noted exactly once, with the uploads folder and the bare file name.
  EXPECT_EQ(notes, std::vector<std::string>{(root / "proj" / "uploads").string() + "|pic.jpg"});
  for (const auto& e : fs::directory_iterator(root / "proj" / "uploads"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".upload-"));
}

TEST_F(Xfer, UploadRefusals) {
  auto dir = (root / "p").string();
  // A name is judged by its last part, so "a/.." is refused just like "..".
  struct Case {
    std::string msg, err;
  } cases[] = {
      {put(dir, ".."), "bad params"},
      {put(dir, "a/.."), "bad params"},
      {put(dir, ""), "bad params"},
      {put(dir, R"(a\\b)"), "bad params"},  // a backslash in the name
      {put("", "a.txt"), "bad params"},
      {put("/elsewhere", "a.txt"), "forbidden"},
      {put(dir, "a.txt", kMaxUpload + 1), "file too large"},
      {R"({"op":"eof","xfer":"u"})", "no upload in progress"},
  };
  for (const auto& c : cases) {
    auto dc = serve();
    dc->deliver(c.msg, false);
    // Bytes that follow a refused put are dropped without a second answer, so the count below
    // stays at one.
    dc->deliver("ignored bytes", true);
    auto s = dc->sent();
    ASSERT_EQ(s.size(), 1u) << c.msg;
    EXPECT_EQ(s[0].data, R"({"op":"done","xfer":"u","err":")" + c.err + R"("})") << c.msg;
  }
  // Exactly the largest size is accepted; nothing is answered yet.
  auto dc = serve();
  dc->deliver(put(dir, "ok.bin", kMaxUpload), false);
  EXPECT_TRUE(dc->sent().empty());
  res.Write = nullptr;
  auto dc2 = serve();
  dc2->deliver(put(dir, "a.txt"), false);
  EXPECT_EQ(dc2->sent().at(0).data, R"({"op":"done","xfer":"u","err":"no writer"})");
  // Unknown operations and text that is no JSON are ignored.
  auto dc3 = serve();
  // "head" is an operation the server sends, not one it accepts.
  dc3->deliver(R"({"op":"head","xfer":"h"})", false);
  dc3->deliver("not json", false);
  EXPECT_TRUE(dc3->sent().empty());
}

TEST_F(Xfer, AClosedChannelOrASecondPutLeavesNoTemporaryFile) {
  auto dir = (root / "p").string();
  // The test creates neither folder: accepting a put has to make them, or the directory iterator
  // in temps would throw.
  auto uploads = root / "p" / "uploads";
  auto temps = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(uploads)) n += e.path().filename().string().starts_with(".upload-");
    return n;
  };
  auto dc = serve();
  dc->deliver(put(dir, "a.bin"), false);
  dc->deliver("part", true);
  // The second put abandons the first, so the one temporary file left belongs to b.bin.
  dc->deliver(put(dir, "b.bin"), false);
  EXPECT_EQ(temps(), 1);
  // The channel closes before any eof, so the unfinished upload is discarded rather than renamed
  // into place.
  dc->fireClose();
  EXPECT_EQ(temps(), 0);
  EXPECT_FALSE(fs::exists(uploads / "a.bin"));
}

// Case is ignored and only the text after the last dot of the file name counts: x.tar.gz is looked
// up as gz, and the dot in the folder of /a.b/noext is no extension.
TEST(MimeOf, ByExtension) {
  struct Case {
    const char* path;
    const char* mime;
  } cases[] = {
      {"/a/B.JPG", "image/jpeg"},      {"x.jpeg", "image/jpeg"},  {"x.png", "image/png"},
      {"x.svg", "image/svg+xml"},      {"x.MOV", "video/quicktime"}, {"x.m4v", "video/mp4"},
      {"x.pdf", "application/pdf"},    {"x.tar.gz", "application/octet-stream"},
      {"/a.b/noext", "application/octet-stream"}, {"", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mimeOf(c.path), c.mime) << c.path;
}

}  // namespace
}  // namespace zvt::rtc
