#include "app/core/updater.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/core/idleinstall.hpp"
#include "app/core/manualloop.hpp"
#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/tar_testutil.hpp"
#include "testing/httpfake/http_fake.hpp"
#include "testing/run/zvt_run.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using zvt::base::testing::TarMember;

// An Ed25519 key pair made for the test.
struct KeyPair {
  EVP_PKEY* key = nullptr;
  KeyPair() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
  }
  ~KeyPair() { EVP_PKEY_free(key); }
  std::string publicKey() const {
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &len);
    return zvt::base::base64_encode(std::string_view(reinterpret_cast<char*>(raw), len));
  }
  std::string sign(const std::string& data) const {
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    return zvt::base::base64_encode(std::string_view(reinterpret_cast<char*>(sig), len));
  }
};

std::string sha256(const std::string& data) {
  unsigned char d[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", d[i]);
  return hex;
}

// A release folder whose programs answer their version as the real ones do.
std::string release(const std::string& version) {
  return zvt::base::testing::tarGz({
      {"orvane-" + version + "/", "", '5', 0755},
      {"orvane-" + version + "/orvane", "#!/bin/sh\necho 'Orvane " + version + " (42)'\n", '0', 0755},
      {"orvane-" + version + "/zvt", "#!/bin/sh\necho 'zvt " + version + "'\n", '0', 0755},
      {"orvane-" + version + "/.orvane-portable", "", '0', 0644},
  });
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  {
    std::ofstream f(path);
    f << text;
  }
  ::chmod(path.c_str(), mode);
}

std::string slurp(const std::string& path) {
  auto r = zvt::base::read_file(path);
  return r ? *r : std::string();
}

// A portable folder at version 1.0.0, a loopback feed and the updater over a manual loop.
struct Rig {
  zvt::testing::TempHome home;
  testing::ManualLoop loop;
  KeyPair keys;
  std::string archive;
  std::string feed;  // latest.json
  std::string folder = home.path() + "/apps/orvane";
  std::atomic<int> feedHits{0};
  zvt::testing::HttpFake server{[this](const zvt::testing::HttpRequest& r) {
    if (r.target == "/latest.json") {
      ++feedHits;
      return zvt::testing::HttpResponse{200, feed, "application/json"};
    }
    if (r.target == "/orvane-9.9.9.tar.gz") return zvt::testing::HttpResponse{200, archive, "application/gzip"};
    return zvt::testing::HttpResponse{404, "no"};
  }};
  std::unique_ptr<Updater> updater;
  Updater::Probe probe;  // the default when unset

  explicit Rig(std::string version = "9.9.9") {
    EXPECT_TRUE(zvt::base::make_dirs(folder));
    writeFile(folder + "/.orvane-portable", "");
    writeFile(folder + "/orvane", "#!/bin/sh\necho 'Orvane 1.0.0 (1)'\n", 0755);
    archive = release(version);
    signedFeed(version, archive, keys.sign(archive));
  }
  void signedFeed(const std::string& version, const std::string& data, const std::string& sig) {
    feed = R"({"version": ")" + version + R"(", "archive": "orvane-9.9.9.tar.gz", "sha256": ")" + sha256(data) +
           R"(", "signature": ")" + sig + R"("})";
  }
  void writeBundle(const std::string& key) {
    writeFile(folder + "/update.json", R"({"feed": ")" + server.url() + R"(/latest.json", "publicKey": ")" + key + "\"}");
  }
  Updater& make(const std::string& key) {
    writeBundle(key);
    Updater::Options o;
    o.info = UpdateBundleInfo::read(folder);
    o.appVersion = "1.0.0";
    o.cacheDir = home.path() + "/cache/orvane/updates";
    if (probe) o.probe = probe;
    updater = std::make_unique<Updater>(loop, o);
    return *updater;
  }
  Updater& make() { return make(keys.publicKey()); }
  // Waits for the background check to come back.
  bool settled(const std::function<bool()>& pred) { return loop.runUntil(pred, 20s); }
  Updater::CheckOutcome checkNow() {
    std::optional<Updater::CheckOutcome> got;
    updater->checkNow([&](Updater::CheckOutcome o) { got = o; });
    EXPECT_TRUE(settled([&] { return got.has_value(); }));
    return got.value_or(Updater::CheckOutcome{Updater::CheckOutcome::failed, {}, "no answer"});
  }
};

// The first check runs 8 s after start; a verified archive sets readyVersion and waits in
// the cache.
TEST(Updater, FirstCheckAfterEightSeconds) {
  Rig rig;
  Updater& u = rig.make();
  ASSERT_TRUE(u.configured());
  int changes = 0;
  u.observe([&] { ++changes; });
  u.start(std::nullopt);
  EXPECT_TRUE(u.enabled);
  u.start(std::nullopt);  // a second start starts nothing more
  rig.loop.advance(7s);
  rig.loop.runPending();
  EXPECT_EQ(rig.feedHits, 0);
  rig.loop.advance(1s);
  ASSERT_TRUE(rig.settled([&] { return u.readyVersion.has_value(); }));
  EXPECT_EQ(*u.readyVersion, "9.9.9");
  EXPECT_EQ(rig.feedHits, 1);
  EXPECT_TRUE(u.installNow);
  EXPECT_EQ(slurp(u.readyArchive()), rig.archive);
  EXPECT_EQ(u.readyArchive(), rig.home.path() + "/cache/orvane/updates/orvane-9.9.9.tar.gz");
  EXPECT_GE(changes, 2);
  // Then daily.
  rig.loop.advance(24h);
  rig.loop.runPending();
}

// Nothing unverified or not newer becomes ready.
TEST(Updater, RefusedFeeds) {
  KeyPair other;
  struct Case {
    const char* name;
    std::function<void(Rig&)> spoil;
    Updater::CheckOutcome::Kind kind;
  } cases[] = {
      {"flipped byte", [](Rig& r) { r.archive[r.archive.size() / 2] ^= 1; }, Updater::CheckOutcome::failed},
      {"signed by another key",
       [&](Rig& r) { r.signedFeed("9.9.9", r.archive, other.sign(r.archive)); }, Updater::CheckOutcome::failed},
      {"signature over other bytes",
       [](Rig& r) {
         const std::string sig = r.keys.sign("something else");
         r.signedFeed("9.9.9", r.archive, sig);
       },
       Updater::CheckOutcome::failed},
      {"same version", [](Rig& r) { r.signedFeed("1.0.0", r.archive, r.keys.sign(r.archive)); },
       Updater::CheckOutcome::upToDate},
      {"older version", [](Rig& r) { r.signedFeed("0.9.12", r.archive, r.keys.sign(r.archive)); },
       Updater::CheckOutcome::upToDate},
      {"version that is a path", [](Rig& r) { r.signedFeed("9.9.9/../../x", r.archive, r.keys.sign(r.archive)); },
       Updater::CheckOutcome::failed},
      {"not a feed", [](Rig& r) { r.feed = R"({"version": "9.9.9"})"; }, Updater::CheckOutcome::failed},
      {"oversized feed", [](Rig& r) { r.feed = std::string(100 * 1024, ' ') + r.feed; }, Updater::CheckOutcome::failed},
      {"archive elsewhere over http",
       [](Rig& r) {
         r.feed = R"({"version": "9.9.9", "archive": "http://192.0.2.1/a.tar.gz", "sha256": "00", "signature": "AA=="})";
       },
       Updater::CheckOutcome::failed},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.spoil(rig);
    Updater& u = rig.make();
    u.start(std::nullopt);
    EXPECT_EQ(rig.checkNow().kind, c.kind);
    EXPECT_FALSE(u.readyVersion);
    EXPECT_FALSE(u.installNow);
    EXPECT_NE(::access((rig.home.path() + "/cache/orvane/updates/orvane-9.9.9.tar.gz").c_str(), F_OK), 0);
  }
}

// A loopback server that answers the feed whole and the archive as a test needs it: without
// a length and without end, or a byte at a time.
class RawArchiveServer {
 public:
  enum Mode { endless, drip };
  RawArchiveServer(Mode mode, std::string feed) : mode_(mode), feed_(std::move(feed)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawArchiveServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  size_t archiveBytesSent() const { return sent_; }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      auto send = [c](std::string_view d) { return ::send(c, d.data(), d.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(d.size()); };
      if (head.starts_with("GET /latest.json")) {
        send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(feed_.size()) + "\r\nConnection: close\r\n\r\n" + feed_);
      } else if (mode_ == endless) {
        // No length: only the end of the connection would end it.
        send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
        const std::string chunk(64 * 1024, 'z');
        while (!stop_ && sent_ < (size_t{2} << 30) && send(chunk)) sent_ += chunk.size();
      } else {
        send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n");
        // Two bytes a second: above any low-speed limit, below any useful transfer.
        for (int i = 0; i < 50000 && !stop_ && send("zz"); ++i) {
          sent_ += 2;
          std::this_thread::sleep_for(500ms);
        }
      }
      ::close(c);
    }
  }
  Mode mode_;
  std::string feed_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

// An archive that never ends is refused at the cap, one that drips at the time limit; neither
// leaves anything in the cache.
TEST(Updater, ArchivesBeyondTheCapOrTheTimeLimitAreRefused) {
  for (auto mode : {RawArchiveServer::endless, RawArchiveServer::drip}) {
    SCOPED_TRACE(mode == RawArchiveServer::endless ? "endless" : "drip");
    Rig rig;
    RawArchiveServer server(mode, rig.feed);
    writeFile(rig.folder + "/update.json",
              R"({"feed": ")" + server.url() + R"(/latest.json", "publicKey": ")" + rig.keys.publicKey() + "\"}");
    Updater::Options o;
    o.info = UpdateBundleInfo::read(rig.folder);
    o.appVersion = "1.0.0";
    o.cacheDir = rig.home.path() + "/cache/orvane/updates";
    o.maxArchiveBytes = 4u << 20;
    o.downloadSeconds = 2;
    rig.updater = std::make_unique<Updater>(rig.loop, o);
    rig.updater->start(std::nullopt);
    const auto outcome = rig.checkNow();
    EXPECT_EQ(outcome.kind, Updater::CheckOutcome::failed);
    EXPECT_NE(outcome.error.find(mode == RawArchiveServer::endless ? "larger than" : "not downloaded within"),
              std::string::npos)
        << outcome.error;
    EXPECT_FALSE(rig.updater->readyVersion);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(o.cacheDir), std::filesystem::directory_iterator()), 0)
        << "the cache keeps a partial download";
  }
}

// A key that is missing, a placeholder or not a key: not configured, never started.
TEST(Updater, UnusableKeyIsNotConfigured) {
  for (const char* key : {"$(ORVANE_UPDATE_KEY)", "", "bm90IGEga2V5"}) {
    Rig rig;
    Updater& u = rig.make(key);
    EXPECT_FALSE(u.configured()) << key;
    u.start(std::nullopt);
    EXPECT_FALSE(u.enabled);
    EXPECT_FALSE(u.hasController());
    rig.loop.advance(10s);
    rig.loop.runPending();
    EXPECT_EQ(rig.feedHits, 0);
  }
  // Without the marker update.json is not read; the package's folder never.
  Rig rig;
  rig.writeBundle(rig.keys.publicKey());
  ASSERT_EQ(::unlink((rig.folder + "/.orvane-portable").c_str()), 0);
  EXPECT_FALSE(Updater::configured(UpdateBundleInfo::read(rig.folder)));
  EXPECT_TRUE(UpdateBundleInfo::read("/usr/bin").folder.empty());
}

// Installing swaps the folders, keeps the old one, and hands over to the relaunch.
TEST(Updater, InstallSwapsTheFolder) {
  Rig rig;
  Updater& u = rig.make();
  std::vector<std::string> calls;
  u.onInstalled = [&] { calls.push_back("installed"); };
  u.relaunchInto = [&](const std::string& p) { calls.push_back("relaunch " + p); };
  u.start(std::nullopt);
  ASSERT_EQ(rig.checkNow().kind, Updater::CheckOutcome::ready);
  u.installNow();
  ASSERT_TRUE(rig.settled([&] { return calls.size() == 2; }));
  EXPECT_EQ(calls[0], "installed");
  EXPECT_EQ(calls[1], "relaunch " + rig.folder + "/orvane");
  EXPECT_NE(slurp(rig.folder + "/orvane").find("Orvane 9.9.9"), std::string::npos);
  EXPECT_NE(slurp(rig.folder + ".old/orvane").find("Orvane 1.0.0"), std::string::npos);
  Updater::removeOldFolder(rig.folder);
  EXPECT_NE(::access((rig.folder + ".old").c_str(), F_OK), 0);
  // A folder of that name without the marker is the user's, and stays.
  ASSERT_TRUE(zvt::base::make_dirs(rig.folder + ".old"));
  writeFile(rig.folder + ".old/notes.txt", "mine");
  Updater::removeOldFolder(rig.folder);
  EXPECT_EQ(slurp(rig.folder + ".old/notes.txt"), "mine");
  EXPECT_EQ(::access((rig.folder + "/orvane").c_str(), X_OK), 0);
}

// A verified archive whose programs do not answer as the new version leaves the folder.
TEST(Updater, InstallRefusesProgramsThatDoNotAnswer) {
  Rig rig;
  rig.archive = zvt::base::testing::tarGz({
      {"o/", "", '5', 0755},
      {"o/orvane", "#!/bin/sh\necho 'Orvane 1.0.0 (1)'\n", '0', 0755},
      {"o/zvt", "#!/bin/sh\nexit 3\n", '0', 0755},
  });
  rig.signedFeed("9.9.9", rig.archive, rig.keys.sign(rig.archive));
  Updater& u = rig.make();
  bool relaunched = false;
  u.relaunchInto = [&](const std::string&) { relaunched = true; };
  u.start(std::nullopt);
  ASSERT_EQ(rig.checkNow().kind, Updater::CheckOutcome::ready);
  u.installNow();
  ASSERT_TRUE(rig.settled([&] { return u.lastError.has_value(); }));
  EXPECT_FALSE(relaunched);
  EXPECT_NE(slurp(rig.folder + "/orvane").find("Orvane 1.0.0"), std::string::npos);
  EXPECT_NE(::access((rig.folder + ".new").c_str(), F_OK), 0);
  EXPECT_NE(::access((rig.folder + ".old").c_str(), F_OK), 0);
}

// A failed install is published, is not retried for that download (by hand, by the idle
// tick or by the server's request) and never lifts the quit confirmation; the next check
// fetches the version afresh.
TEST(Updater, AFailedInstallWaitsForTheNextCheck) {
  Rig rig;
  // Signed, and rightly refused at unpacking.
  rig.archive = zvt::base::testing::tarGz({{"o/", "", '5', 0755}, {"o/../escaped", "x", '0', 0644}});
  rig.signedFeed("9.9.9", rig.archive, rig.keys.sign(rig.archive));
  std::atomic<int> probes{0};
  rig.probe = [&](const std::string&) -> std::optional<std::string> {
    ++probes;
    return "Orvane 9.9.9 (42)";
  };
  Updater& u = rig.make();
  int installed = 0, relaunched = 0, told = 0;
  u.onInstalled = [&] { ++installed; };
  u.relaunchInto = [&](const std::string&) { ++relaunched; };
  u.observe([&] { ++told; });
  u.start(std::nullopt);
  ASSERT_EQ(rig.checkNow().kind, Updater::CheckOutcome::ready);
  EXPECT_FALSE(u.installFailed());
  told = 0;
  u.installNow();
  ASSERT_TRUE(rig.settled([&] { return u.lastError.has_value(); }));
  EXPECT_NE(u.lastError->find("leads outside"), std::string::npos) << *u.lastError;
  EXPECT_EQ(u.failedVersion, "9.9.9");
  EXPECT_TRUE(u.installFailed());
  EXPECT_GE(told, 1);
  EXPECT_EQ(installed, 0);
  EXPECT_EQ(relaunched, 0);

  // No second try of the same download: not by hand, not by the idle tick.
  const int hits = rig.feedHits;
  u.installNow();
  IdleGate gate;
  auto t = IdleGate::Clock::time_point{};
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(idleInstallTick(u, gate, true, t += kIdleTickEvery));
  rig.loop.runPending();
  EXPECT_EQ(rig.feedHits, hits);
  EXPECT_TRUE(u.installFailed());

  // The next check fetches it again; now it installs, and only then may quit go unasked.
  rig.archive = release("9.9.9");
  rig.signedFeed("9.9.9", rig.archive, rig.keys.sign(rig.archive));
  ASSERT_EQ(rig.checkNow().kind, Updater::CheckOutcome::ready);
  EXPECT_GT(rig.feedHits, hits);
  EXPECT_FALSE(u.installFailed());
  EXPECT_FALSE(u.failedVersion.has_value());
  u.installNow();
  ASSERT_TRUE(rig.settled([&] { return relaunched == 1; }));
  EXPECT_EQ(installed, 1);
  EXPECT_EQ(probes, 2);  // orvane and zvt of the good archive; the refused one got none
  EXPECT_NE(slurp(rig.folder + "/orvane").find("Orvane 9.9.9"), std::string::npos);
}

// The server's update request after a failed install checks afresh instead of doing nothing.
TEST(Updater, RequestAfterAFailedInstallChecksAgain) {
  Rig rig;
  rig.archive = zvt::base::testing::tarGz({{"o/", "", '5', 0755}, {"o/../escaped", "x", '0', 0644}});
  rig.signedFeed("9.9.9", rig.archive, rig.keys.sign(rig.archive));
  Updater& u = rig.make();
  u.start(std::nullopt);
  ASSERT_EQ(rig.checkNow().kind, Updater::CheckOutcome::ready);
  u.installNow();
  ASSERT_TRUE(rig.settled([&] { return u.installFailed(); }));
  const int hits = rig.feedHits;
  requestInstall(u);
  EXPECT_FALSE(u.installFailed());
  ASSERT_TRUE(rig.settled([&] { return rig.feedHits > hits && u.installFailed(); }));
}

// A folder of the user's where the install would put the old one stops the install.
TEST(Updater, InstallLeavesTheUsersFolders) {
  Rig rig;
  ASSERT_TRUE(zvt::base::make_dirs(rig.folder + ".old"));
  writeFile(rig.folder + ".old/notes.txt", "mine");
  Updater& u = rig.make();
  bool relaunched = false;
  u.relaunchInto = [&](const std::string&) { relaunched = true; };
  u.start(std::nullopt);
  ASSERT_EQ(rig.checkNow().kind, Updater::CheckOutcome::ready);
  u.installNow();
  ASSERT_TRUE(rig.settled([&] { return u.lastError.has_value(); }));
  EXPECT_NE(u.lastError->find("in the way"), std::string::npos) << *u.lastError;
  EXPECT_FALSE(relaunched);
  EXPECT_EQ(slurp(rig.folder + ".old/notes.txt"), "mine");
  EXPECT_NE(slurp(rig.folder + "/orvane").find("Orvane 1.0.0"), std::string::npos);
  EXPECT_NE(::access((rig.folder + ".new").c_str(), F_OK), 0);
}

// The server's update request: installs without input once the download is verified; a
// check that finds nothing clears the wish.
TEST(Updater, InstallWhenReady) {
  {
    Rig rig;
    Updater& u = rig.make();
    std::string relaunched;
    u.relaunchInto = [&](const std::string& p) { relaunched = p; };
    u.start(std::nullopt);
    requestInstall(u);  // nothing downloaded yet: a check, then the install with no input
    EXPECT_TRUE(u.installWhenReady);
    ASSERT_TRUE(rig.settled([&] { return !relaunched.empty(); }));
    EXPECT_EQ(relaunched, rig.folder + "/orvane");
  }
  {
    Rig rig("1.0.0");
    Updater& u = rig.make();
    u.start(std::nullopt);
    u.installWhenReady = true;
    EXPECT_EQ(rig.checkNow().kind, Updater::CheckOutcome::upToDate);
    EXPECT_FALSE(u.installWhenReady);
  }
}

TEST(UpdateRules, Versions) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  } cases[] = {
      {"9.9.9", "1.0.0", true},   {"1.10.0", "1.9.9", true}, {"1.0.0", "1.0.0", false}, {"1.0", "1.0.0", false},
      {"1.0.1", "1.0", true},     {"0.9", "1.0", false},     {"2.0.0-rc1", "1.9", true}, {"garbage", "1.0", false},
      {"1.0.0", "0.0.0-dev", true},      {"9.9.9", "49697c1+ 2026-12-28", true}, {"1.2.3x", "1.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(update::isNewer(c.candidate, c.current), c.newer) << c.candidate << " " << c.current;
}

TEST(UpdateRules, Addresses) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://example.invalid/latest.json", true}, {"HTTPS://example.invalid/x", true},
      {"http://127.0.0.1:8080/latest.json", true},   {"http://localhost/x", true},
      {"http://[::1]:9/x", true},                    {"http://192.0.2.1/latest.json", false},
      {"http://127.0.0.1.example.invalid/x", false}, {"http://user@127.0.0.1/x", false},
      {"file:///etc/passwd", false},                 {"ftp://127.0.0.1/x", false},
      {"https://", false},
  };
  for (const auto& c : cases) EXPECT_EQ(update::allowedURL(c.url), c.allowed) << c.url;
  EXPECT_EQ(update::resolveURL("https://h.invalid/feed/latest.json", "a.tar.gz"), "https://h.invalid/feed/a.tar.gz");
  EXPECT_EQ(update::resolveURL("https://h.invalid/feed/latest.json", "/a.tar.gz"), "https://h.invalid/a.tar.gz");
  EXPECT_EQ(update::resolveURL("https://h.invalid/feed/latest.json", "https://o.invalid/a"), "https://o.invalid/a");
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// The idle tick: nothing waiting resets the gate; the third consecutive idle tick installs;
// a busy tick between starts the minute again.
TEST(IdleInstall, ThirdIdleTickInstalls) {
  Updater u;
  IdleGate gate;
  int installs = 0;
  auto t0 = IdleGate::Clock::time_point{} + std::chrono::hours(1);
  auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
  EXPECT_FALSE(idleInstallTick(u, gate, true, at(0)));
  EXPECT_FALSE(gate.idleSince);
  u.readyVersion = "9.9.9";
  u.installNow = [&] { ++installs; };
  struct Tick {
    int at;
    bool idle;
    bool fires;
  } ticks[] = {{0, true, false}, {30, true, false}, {60, false, false}, {90, true, false},
               {120, true, false}, {150, true, true}};
  for (const auto& t : ticks) EXPECT_EQ(idleInstallTick(u, gate, t.idle, at(t.at)), t.fires) << t.at;
  EXPECT_EQ(installs, 1);
  // Without installNow a due tick installs nothing.
  u.installNow = nullptr;
  EXPECT_FALSE(idleInstallTick(u, gate, true, at(180)));
}

// The install request without a started updater does nothing.
TEST(IdleInstall, RequestNeedsAStartedUpdater) {
  Updater u;
  int installs = 0;
  u.installNow = [&] { ++installs; };
  requestInstall(u);
  EXPECT_FALSE(u.installWhenReady);
  EXPECT_EQ(installs, 0);
}

}  // namespace
}  // namespace orvane
