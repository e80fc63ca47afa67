/*
 * Runs the pool's store against local HTTP servers that hand out small archives built in memory,
 * then checks the parts that need no network: pins, sources, log reading, error texts and the
 * core's environment. package() makes an archive and a row whose digests match it, serving()
 * offers it, and the Store fixture builds a pool over a temporary home with a clock moved by hand.
 * The tests call ensureBin and judge it by the files left on disk, the requests the server counted
 * and the error text. To provoke a failure, a test spoils one digest, limit or entry and leaves
 * the rest valid.
 */
#include "server/egress/xray_pool.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json/parse.hpp>
#include <openssl/evp.h>

#include "base/log.hpp"
#include "server/egress/relay.hpp"
#include "server/egress/test_proxies.hpp"
#include "testing/httpfake/http_fake.hpp"
#include "testing/run/log_capture.hpp"

namespace zvt::egress {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using egress::testing::LoopServer;
using egress::testing::make_temp_dir;
using egress::testing::sha;
using egress::testing::slurp;


// A zip archive of the given entries, made with libzip.
std::string makeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string dir = make_temp_dir();
  std::string path = dir + "/a.zip";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (const auto& [name, data] : entries) {
    // The final 0 tells libzip not to take ownership of the buffer. It reads the data only in
    // zip_close, so `entries` must stay alive and unchanged until then.
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE);
  }
  zip_close(z);
  std::string out = slurp(path);
  fs::remove_all(dir);
  return out;
}

using zvt::testing::LogCapture;
using egress::testing::nodeLines;

const std::string kCore = slurp(ZVT_FAKECORE);
const std::string kLicense = "The licence of the core.\n";

// An archive as a source serves it, with its row.
struct Package {
  std::string zip;
  xrayAsset row;
};
// The digests are computed from the bytes just built, so the row is valid until a test changes it.
// The README entry puts the program second, which shows that it is found by name, not by place.
// Passing {} for `more` leaves the licence out.
Package package(const std::string& prog = kCore, std::vector<std::pair<std::string, std::string>> more = {
                                                     {"LICENSE", kLicense}}) {
  std::vector<std::pair<std::string, std::string>> entries{{"README.md", "read me"}, {"xray", prog}};
  for (auto& e : more) entries.push_back(e);
  Package p;
  p.zip = makeZip(entries);
  p.row = xrayAsset{"Xray-linux-64.zip", sha(p.zip), "xray", sha(prog)};
  return p;
}

// Looks for the prefixes that fetchFrom gives its temporary files. The error code keeps a missing
// folder from throwing; it counts as no leftovers.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) {
    std::string n = e.path().filename();
    if (n.starts_with("dl-") || n.starts_with("bin-")) out.push_back(n);
  }
  return out;
}

class Store : public ::testing::Test {
 protected:
  void SetUp() override { home_ = make_temp_dir(); }
  // Stops the pool before its home is deleted. Only the pool made last is stopped here, since
  // pool() overwrites pool_.
  void TearDown() override {
    if (pool_) pool_->StopNodes();
    fs::remove_all(home_);
  }

  // The row is filed under buildKey(), so the tests run on whatever platform they are built for.
  // The clock in `o` is always replaced by now_, so a test sets limits through `o` and moves time
  // through now_.
  std::shared_ptr<xrayPool> pool(const xrayAsset& row, std::vector<std::string> sources, xrayOptions o = {}) {
    o.now = [this] { return now_.load(); };
    pool_ = std::make_shared<xrayPool>(o, xrayAssets{{buildKey(), row}}, std::move(sources));
    pool_->SetNodeHome(home_);
    return pool_;
  }
  // The release is written out here, so a change of kXrayRelease must be followed in this path and
  // in the expected log lines.
  std::string binDir() { return home_ + "/bin/xray-v26.11.9"; }
  std::string binPath() { return binDir() + "/orvane-xray"; }

  std::string home_;
  std::shared_ptr<xrayPool> pool_;
  // Atomic because the download's background task reads the clock too, when it notes the time of a
  // failure.
  std::atomic<Clock::time_point> now_{Clock::time_point{} + std::chrono::hours(1)};
};

zvt::testing::HttpFake serving(const std::string& body, std::atomic<int>* hits = nullptr, int status = 200,
                               std::chrono::milliseconds delay = 0ms) {
  // The handler keeps its own copy of the body but only a pointer to the counter, so the counter
  // must outlive the server. A request is counted before the delay, so `hits` shows one that is
  // still being answered.
  return zvt::testing::HttpFake([=](const zvt::testing::HttpRequest&) {
    if (hits) ++*hits;
    std::this_thread::sleep_for(delay);
    zvt::testing::HttpResponse r;
    r.status = status;
    r.body = status == 200 ? body : "nope";
    return r;
  });
}

TEST_F(Store, SecondSourceAfterA404) {
  LogCapture log;
  Package pk = package();
  auto mirror = serving("", nullptr, 404);
  std::atomic<int> hits{0};
  auto release = serving(pk.zip, &hits);
  auto p = pool(pk.row, {mirror.url() + "/pkg/xray/v26.11.9/", release.url() + "/rel/"});
  EXPECT_FALSE(p->NodeReady());
  auto path = p->ensureBin(base::Context::Background());
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, binPath());
  EXPECT_TRUE(p->NodeReady());
  // The request path is the source's base followed directly by the archive name from the row,
  // which is why each base must end in "/".
  EXPECT_EQ(mirror.requests().at(0).target, "/pkg/xray/v26.11.9/Xray-linux-64.zip");
  EXPECT_EQ(release.requests().at(0).target, "/rel/Xray-linux-64.zip");

  struct stat st{};
  ASSERT_EQ(::stat(binPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((binDir() + "/LICENSE").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(slurp(binDir() + "/LICENSE"), kLicense);
  EXPECT_EQ(slurp(binPath()), kCore);
  EXPECT_TRUE(leftovers(binDir()).empty());
  // A failed source is logged with its cause and the one that delivered is logged as verified, in
  // the order they were tried.
  EXPECT_EQ(nodeLines(log.text()), (std::vector<std::string>{
                             fmt::format("nodes: could not get Xray v26.11.9 from 127.0.0.1:{}: HTTP 404", mirror.port()),
                             fmt::format("nodes: Xray v26.11.9 downloaded from 127.0.0.1:{} and verified", release.port()),
                         }));
  // Verified once: later calls neither hash nor fetch.
  EXPECT_TRUE(p->ensureBin(base::Context::Background()));
  EXPECT_EQ(hits.load(), 1);
}

TEST_F(Store, BrokenPackages) {
  Package good = package();
  struct Case {
    const char* name;
    std::string zip;
    xrayAsset row;
    int64_t zip_limit;
    std::string want;  // "" for success
  };
  Package nested = package();
  {
    auto entries = std::vector<std::pair<std::string, std::string>>{{"sub/xray", kCore}};
    nested.zip = makeZip(entries);
    // The archive digest is renewed, so this package passes the first check and fails only because
    // no entry is named exactly "xray".
    nested.row.zipSHA = sha(nested.zip);
  }
  // Each copy spoils one thing. wrongZip fails before the archive is opened, wrongBin only after
  // the program is unpacked, and notZipRow has the right digest of a text that is no archive, so
  // that the error comes from libzip.
  xrayAsset wrongZip = good.row, wrongBin = good.row, notZipRow = good.row;
  wrongZip.zipSHA = sha("other");
  wrongBin.binSHA = sha("other");
  std::string notZip = "this is no archive";
  notZipRow.zipSHA = sha(notZip);
  // Gives the two limits around the edge: with size - 1 the last byte is one too many, with size
  // the archive just fits.
  int64_t size = static_cast<int64_t>(good.zip.size());
  const Case cases[] = {
      {"archive digest differs", good.zip, wrongZip, 40ll << 20, "checksum mismatch"},
      {"program digest differs", good.zip, wrongBin, 40ll << 20, "program checksum mismatch"},
      {"program in a sub-folder", nested.zip, nested.row, 40ll << 20, "program missing in the package"},
      {"archive one byte over the limit", good.zip, good.row, size - 1, "too big"},
      {"archive exactly at the limit", good.zip, good.row, size, ""},
      {"not a zip archive", notZip, notZipRow, 40ll << 20, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without an empty home, a program placed by an earlier case would be found on disk and
    // nothing would be fetched. The new pool in each round also starts without a remembered
    // failure.
    fs::remove_all(home_);
    fs::create_directories(home_);
    auto src = serving(c.zip);
    xrayOptions o;
    o.zip_limit = c.zip_limit;
    auto p = pool(c.row, {src.url() + "/"}, o);
    auto r = p->ensureBin(base::Context::Background());
    if (c.want.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(ErrNodeDownload));
      // "*" stands for libzip's own wording, which the test does not fix; it asks only that some
      // cause follows the prefix.
      if (c.want != "*") {
        EXPECT_EQ(r.error().message(), "the component for nodes could not be downloaded: " + c.want);
      } else {
        EXPECT_GT(r.error().message().size(), std::string("the component for nodes could not be downloaded: ").size());
      }
      EXPECT_FALSE(fs::exists(binPath()));
      EXPECT_FALSE(p->NodeReady());
    }
    // Checked for the successful case as well: the archive is removed after use and the program's
    // temporary name is gone through the rename.
    EXPECT_TRUE(leftovers(binDir()).empty());
  }
}

TEST_F(Store, AFailureIsServedForThirtySeconds) {
  Package pk = package();
  xrayAsset row = pk.row;
  // The server sends a good archive, so each fetch reaches it and ends in the same checksum error;
  // `hits` then tells a real attempt from a remembered one.
  row.zipSHA = sha("not this");
  std::atomic<int> hits{0};
  auto src = serving(pk.zip, &hits);
  auto p = pool(row, {src.url() + "/"});
  auto ctx = base::Context::Background();
  auto first = p->ensureBin(ctx);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "the component for nodes could not be downloaded: checksum mismatch");
  // 29 s is within the 30 s memo, so the same error comes back without a request. The 2 s added
  // below make it 31 s, and the next call fetches again. Time moves only by these steps, so the
  // result does not depend on how fast the test runs.
  now_.store(now_.load() + 29s);
  auto again = p->ensureBin(ctx);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), first.error().message());
  EXPECT_EQ(hits.load(), 1);
  now_.store(now_.load() + 2s);
  EXPECT_FALSE(p->ensureBin(ctx));
  EXPECT_EQ(hits.load(), 2);
}

TEST_F(Store, OneDownloadForManyWaitersAndAShortDeadline) {
  Package pk = package();
  std::atomic<int> hits{0};
  auto src = serving(pk.zip, &hits, 200, 600ms);
  auto p = pool(pk.row, {src.url() + "/"});

  // The server answers after 600 ms, so a wait of 100 ms ends while the download is still running.
  auto [short_ctx, cancel] = base::Context::Background().with_timeout(100ms);
  auto cut = p->ensureBin(short_ctx);
  cancel();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().is(ErrNodeDownloading));
  EXPECT_EQ(cut.error().message(), "the component for nodes is still downloading");

  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  // These callers start no fetch of their own: they join the one the cut-off call began or, if
  // late, find its result. One hit for five calls shows that the short deadline did not cancel it.
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      if (p->ensureBin(base::Context::Background())) ++ok;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(hits.load(), 1);
}

TEST_F(Store, AFileOnDiskIsCheckedNotFetched) {
  Package pk = package();
  std::atomic<int> hits{0};
  auto src = serving(pk.zip, &hits);
  fs::create_directories(binDir());
  // The file is in place before the pool exists, as after a restart. Its bytes match the row's
  // program digest, so ensureBin accepts it without asking the server.
  egress::testing::write_text(binPath(), kCore);
  auto p = pool(pk.row, {src.url() + "/"});
  EXPECT_FALSE(p->NodeReady());  // a file of an earlier run counts after the first check
  ASSERT_TRUE(p->ensureBin(base::Context::Background()));
  EXPECT_TRUE(p->NodeReady());
  EXPECT_EQ(hits.load(), 0);

  // A damaged one is replaced.
  egress::testing::write_text(binPath(), "damaged");
  // A new pool is needed, since the first one remembers the path and would return it without
  // hashing the damaged file.
  auto p2 = pool(pk.row, {src.url() + "/"});
  ASSERT_TRUE(p2->ensureBin(base::Context::Background()));
  EXPECT_EQ(hits.load(), 1);
  EXPECT_EQ(slurp(binPath()), kCore);
}

TEST_F(Store, RedirectsLicenceCutAndNoLicence) {
  // 100 bytes longer than the 1 MiB licence limit, so the stored file must hold exactly the first
  // 1048576 bytes and the download must still succeed.
  std::string big(1048576 + 100, 'L');
  Package withBig = package(kCore, {{"LICENSE", big}});
  auto src = zvt::testing::HttpFake([&](const zvt::testing::HttpRequest& r) {
    zvt::testing::HttpResponse out;
    if (r.target == "/moved/Xray-linux-64.zip") {
      out.status = 302;
      // A relative target, which fetchFrom has to resolve against the address it asked first.
      out.headers["Location"] = "/real/x.zip";
    } else {
      out.body = withBig.zip;
    }
    return out;
  });
  auto p = pool(withBig.row, {src.url() + "/moved/"});
  // Downloads go through the installed transport, asked once per source.
  std::atomic<int> asked{0};
  p->SetNodeFetch([&] {
    ++asked;
    return make_http_transport(std::nullopt);
  });
  ASSERT_TRUE(p->ensureBin(base::Context::Background()));
  // Two requests were made, the redirect and its target, but both use the one transport obtained
  // for this source.
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(src.requests().back().target, "/real/x.zip");
  EXPECT_EQ(slurp(binDir() + "/LICENSE"), big.substr(0, 1048576));

  // The second package holds the same program, so without this step it would be accepted from
  // disk, and the first licence would still be there for the last check to find.
  fs::remove_all(home_);
  fs::create_directories(home_);
  Package bare = package(kCore, {});
  auto src2 = serving(bare.zip);
  auto p2 = pool(bare.row, {src2.url() + "/"});
  ASSERT_TRUE(p2->ensureBin(base::Context::Background()));
  EXPECT_FALSE(fs::exists(binDir() + "/LICENSE"));
}

TEST_F(Store, PrefetchRunsInTheBackground) {
  Package pk = package();
  std::atomic<int> hits{0};
  // The delay keeps the download running long enough for the check right after PrefetchNodes to
  // see the pool not ready.
  auto src = serving(pk.zip, &hits, 200, 200ms);
  auto p = pool(pk.row, {src.url() + "/"});
  p->PrefetchNodes();
  EXPECT_FALSE(p->NodeReady());  // returned before the download ended
  // Waits in real time, at most about 10 s, and stops as soon as the program is ready. NodeReady
  // starts nothing, so only the prefetch can have fetched it.
  for (int i = 0; i < 1000 && !p->NodeReady(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(p->NodeReady());
  EXPECT_EQ(hits.load(), 1);
}

TEST_F(Store, NoHomeNoRowNoTraffic) {
  Package pk = package();
  std::atomic<int> hits{0};
  auto src = serving(pk.zip, &hits);
  // No home is set on this pool, although its row is valid. ensureBin checks the home first, so
  // the error names the missing setup.
  auto off = std::make_shared<xrayPool>(xrayOptions{}, xrayAssets{{buildKey(), pk.row}},
                                        std::vector<std::string>{src.url() + "/"});
  auto r = off->ensureBin(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrNodeNotSetUp));
  // Here the home is set but the only row is for another platform. Both calls must end before any
  // request, which the counter confirms.
  auto unsupported = std::make_shared<xrayPool>(xrayOptions{}, xrayAssets{{"plan9/mips", pk.row}},
                                                std::vector<std::string>{src.url() + "/"});
  unsupported->SetNodeHome(home_);
  r = unsupported->ensureBin(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrNodesUnsupported));
  EXPECT_EQ(r.error().message(), "nodes are not supported on this computer");
  EXPECT_EQ(hits.load(), 0);
}

TEST(StoreParts, NamesHostsAndDigests) {
  EXPECT_EQ(mirrorHost("http://127.0.0.1:8080/pkg/"), "127.0.0.1:8080");
  EXPECT_EQ(mirrorHost("https://mirror.test/pkg/"), "mirror.test");
  EXPECT_EQ(mirrorHost("https://[::1]:9/x/"), "[::1]:9");
  EXPECT_EQ(mirrorHost("not a url"), "?");
  EXPECT_EQ(mirrorHost("file:///x"), "?");
  // The suffix comes from the program name in the row, so the Windows path can be checked on any
  // platform.
  EXPECT_EQ(xrayPool::binFile("/h", {"Xray-windows-64.zip", "", "xray.exe", ""}), "/h/bin/xray-v26.11.9/orvane-xray.exe");
  EXPECT_EQ(xrayPool::binFile("/h", {"Xray-linux-64.zip", "", "xray", ""}), "/h/bin/xray-v26.11.9/orvane-xray");

  std::string dir = make_temp_dir();
  EXPECT_EQ(fileSHA(dir + "/missing"), "");
  // Only the first 80 MiB and one byte count: files differing after it hash alike.
  for (const char* n : {"/a", "/b"}) {
    // ftruncate makes a file of 80 MiB and 10 bytes without writing its zeros. The one byte that
    // differs, 'a' or 'b', goes 5 bytes past the 80 MiB mark, while fileSHA stops one byte past
    // it, so both files must hash alike.
    int fd = ::open((dir + n).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_EQ(::ftruncate(fd, (80 << 20) + 10), 0);
    ::pwrite(fd, n + 1, 1, (80 << 20) + 5);
    ::close(fd);
  }
  EXPECT_EQ(fileSHA(dir + "/a"), fileSHA(dir + "/b"));
  EXPECT_EQ(fileSHA(dir + "/a").size(), 64u);
  fs::remove_all(dir);

  ::setenv("ZVT_XRAY_SOURCES", "http://127.0.0.1:1/, http://127.0.0.1:2", 1);
  // The first entry ends in a slash and the second starts with a blank. Both are trimmed, so the
  // joined address has no double slash and no space.
  EXPECT_EQ(xraySources(), (std::vector<std::string>{"http://127.0.0.1:1/pkg/xray/v26.11.9/",
                                                     "http://127.0.0.1:2/XTLS/Xray-core/releases/download/v26.11.9/"}));
  ::setenv("ZVT_XRAY_SOURCES", ",http://127.0.0.1:2", 1);
  EXPECT_EQ(xraySources().size(), 1u);  // an empty base is no source
  ::unsetenv("ZVT_XRAY_SOURCES");
}

TEST(StoreParts, RowsLackingADigestDoNotExist) {
  // The built-in table comes from the configure-time pins; each row it has is complete.
  for (const auto& [k, row] : pinnedAssets()) {
    EXPECT_EQ(row.zipSHA.size(), 64u) << k;
    EXPECT_EQ(row.binSHA.size(), 64u) << k;
  }
  if (!testHooksBuilt()) GTEST_SKIP() << "the pins variable is read by test builds only";
  std::string dir = make_temp_dir();
  const std::string a(64, 'a'), b(64, 'b');
  // Only the first row is complete. The second has no program digest, the third has one of 63
  // characters, and the fourth writes its archive digest in upper case.
  egress::testing::write_text(dir + "/pins", "# key zip zipSHA bin binSHA\n"
                                             "linux/amd64 Xray-linux-64.zip " + a + " xray " + b + "\n"
                                             "linux/arm64 Xray-linux-arm64-v8a.zip " + a + " xray \n"
                                             "darwin/arm64 Xray-macos-arm64-v8a.zip " + a + " xray " + a.substr(1) + "\n"
                                             "darwin/amd64 Xray-macos-64.zip " + std::string(64, 'A') + " xray " + b + "\n");
  ::setenv("ZVT_TEST_XRAY_PINS", (dir + "/pins").c_str(), 1);
  // Read directly, because pinnedAssets already filled its static in the loop above and would not
  // see the variable.
  xrayAssets rows = loadPinnedAssets();
  ::unsetenv("ZVT_TEST_XRAY_PINS");
  ASSERT_EQ(rows.size(), 1u);  // no digest, a short one, upper-case hex: no row
  EXPECT_EQ(rows.at("linux/amd64").zip, "Xray-linux-64.zip");
  EXPECT_EQ(rows.at("linux/amd64").binSHA, b);
  fs::remove_all(dir);
}

// ---- the captured log and its reading ----

TEST(RingLog, LinesCutsAndPartials) {
  std::atomic<Clock::time_point> now{Clock::time_point{} + 1h};
  ringLog l([&] { return now.load(); });
  // 1000 characters are cut to the 600 that a stored line may have.
  l.Write(std::string(1000, 'a') + "\n");
  // Output arrives in pieces that ignore line ends, so the start of a line is kept until its
  // newline comes: "half a " and "line" become one line, and "rest" waits as the new partial.
  l.Write("half a ");
  l.Write("line\nrest");
  auto lines = l.linesForTest();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 600u);
  EXPECT_EQ(lines[1], "half a line");
  EXPECT_EQ(l.partForTest(), "rest");
  // Passes the 4096 bytes allowed for an unfinished line, so the partial is emptied, "rest"
  // included.
  l.Write(std::string(5000, 'b'));
  EXPECT_EQ(l.partForTest(), "");  // too long to be a line: dropped
  for (int i = 0; i < 100; ++i) l.Write(fmt::format("line {}\n", i));
  lines = l.linesForTest();
  ASSERT_EQ(lines.size(), 80u);
  EXPECT_EQ(lines.front(), "line 20");
  EXPECT_EQ(lines.back(), "line 99");
}

TEST(RingLog, FailureLooksBackToOneSecondBeforeTheDial) {
  std::atomic<Clock::time_point> now{Clock::time_point{} + 1h};
  ringLog l([&] { return now.load(); });
  l.Write("transport/internet: failed to dial tcp 1.2.3.4:443: i/o timeout\n");
  // The timeout line is now 5 s old, beyond the one second allowed before the dial, so it must not
  // explain this failure.
  now.store(now.load() + 5s);
  Clock::time_point dial = now.load();
  EXPECT_EQ(l.failure(dial), std::nullopt);  // older than the dial less 1 s
  now.store(now.load() + 100ms);
  l.Write("[Info] something harmless\n");
  l.Write("failed to process outbound traffic > dial tcp: connect: connection refused\n");
  // A later line without an explanation must be passed over, not end the search.
  l.Write("[Info] later harmless\n");
  auto f = l.failure(dial);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Kind, &ErrUnreachable);
  EXPECT_EQ(f->Detail, "connection refused");
  // Sets the clock back to within that second. The line is written last, so it is met first and
  // wins over the refused connection.
  now.store(dial - 500ms);  // stamped within the second before the dial
  l.Write("REALITY: processed invalid connection\n");
  EXPECT_EQ(l.failure(dial)->Kind, &ErrLoginRejected);

  struct Case {
    std::vector<std::string> lines;
    std::string want;
  };
  // A line that names the used port reads as "port in use" even when it also says "Failed to
  // start". Between separate lines the later telling one decides, as the last two cases show, and
  // "ok" counts for nothing.
  const Case cases[] = {
      {{}, "exited"},
      {{"Failed to start: main: bad"}, "bad configuration"},
      {{"Failed to start: listen: address already in use"}, "port in use"},
      {{"Failed to start: x", "bind: address already in use", "ok"}, "port in use"},
      {{"address already in use", "Failed to start: later"}, "bad configuration"},
  };
  for (const auto& c : cases) {
    ringLog r;
    for (auto& s : c.lines) r.Write(s + "\n");
    EXPECT_EQ(r.lastFailure(), c.want);
  }
}

TEST(Classify, XrayLines) {
  struct Case {
    std::string line;
    const base::ErrorId* kind;
    std::string detail;
  };
  // Carries the dial marker. Without such a marker the same words, as in "connection refused
  // without the marker", are not taken for an explanation; the REALITY lines stand without one.
  const std::string d = "failed to dial tcp 1.2.3.4:443: ";
  const Case cases[] = {
      {"REALITY: received real certificate (potential MITM or redirection)", &ErrLoginRejected,
       "the node rejected the REALITY key"},
      {"REALITY: processed invalid connection", &ErrLoginRejected, "the node rejected the REALITY key"},
      {"connection refused without the marker", nullptr, ""},
      {d + "connect: connection refused", &ErrUnreachable, "connection refused"},
      {d + "lookup n.test: no such host", &ErrUnreachable, "cannot resolve the proxy host"},
      {"failed to process outbound traffic > i/o timeout", &ErrUnreachable, "timed out"},
      {d + "context deadline exceeded", &ErrUnreachable, "timed out"},
      {d + "x509: certificate signed by unknown authority", &ErrWrongType,
       "the proxy's certificate is not trusted (self-signed)"},
      {d + "x509: certificate has expired", &ErrWrongType, "the proxy's certificate is not trusted"},
      {d + "tls: bad record MAC", &ErrWrongType, "TLS handshake failed"},
      {d + "connect: network is unreachable", &ErrUnreachable, "network unreachable"},
      {d + "connect: no route to host", &ErrUnreachable, "network unreachable"},
      {"failed to process outbound traffic > failed to find an available destination", &ErrUnreachable,
       "connection failed"},
      {d + "something else", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = classifyXray(c.line);
    // A null kind means that the line must stay unexplained.
    if (!c.kind) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Kind, c.kind);
    EXPECT_EQ(r->Detail, c.detail);
  }
}

TEST(NodeErrDetail, SentinelsInOrder) {
  // Builds an error the way downloadErr does, name first and then the cause. The detail expected
  // below is the bare name, without the cause.
  auto wrap = [](const base::ErrorId& id, std::string why) {
    return base::Error(id, fmt::format("{}: {}", id.name, why));
  };
  EXPECT_EQ(nodeErrDetail(wrap(ErrNodeDownload, "HTTP 404")), "the component for nodes could not be downloaded");
  EXPECT_EQ(nodeErrDetail(wrap(ErrNodeStart, "bad configuration")), "the component for nodes could not start");
  EXPECT_EQ(nodeErrDetail(base::Error(ErrNodeNotSetUp, "x")), "node support is not set up");
  // This error carries two ids, and the unsupported platform must win over the failed start.
  EXPECT_EQ(nodeErrDetail(base::Error(ErrNodesUnsupported, "x").with_id(ErrNodeStart)),
            "nodes are not supported on this computer");
  EXPECT_EQ(nodeErrDetail(base::Error(ErrNodeDownloading, "x")), "the component for nodes is still downloading");
  EXPECT_EQ(nodeErrDetail(base::Error(ErrBadNode, "bad node")), "the node settings are not usable");
}

TEST(XrayEnv, OnlyPathAndTemporaryFolders) {
  // HOME, USER and the proxy variable must not reach the core's process; only the search path and
  // the temporary folder remain.
  auto env = base::Environ::from_list({"HOME=/h", "PATH=/bin", "HTTPS_PROXY=http://x", "TMPDIR=/t", "USER=u"});
  EXPECT_EQ(xrayEnv(env), (std::vector<std::string>{"PATH=/bin", "TMPDIR=/t"}));
  // The two Windows system folder variables are kept as well. The result follows a fixed order of
  // names, not that of the input, where PATH comes last.
  auto win = base::Environ::from_list({"TMP=/a", "TEMP=/b", "windir=C", "SystemRoot=S", "PATH=/p"});
  EXPECT_EQ(xrayEnv(win), (std::vector<std::string>{"PATH=/p", "SystemRoot=S", "windir=C", "TEMP=/b", "TMP=/a"}));
}

}  // namespace
}  // namespace zvt::egress
