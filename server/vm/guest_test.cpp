#include "server/vm/guest.hpp"

#include "base/error.hpp"
#include "base/tar_testutil.hpp"
#include "server/i18n/translate.hpp"
#include "server/vm/vm_fixture.hpp"
#include "testing/httpfake/http_fake.hpp"

namespace zvt::vm {
namespace {

using testing::HttpFake;
using testing::HttpRequest;
using testing::HttpResponse;
using namespace testutil;

using base::testing::gzip;

TEST(GuestFileTest, ManifestEntriesAreChecked) {
  const std::string sum(64, 'a');
  struct Case {
    std::string file, sha;
    int64_t size;
    bool ok;
  };
  const Case cases[] = {
      {"zvt-linux-amd64.gz", sum, 100, true},
      {"zvt-linux-amd64.gz", sum, 209715200, true},
      {"a/b.gz", sum, 100, false},
      {"a\\b.gz", sum, 100, false},
      {"x:y.gz", sum, 100, false},
      {".z.gz", sum, 100, false},
      {"z.tar", sum, 100, false},
      {"", sum, 100, false},
      {"z.gz", std::string(63, 'a'), 100, false},
      {"z.gz", "A" + std::string(63, 'a'), 100, false},
      {"z.gz", std::string(63, 'a') + "g", 100, false},
      {"z.gz", sum, 0, false},
      {"z.gz", sum, 209715201, false},
  };
  for (const auto& c : cases) EXPECT_EQ(validGuestFile(c.file, c.sha, c.size), c.ok) << c.file << " " << c.sha << " " << c.size;
}

class Guest : public TempDirTest {
 protected:
  std::string binary = std::string(300000, 'z') + "the guest";
  std::string packed = gzip(binary);
  std::string sum = sha256Hex(packed);

  void manifest(const std::string& text) { spit(path("guest.json"), text); }
  void goodManifest() {
    manifest(R"({"version":"1","files":{"amd64":{"file":"zvt-linux-amd64.gz","sha256":")" + sum +
             R"(","size":)" + std::to_string(packed.size()) + "}}}");
  }
  Config config(const std::vector<std::string>& mirrors = {}) {
    Config c;
    c.Dir = path("vm");
    c.GuestManifest = path("guest.json");
    c.GuestMirrors = mirrors;
    return c;
  }
};

TEST_F(Guest, ManifestsThatGiveNoEntry) {
  const char* texts[] = {"not json", "[]", R"({"files":{"arm64":{}}})",
                         R"({"files":{"amd64":{"file":"z.gz","sha256":"x","size":1}}})",
                         R"({"files":{"amd64":{"file":"z.gz","sha256":"0000000000000000000000000000000000000000000000000000000000000000","size":1.5}}})"};
  for (const char* t : texts) {
    manifest(t);
    EXPECT_FALSE(loadGuestFile(path("guest.json"), "amd64")) << t;
  }
  EXPECT_FALSE(loadGuestFile(path("absent.json"), "amd64"));
  goodManifest();
  auto e = loadGuestFile(path("guest.json"), "amd64");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->file, "zvt-linux-amd64.gz");
  EXPECT_FALSE(loadGuestFile(path("guest.json"), "arm64"));
}

TEST_F(Guest, AShippedBinaryIsUsedAsItIs) {
  goodManifest();
  HttpFake m([&](const HttpRequest&) { return HttpResponse{200, packed}; });
  spit(path("shipped/zvt-linux-amd64.gz"), packed);
  Config c = config({m.url() + "/"});
  c.GuestZvt = path("shipped/zvt-linux-amd64.gz");
  GuestSource g(c);
  EXPECT_EQ(g.guestDownloadSize(), 0);
  EXPECT_EQ(g.guestTargetSum(base::Context::Background()), sum);
  auto p = g.ensureGuest(base::Context::Background(), nullptr);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, c.GuestZvt);
  EXPECT_TRUE(m.requests().empty());
}

TEST_F(Guest, DownloadsVerifiesAndPrunesTheCache) {
  goodManifest();
  HttpFake m([&](const HttpRequest& r) {
    if (r.target == "/" + sum + "/zvt-linux-amd64.gz") return HttpResponse{200, packed};
    return HttpResponse{404, "no"};
  });
  GuestSource g(config({m.url() + "/"}));
  EXPECT_EQ(g.guestDownloadSize(), static_cast<int64_t>(packed.size()));
  EXPECT_EQ(g.guestTargetSum(base::Context::Background()), sum);
  spit(path("vm/cache/guest/" + std::string(64, '0') + "/zvt-linux-amd64.gz"), "older");

  // A cache file of the right size and the wrong digest is fetched again.
  std::string bad = packed;
  bad[20] ^= 1;
  spit(g.guestCachePath(), bad);
  EXPECT_TRUE(g.guestCached());
  auto p = g.ensureGuest(base::Context::Background(), nullptr);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, g.guestCachePath());
  EXPECT_EQ(slurp(*p), packed);
  EXPECT_EQ(m.requests().size(), 1u);
  EXPECT_FALSE(exists(path("vm/cache/guest/" + std::string(64, '0'))));
  EXPECT_EQ(g.guestDownloadSize(), 0);

  // Now the cache serves.
  ASSERT_TRUE(g.ensureGuest(base::Context::Background(), nullptr));
  EXPECT_EQ(m.requests().size(), 1u);
}

TEST_F(Guest, NoSourceMeansNoGuest) {
  manifest("{}");
  GuestSource none(config({"http://127.0.0.1:1/"}));
  auto p = none.ensureGuest(base::Context::Background(), nullptr);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "no guest zvt");
  EXPECT_EQ(none.guestTargetSum(base::Context::Background()), "");
  // An entry but no mirror: the built-in one is empty in this build.
  goodManifest();
  GuestSource noMirror(config());
  p = noMirror.ensureGuest(base::Context::Background(), nullptr);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "no guest zvt");
}

TEST_F(Guest, SyncUnpacksOnceAndCopiesAnEmptyBinaryAgain) {
  spit(path("src/zvt-linux-amd64.gz"), packed);
  const std::string share = path("share");
  std::filesystem::create_directories(share);
  spit(share + "/.zvt-stale.tmp", "left over");
  auto s = syncGuestZvt(base::Context::Background(), path("src/zvt-linux-amd64.gz"), share);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, sum);
  EXPECT_EQ(slurp(share + "/zvt"), binary);
  EXPECT_EQ(modeOf(share + "/zvt"), 0755u);
  EXPECT_EQ(slurp(share + "/.zvt.sum"), sum + "\n");
  EXPECT_EQ(modeOf(share + "/.zvt.sum"), 0600u);
  EXPECT_FALSE(exists(share + "/.zvt-stale.tmp"));

  struct stat before {}, after {};
  ::stat((share + "/zvt").c_str(), &before);
  ASSERT_TRUE(syncGuestZvt(base::Context::Background(), path("src/zvt-linux-amd64.gz"), share));
  ::stat((share + "/zvt").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino) << "copied again";

  spit(share + "/zvt", "");
  ASSERT_TRUE(syncGuestZvt(base::Context::Background(), path("src/zvt-linux-amd64.gz"), share));
  EXPECT_EQ(slurp(share + "/zvt"), binary);

  // A plain source is copied as it is.
  spit(path("src/zvt"), "plain binary");
  ASSERT_TRUE(syncGuestZvt(base::Context::Background(), path("src/zvt"), share));
  EXPECT_EQ(slurp(share + "/zvt"), "plain binary");
  EXPECT_EQ(slurp(share + "/.zvt.sum"), sha256Hex("plain binary") + "\n");
}

TEST_F(Guest, BadArchivesLeaveTheShareAsItWas) {
  const std::string share = path("share");
  std::filesystem::create_directories(share);
  spit(share + "/zvt", "current");
  const uint64_t saved = guestUnpackMax();
  guestUnpackMax() = 100000;
  struct Case {
    const char* name;
    std::string data;
    const char* want;
  };
  const Case cases[] = {
      {"too big unpacked", packed, "more than 100000 bytes"},
      {"cut short", gzip("small").substr(0, 12), "gzip"},
      {"not gzip", "plain text, no archive", "gzip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(path("src/zvt-linux-amd64.gz"), c.data);
    auto s = syncGuestZvt(base::Context::Background(), path("src/zvt-linux-amd64.gz"), share);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find(c.want), std::string::npos) << s.error().message();
    EXPECT_EQ(slurp(share + "/zvt"), "current");
    for (const auto& e : std::filesystem::directory_iterator(share))
      EXPECT_FALSE(e.path().filename().string().starts_with(".zvt-")) << e.path();
  }
  guestUnpackMax() = saved;
}

// A portable release: the program to share/zvt, its lib/ and modules beside it, nothing else
// of it in the share.
TEST_F(Guest, SyncUnpacksAPortableRelease) {
  using base::testing::tarGz;
  const std::string t = "zvt-1.2.3-linux-amd64/";
  const std::string release = tarGz({{t, "", '5', 0755},
                                     {t + "zvt", "portable program", '0', 0755},
                                     {t + "lib/", "", '5', 0755},
                                     {t + "lib/libfmt.so.9", "fmt", '0', 0644},
                                     {t + "libzvt_webrtc.so", "module", '0', 0644},
                                     {t + "token", "not the key", '0', 0644},
                                     {t + "install.sh", "not the script", '0', 0755}});
  const std::string src = path("src/zvt-1.2.3-linux-amd64.tar.gz");
  spit(src, release);
  const std::string share = path("share");
  std::filesystem::create_directories(share + "/lib");
  spit(share + "/lib/libold.so.1", "from the last release");
  spit(share + "/token", "key");
  spit(share + "/install.sh", "script");
  std::filesystem::create_directories(share + "/.zvt-dist-stale");
  auto s = syncGuestZvt(base::Context::Background(), src, share);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, sha256Hex(release));
  EXPECT_EQ(slurp(share + "/.zvt.sum"), sha256Hex(release) + "\n");
  EXPECT_EQ(slurp(share + "/zvt"), "portable program");
  EXPECT_EQ(modeOf(share + "/zvt"), 0755u);
  EXPECT_EQ(slurp(share + "/lib/libfmt.so.9"), "fmt");
  EXPECT_FALSE(exists(share + "/lib/libold.so.1"));
  EXPECT_EQ(slurp(share + "/libzvt_webrtc.so"), "module");
  EXPECT_EQ(slurp(share + "/token"), "key");
  EXPECT_EQ(slurp(share + "/install.sh"), "script");
  for (const auto& e : std::filesystem::directory_iterator(share))
    EXPECT_FALSE(e.path().filename().string().starts_with(".zvt-")) << e.path();

  // An archive reaching outside, or without a program, changes nothing.
  const std::vector<std::string> bad = {
      tarGz({{t + "zvt", "evil", '0', 0755}, {t + "../../escaped", "x"}}),
      tarGz({{t + "lib", "", '2', 0777, "/etc"}, {t + "zvt", "evil", '0', 0755}}),
      tarGz({{t + "lib/libfmt.so.9", "evil"}}),
  };
  for (const auto& b : bad) {
    spit(src, b);
    auto r = syncGuestZvt(base::Context::Background(), src, share);
    EXPECT_FALSE(r);
    EXPECT_EQ(slurp(share + "/zvt"), "portable program");
    EXPECT_EQ(slurp(share + "/lib/libfmt.so.9"), "fmt");
    EXPECT_EQ(slurp(share + "/.zvt.sum"), sha256Hex(release) + "\n");
    EXPECT_FALSE(exists(path("escaped")));
    for (const auto& e : std::filesystem::directory_iterator(share))
      EXPECT_FALSE(e.path().filename().string().starts_with(".zvt-")) << e.path();
  }
}

TEST(GuestProblemTest, MismatchFullDiskOrNetwork) {
  base::Error mismatch = base::Error(errChecksumMismatch, "checksum mismatch").wrap("127.0.0.1");
  EXPECT_EQ(guestProblem(mismatch), (Problem{"虚拟机里用的 Orvane 下载下来校验不过,请再试一次", {}}));
  base::Error full = base::ErrnoError("write x.part", ENOSPC).wrap("mirror");
  EXPECT_EQ(guestProblem(full), (Problem{"这台电脑的磁盘满了,虚拟机没有建好", {}}));
  base::Error net = base::Error(ErrHTTPRequest, "Get \"http://mirror.test:81/a\": connection refused").wrap("mirror.test");
  EXPECT_EQ(guestProblem(net), (Problem{"虚拟机里用的 Orvane 没有下载下来:%s", {"mirror.test: connection refused"}}));
  EXPECT_EQ(guestProblem(base::Error("no guest zvt")), (Problem{"虚拟机里用的 Orvane 没有下载下来:%s", {"no guest zvt"}}));
}

// Every problem the package can raise reads in each table's own language.
TEST(GuestProblemTest, EveryKeyIsTranslated) {
  const Problem problems[] = {
      guestProblem(base::Error(errChecksumMismatch, "checksum mismatch")),
      guestProblem(base::Error("x")),
      diskProblem(base::ErrnoError("write", ENOSPC)),
      diskProblem(base::Error("x")),
  };
  for (const auto& p : problems) {
    for (const char* locale : {"en", "ja", "de", "es", "zh-Hant"}) {
      EXPECT_NE(i18n::T(locale, p.Key, {}), p.Key) << locale << ": " << p.Key;
    }
  }
}

}  // namespace
}  // namespace zvt::vm
