// Uploads and downloads against the real sshd: progress, cancel, the overwrite that keeps the
// user's file, refusals, the 1 GiB limit, and the transfer folder's upkeep.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "base/file.hpp"
#include "server/remotes/testhub.hpp"

namespace zvt::remotes::test {
namespace {

namespace fs = std::filesystem;
using protocol::RemoteTransfer;

// A file that can't be opened reads as an empty string, so comparing the result with non-empty
// content also fails when the file is missing.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The i / 4096 term shifts the letters at each 4 KiB boundary: index 4095 gives 13 ('n'), 4096
// gives 21 ('v') instead of 20. Two whole 4 KiB blocks are equal only when a multiple of 26 blocks
// apart, so a lost, repeated or swapped neighbouring block shows up in a comparison.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// A failed ASSERT leaves only this helper. The test is marked as failed but carries on after the
// call.
void writeFile(const std::string& p, const std::string& data) {
  fs::create_directories(fs::path(p).parent_path());
  ASSERT_TRUE(base::write_file_atomic(p, data, 0644));
}

// Sets access and modification time of the entry itself, of a link and not its target. Call it
// after the folder is filled, because creating an entry inside a folder renews the folder's
// modification time.
void age(const std::string& p, std::chrono::hours h) {
  const auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - h);
  timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::lutimes(p.c_str(), tv), 0);
}

// The final frame comes before the task's last clean-up: wait for that, within 10 s.
void settle(const std::function<bool()>& done) {
  // 500 rounds of 20 ms make the limit. Running out of time is silent, so callers check the
  // condition again with an EXPECT afterwards.
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(20ms);
}

// Both lookups below select frames by request id alone, so a test gives each transfer its own id
// unless the repeat is what it is testing.
struct Transfers : HubFixture {
  // Every transfer record sent for the id, in order.
  std::vector<RemoteTransfer> of(const std::string& id) {
    std::vector<RemoteTransfer> out;
    for (const auto& f : frames.all())
      if (f.type == "fsTransfer" && f.reqId == id && f.transfer) out.push_back(*f.transfer);
    return out;
  }
  // Any state other than "running" counts as final, whether done, error or cancelled. If no such
  // frame comes, the test is marked as failed but continues with a default record.
  RemoteTransfer final(const std::string& id) {
    auto f = frames.wait([&](const Outbound& o) {
      return o.type == "fsTransfer" && o.reqId == id && o.transfer && o.transfer->state != "running";
    });
    EXPECT_TRUE(f) << "no final frame for " << id;
    return f ? *f->transfer : RemoteTransfer{};
  }
  // Cancels the transfer at its first progress report past the start.
  void cancelAtFirstProgress(const std::string& id) {
    // The id is captured by value because the hook stays installed after this method returns. Set
    // it before the transfer starts, or the first progress frame may already have gone by. Later
    // progress frames can call Cancel again for the same id.
    frames.hook = [this, id](const Outbound& f) {
      if (f.type == "fsTransfer" && f.reqId == id && f.transfer && f.transfer->state == "running" &&
          f.transfer->done > 0)
        hub->Cancel(id);
    };
  }
  // With the error code, a folder that doesn't exist gives an empty list instead of an exception,
  // so "empty" below also covers "never created". Sorting is needed because directory iteration
  // has no defined order.
  std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Transfers, AnUploadReportsProgressReplacesTheTargetAndCleansItsStagingFolder) {
  auto relay = testing::Relay::Start(s->port());
  ASSERT_TRUE(relay);
  makeHub();
  const std::string id = saveKeyRemote((*relay)->port());
  Dir remote("zvt-remote");
  writeFile(remote.path + "/big.bin", "the old one");
  const std::string data = pattern(3 << 20);
  const std::string staged = xfer.path + "/up/abc/big.bin";
  writeFile(staged, data);
  writeFile(xfer.path + "/up/abc/.quorrel-uploads", "big.bin\n");

  (*relay)->throttle(32 << 10);
  hub->Put("u1", id, staged, remote.path, "big.bin");
  RemoteTransfer end = final("u1");
  ASSERT_EQ(end.state, "done") << end.message;
  // Taken only after the final frame has arrived, so the list runs from the opening frame to the
  // outcome.
  auto all = of("u1");
  ASSERT_GE(all.size(), 3u) << "a throttled 3 MiB upload reports progress";
  EXPECT_EQ(all.front().state, "running");
  EXPECT_EQ(all.front().done, 0);
  EXPECT_EQ(all.front().total, int64_t{3} << 20);
  EXPECT_TRUE(all.front().upload);
  EXPECT_EQ(all.front().path, remote.path + "/big.bin");
  // Looks at the frames between the first and the last: with three frames, only index 1. Progress
  // may repeat a value but must not go backwards.
  for (size_t i = 1; i + 1 < all.size(); ++i) {
    EXPECT_EQ(all[i].state, "running");
    EXPECT_GE(all[i].done, all[i - 1].done);
  }
  EXPECT_EQ(end.done, int64_t{3} << 20);
  EXPECT_EQ(slurp(remote.path + "/big.bin"), data);
  EXPECT_EQ(names(remote.path), std::vector<std::string>{"big.bin"}) << "no temporary file left";
  settle([&] { return !fs::exists(xfer.path + "/up"); });
  EXPECT_FALSE(fs::exists(xfer.path + "/up")) << "staging folder, ledger and empty parent go";
  EXPECT_TRUE(fs::is_directory(xfer.path));

  // A small file sends only its first and final frames; a file staged right in the transfer
  // folder leaves the folder alone.
  (*relay)->throttle(0);
  writeFile(xfer.path + "/small.txt", pattern(10 << 10));
  hub->Put("u2", id, xfer.path + "/small.txt", remote.path + "/", "small.txt");
  EXPECT_EQ(final("u2").state, "done");
  EXPECT_EQ(of("u2").size(), 2u);
  EXPECT_EQ(slurp(remote.path + "/small.txt"), pattern(10 << 10));
  EXPECT_TRUE(fs::is_directory(xfer.path));
}

TEST_F(Transfers, UploadsOfWhatWasNotStagedAreRefused) {
  makeHub();
  const std::string id = saveKeyRemote(s->port());
  Dir remote("zvt-remote");
  Dir outside("zvt-outside");
  writeFile(outside.path + "/secret", "keep me");
  // The link lies inside the transfer folder but leads out of it, so a check of the path's text
  // alone would let it through.
  ASSERT_EQ(::symlink((outside.path + "/secret").c_str(), (xfer.path + "/link").c_str()), 0);
  // Cases that expect their staged file to vanish need one each, since the refusal deletes it.
  writeFile(xfer.path + "/s/named.txt", "x");
  writeFile(xfer.path + "/s/nul.txt", "x");
  writeFile(xfer.path + "/s/nul2.txt", "x");
  // Built by count, because a string made from the literal "\0" would be empty.
  const std::string nul(1, '\0');
  fs::create_directories(xfer.path + "/s/folder");
  // A plain blocking open of a pipe for reading waits for a writer, and none exists here, so the
  // refusal has to come without one.
  ASSERT_EQ(::mkfifo((xfer.path + "/s/pipe").c_str(), 0600), 0);

  struct Case {
    std::string path, dir, title, message;
    // True where the staged file is acceptable but the destination is not: the upload is refused
    // and the file still removed. False only means that the loop doesn't check what became of the
    // path.
    bool stagedGoes;
  } cases[] = {
      {outside.path + "/secret", remote.path, "a", "只能上传刚拖进来的文件", false},
      {xfer.path + "/link", remote.path, "b", "只能上传刚拖进来的文件", false},
      {xfer.path + "/s/../../" + fs::path(outside.path).filename().string() + "/secret", remote.path, "c",
       "只能上传刚拖进来的文件", false},
      {xfer.path + "/missing", remote.path, "d", "只能上传刚拖进来的文件", false},
      {"relative/path", remote.path, "e", "只能上传刚拖进来的文件", false},
      {xfer.path + "/s/nul.txt" + nul + "/../folder", remote.path, "h", "只能上传刚拖进来的文件", false},
      {xfer.path + "/s/nul2.txt", remote.path + "/sub" + nul + "/x", "i", "这个名字不能用", true},
      {xfer.path + "/s/named.txt", "  ", "named.txt", "这个名字不能用", true},
      {xfer.path + "/s/folder", remote.path, "f", "只能上传文件,不能上传文件夹", false},
      {xfer.path + "/s/pipe", remote.path, "g", "只能上传文件,不能上传文件夹", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string req = "r" + std::to_string(n++);
    hub->Put(req, id, c.path, c.dir, c.title);
    RemoteTransfer end = final(req);
    EXPECT_EQ(end.state, "error") << c.path;
    EXPECT_EQ(end.message, c.message) << c.path;
    // A refusal is a single error frame, with no "running" frame ahead of it.
    EXPECT_EQ(of(req).size(), 1u) << c.path;
    if (c.stagedGoes) {
      settle([&] { return !fs::exists(c.path); });
      EXPECT_FALSE(fs::exists(c.path)) << c.path;
    }
  }
  EXPECT_EQ(slurp(outside.path + "/secret"), "keep me");
  EXPECT_TRUE(fs::is_symlink(xfer.path + "/link"));
  EXPECT_TRUE(names(remote.path).empty());
}

TEST_F(Transfers, ACancelledOverwriteKeepsTheOriginalWhole) {
  auto relay = testing::Relay::Start(s->port());
  ASSERT_TRUE(relay);
  makeHub();
  const std::string id = saveKeyRemote((*relay)->port());
  Dir remote("zvt-remote");
  writeFile(remote.path + "/report.pdf", "the user's only copy");
  writeFile(xfer.path + "/st/report.pdf", pattern(4 << 20));

  (*relay)->throttle(32 << 10);
  cancelAtFirstProgress("c1");
  hub->Put("c1", id, xfer.path + "/st/report.pdf", remote.path, "report.pdf");
  RemoteTransfer end = final("c1");
  EXPECT_EQ(end.state, "cancelled") << end.message;
  // A count strictly between 0 and 4 MiB shows that the cancel struck midway, not before the first
  // byte or after the last.
  EXPECT_GT(end.done, 0);
  EXPECT_LT(end.done, int64_t{4} << 20);
  EXPECT_EQ(slurp(remote.path + "/report.pdf"), "the user's only copy");
  // There is no settle before this, so the temporary file on the remote must already be gone when
  // the final frame is sent.
  EXPECT_EQ(names(remote.path), std::vector<std::string>{"report.pdf"});
  settle([&] { return !fs::exists(xfer.path + "/st") && hub->InUse(std::chrono::system_clock::now()) == 0; });
  EXPECT_FALSE(fs::exists(xfer.path + "/st")) << "the staged file goes whatever the outcome";
  EXPECT_EQ(hub->InUse(std::chrono::system_clock::now()), 0);
}

TEST_F(Transfers, ADownloadLandsInItsOwnFolderAndTheLimitIsOneGiB) {
  auto relay = testing::Relay::Start(s->port());
  ASSERT_TRUE(relay);
  makeHub();
  const std::string id = saveKeyRemote((*relay)->port());
  Dir remote("zvt-remote");
  writeFile(remote.path + "/notes.txt", pattern(200 << 10));
  // ftruncate sets the length without writing data, so the files cost next to no disk space. The
  // sizes are 1,073,741,824 bytes, the largest allowed, and one byte more.
  for (auto [name, size] : {std::pair{"exact.img", int64_t{1} << 30}, std::pair{"over.img", (int64_t{1} << 30) + 1}}) {
    base::Fd f(::open((remote.path + "/" + name).c_str(), O_WRONLY | O_CREAT, 0644));
    ASSERT_TRUE(f.valid());
    ASSERT_EQ(::ftruncate(f.get(), size), 0);
  }

  hub->Get("g1", id, remote.path + "/notes.txt");
  RemoteTransfer done = final("g1");
  ASSERT_EQ(done.state, "done") << done.message;
  EXPECT_FALSE(done.upload);
  EXPECT_EQ(done.name, "notes.txt");
  EXPECT_EQ(done.total, 200 << 10);
  EXPECT_TRUE(std::regex_match(done.local, std::regex(xfer.path + "/downloads/[0-9a-f]{24}/notes\\.txt")))
      << done.local;
  EXPECT_EQ(slurp(done.local), pattern(200 << 10));
  struct stat st{};
  ASSERT_EQ(::stat(done.local.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(done.local).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Clears the first download away so that the later checks of this folder count only what the
  // following requests leave. The next download has to create the folder again.
  fs::remove_all(xfer.path + "/downloads");

  hub->Get("g2", id, remote.path + "/over.img");
  RemoteTransfer over = final("g2");
  EXPECT_EQ(over.state, "error");
  EXPECT_EQ(over.message, "这个文件超过 1 GB,这里下载不了(可以先在终端里压缩或者分卷)");
  EXPECT_EQ(of("g2").size(), 1u);
  EXPECT_TRUE(names(xfer.path + "/downloads").empty());

  // Exactly 1 GiB runs; a repeated id is refused while it does, and the first stays cancellable.
  (*relay)->throttle(32 << 10);
  hub->Get("g3", id, remote.path + "/exact.img");
  auto first = frames.wait([](const Outbound& f) { return f.reqId == "g3" && f.transfer; });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->transfer->state, "running");
  EXPECT_EQ(first->transfer->total, int64_t{1} << 30);
  EXPECT_EQ(hub->InUse(std::chrono::system_clock::now()), 1);
  // Same id but another file. From here on final("g3") could return this refusal's error frame,
  // which is why the end of the first transfer is awaited by its "cancelled" state below.
  hub->Get("g3", id, remote.path + "/notes.txt");
  auto dup = frames.wait([](const Outbound& f) { return f.reqId == "g3" && f.transfer && f.transfer->state == "error"; });
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->transfer->message, "这个传输已经在进行了");
  ASSERT_EQ(names(xfer.path + "/downloads").size(), 1u) << "the refused one leaves no folder";

  // A running download's folder survives any sweep.
  hub->sweepTransferDir(std::chrono::system_clock::now() + std::chrono::hours(48));
  EXPECT_EQ(names(xfer.path + "/downloads").size(), 1u);

  hub->Cancel("g3");
  EXPECT_TRUE(frames.wait([](const Outbound& f) {
    return f.reqId == "g3" && f.transfer && f.transfer->state == "cancelled";
  }));
  settle([&] { return names(xfer.path + "/downloads").empty(); });
  EXPECT_TRUE(names(xfer.path + "/downloads").empty());
  settle([&] { return hub->InUse(std::chrono::system_clock::now()) == 0; });
  EXPECT_EQ(hub->InUse(std::chrono::system_clock::now()), 0);
}

// A cancel reaches a download whose server has stopped answering: the transfer ends while
// the path stays stalled (no keep-alive comes to its rescue here), and the remote is
// reached again afterwards.
TEST_F(Transfers, ACancelEndsADownloadTheServerStoppedAnswering) {
  auto relay = testing::Relay::Start(s->port());
  ASSERT_TRUE(relay);
  HubSettings st;
  st.keepAliveEvery = std::chrono::hours(1);
  makeHub(st);
  const std::string id = saveKeyRemote((*relay)->port());
  Dir remote("zvt-remote");
  {
    // The inner scope closes the descriptor before the transfer starts. 256 MiB at the throttled
    // rate leaves ample time to stall the download midway.
    base::Fd f(::open((remote.path + "/big.img").c_str(), O_WRONLY | O_CREAT, 0644));
    ASSERT_TRUE(f.valid());
    ASSERT_EQ(::ftruncate(f.get(), int64_t{256} << 20), 0);
  }
  (*relay)->throttle(32 << 10);
  hub->Get("g1", id, remote.path + "/big.img");
  // Waiting for done > 0 makes sure that data is flowing before the path is stalled; the opening
  // frame alone wouldn't show that.
  ASSERT_TRUE(frames.wait([](const Outbound& f) {
    return f.reqId == "g1" && f.transfer && f.transfer->state == "running" && f.transfer->done > 0;
  }));
  (*relay)->pause(true);
  std::this_thread::sleep_for(300ms);  // the next read is waiting on the server
  hub->Cancel("g1");
  // The relay is still paused here, so the final frame can't depend on an answer from the server.
  // The local folder is checked under the same condition.
  RemoteTransfer end = final("g1");
  EXPECT_EQ(end.state, "cancelled") << end.message;
  settle([&] { return hub->InUse(std::chrono::system_clock::now()) == 0; });
  EXPECT_EQ(hub->InUse(std::chrono::system_clock::now()), 0);
  settle([&] { return names(xfer.path + "/downloads").empty(); });
  EXPECT_TRUE(names(xfer.path + "/downloads").empty());

  (*relay)->pause(false);
  (*relay)->throttle(0);
  // Sent only after the pause and the throttle are lifted; an "fsEntries" reply shows that the
  // cancelled transfer didn't leave the remote unusable.
  hub->List("l1", id, remote.path);
  auto listed = frames.wait([](const Outbound& f) { return f.reqId == "l1"; });
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->type, "fsEntries") << listed->message;
}

// The same for an upload: it ends while the path stays stalled, and its temporary file goes
// once the server can be reached again.
TEST_F(Transfers, ACancelEndsAnUploadTheServerStoppedAnswering) {
  auto relay = testing::Relay::Start(s->port());
  ASSERT_TRUE(relay);
  HubSettings st;
  st.keepAliveEvery = std::chrono::hours(1);
  makeHub(st);
  const std::string id = saveKeyRemote((*relay)->port());
  Dir remote("zvt-remote");
  const std::string staged = xfer.path + "/st/big.img";
  // Opening with O_CREAT makes the file but not its folder.
  fs::create_directories(xfer.path + "/st");
  {
    base::Fd f(::open(staged.c_str(), O_WRONLY | O_CREAT, 0644));
    ASSERT_TRUE(f.valid());
    ASSERT_EQ(::ftruncate(f.get(), int64_t{256} << 20), 0);
  }
  (*relay)->throttle(32 << 10);
  hub->Put("p1", id, staged, remote.path, "big.img");
  ASSERT_TRUE(frames.wait([](const Outbound& f) {
    return f.reqId == "p1" && f.transfer && f.transfer->state == "running" && f.transfer->done > 0;
  }));
  (*relay)->pause(true);
  std::this_thread::sleep_for(300ms);  // the next write is waiting on the server
  hub->Cancel("p1");
  RemoteTransfer end = final("p1");
  EXPECT_EQ(end.state, "cancelled") << end.message;

  (*relay)->pause(false);
  (*relay)->throttle(0);
  // Checked only after the relay resumes, because removing the remote file needs the server. The
  // folder began empty, so an empty listing rules out both a temporary file and a partial big.img.
  settle([&] { return names(remote.path).empty() && hub->InUse(std::chrono::system_clock::now()) == 0; });
  EXPECT_TRUE(names(remote.path).empty()) << "the temporary file goes";
  EXPECT_EQ(hub->InUse(std::chrono::system_clock::now()), 0);
}

TEST_F(Transfers, BadDownloadPathsAreRefused) {
  makeHub();
  const std::string id = saveKeyRemote(s->port());
  Dir remote("zvt-remote");
  writeFile(remote.path + "/notes.txt", "x");
  int n = 0;
  // In the last path, a C call would stop at the NUL and find notes.txt, which exists. The refusal
  // must therefore come from the path itself, not from a failed lookup.
  for (const std::string& p : {std::string(), std::string("  "), std::string("/"),
                               remote.path + "/notes.txt" + std::string(1, '\0') + "/x"}) {
    const std::string req = "b" + std::to_string(n++);
    hub->Get(req, id, p);
    RemoteTransfer end = final(req);
    EXPECT_EQ(end.state, "error");
    EXPECT_EQ(end.message, "这个文件下载不了") << "'" << p << "'";
  }
  // A well-formed path gets past that check and fails on the remote instead, hence the different
  // message.
  hub->Get("missing", id, "/nowhere/at/all");
  RemoteTransfer end = final("missing");
  EXPECT_EQ(end.state, "error");
  EXPECT_EQ(end.message, "那里没有这个文件或文件夹");
  EXPECT_TRUE(names(xfer.path + "/downloads").empty()) << "a failed open removes its folder";
}

TEST_F(Transfers, TheSweepTakesOnlyOldEntries) {
  makeHub();
  const std::string dl = xfer.path + "/downloads";
  for (const char* d : {"old", "fresh"}) writeFile(dl + "/" + std::string(d) + "/f", "x");
  for (const char* d : {"stage-old", "stage-day", "stage-fresh"}) writeFile(xfer.path + "/" + d + "/f", "x");
  // Only the folders are aged while the file in each stays new, so the sweep must go by the
  // entry's own time. The ages bracket the limits: a download goes at 2 hours, a staging folder
  // stays at 23 and goes at 25.
  age(dl + "/old", std::chrono::hours(2));
  age(xfer.path + "/stage-old", std::chrono::hours(25));
  age(xfer.path + "/stage-day", std::chrono::hours(23));
  age(dl, std::chrono::hours(100));  // "downloads" itself is never a staging entry
  hub->sweepTransferDir(std::chrono::system_clock::now());
  EXPECT_EQ(names(dl), std::vector<std::string>{"fresh"});
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(names(xfer.path), (std::vector<std::string>{"downloads", "stage-day", "stage-fresh"}));

  // A new hub sweeps as it is made.
  age(dl + "/fresh", std::chrono::hours(3));
  hub->Close();
  makeHub();
  // Checked without settle, so the sweep has to be finished by the time makeHub returns.
  EXPECT_TRUE(names(dl).empty());
}

}  // namespace
}  // namespace zvt::remotes::test
