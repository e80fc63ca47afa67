// The SFTP file system straight over a real sshd: files written and read back, a folder
// refused as a download, and a recursive removal that stops at the entry the server refuses.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/process.hpp"
#include "server/remotes/sftp.hpp"
#include "testing/sshd/sshd.hpp"

namespace zvt::remotes {
namespace {

using testing::Sshd;
namespace fs = std::filesystem;

struct SFTPTest : ::testing::Test {
  Sshd* s = nullptr;
  std::string dir;
  void SetUp() override {
    std::string why;
    s = Sshd::Shared(&why);
    if (s == nullptr) GTEST_SKIP() << why;
    char t[] = "/tmp/zvt-sftp-XXXXXX";
    dir = ::mkdtemp(t);
    ::chmod(dir.c_str(), 0755);
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  // An SFTP session logged in as `user` (the test's own key, or the throwaway password).
  std::shared_ptr<FS> open(bool asPwUser = false) {
    Remote r;
    r.kind = "ssh";
    r.host = "127.0.0.1";
    r.port = s->port();
    if (asPwUser) {
      r.user = s->pwUser();
      r.auth = "password";
      r.password = s->password();
    } else {
      r.user = s->user();
      r.auth = "key";
      r.privateKey = s->clientKey();
    }
    auto d = dialSSH(DialOpts{}, r);
    EXPECT_TRUE(d) << (d ? "" : failureText(d.error()));
    if (!d) return nullptr;
    conn = d->conn;
    auto f = newSFTP(d->conn);
    EXPECT_TRUE(f) << (f ? "" : failureText(f.error()));
    return f ? *f : nullptr;
  }
  std::shared_ptr<SSHConn> conn;
};

TEST_F(SFTPTest, WrittenFilesReadBackAndFoldersAreNotDownloads) {
  auto sftp = open();
  ASSERT_TRUE(sftp);
  auto w = sftp->Create(dir + "/f.txt");
  ASSERT_TRUE(w) << failureText(w.error());
  const std::string body(100000, 'z');
  ASSERT_TRUE((*w)->Write(body.data(), body.size()));
  ASSERT_TRUE((*w)->Close());
  EXPECT_EQ(base::read_file(dir + "/f.txt").value_or(""), body);

  auto r = sftp->Open(dir + "/f.txt");
  ASSERT_TRUE(r) << failureText(r.error());
  EXPECT_EQ(r->size, static_cast<int64_t>(body.size()));
  std::string got;
  char buf[8192];
  for (;;) {
    auto n = r->reader->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << failureText(n.error());
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, body);
  EXPECT_TRUE(r->reader->Close());

  auto folder = sftp->Open(dir);
  ASSERT_FALSE(folder);
  EXPECT_EQ(fsReason(folder.error()), "这是一个文件夹,不能直接下载");
  EXPECT_EQ(fsReason(sftp->Open(dir + "/missing").error()), "那里没有这个文件或文件夹");
  EXPECT_EQ(sftp->Home(), ::getpwuid(::getuid())->pw_dir);

  // Once the connection is gone, every operation reads as a lost connection.
  auto late = sftp->Open(dir + "/f.txt");
  ASSERT_TRUE(late);
  conn->close();
  EXPECT_TRUE(lost(late->reader->Read(buf, sizeof buf).error()));
  EXPECT_TRUE(lost(sftp->List(dir).error()));
  EXPECT_TRUE(lost(sftp->Mkdir(dir + "/n").error()));
  EXPECT_EQ(sftp->Home(), "/");
}

TEST_F(SFTPTest, ARecursiveRemovalStopsAtWhatTheServerRefuses) {
  if (s->pwUser().empty()) GTEST_SKIP() << "needs a second account: run as root";
  const passwd* pw = ::getpwnam(s->pwUser().c_str());
  ASSERT_NE(pw, nullptr);
  // The account owns the folder; a subfolder of root's holds a file it may not remove.
  fs::create_directories(dir + "/d/locked");
  ASSERT_TRUE(base::write_file_atomic(dir + "/d/locked/f", "f", 0644));
  ASSERT_EQ(::chown((dir + "/d").c_str(), pw->pw_uid, pw->pw_gid), 0);
  ::chmod((dir + "/d").c_str(), 0755);
  ::chmod((dir + "/d/locked").c_str(), 0755);
  auto sftp = open(/*asPwUser=*/true);
  ASSERT_TRUE(sftp);
  auto r = sftp->Remove(dir + "/d", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(fsReason(r.error()), "没有权限") << failureText(r.error());
  EXPECT_TRUE(fs::exists(dir + "/d/locked/f"));
  EXPECT_TRUE(fs::exists(dir + "/d"));
}

// A removal walks at most so deep: a deeper tree is refused before anything in it goes.
TEST_F(SFTPTest, ARemovalWalksABoundedDepth) {
  auto sftp = open();
  ASSERT_TRUE(sftp);
  for (size_t depth : {kWalkDepthMax, kWalkDepthMax + 1}) {
    const std::string top = dir + "/deep" + std::to_string(depth);
    std::string leaf = top;
    for (size_t i = 1; i < depth; ++i) leaf += "/d";
    fs::create_directories(leaf);
    ASSERT_TRUE(base::write_file_atomic(leaf + "/f", "f", 0644));
    auto r = sftp->Remove(top, true);
    if (depth == kWalkDepthMax) {
      EXPECT_TRUE(r) << failureText(r.error());
      EXPECT_FALSE(fs::exists(top));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(Localize("", r.error()), fmt::format("文件夹套得太深了(超过 {} 层),没有删完", kWalkDepthMax));
      EXPECT_TRUE(fs::exists(leaf + "/f"));
    }
  }
}

// A server that sends folders without end: a listing that never ends, a tree without a
// bottom, a tree too wide to walk. Each is cut off with its message and the session goes on.
struct HostileSFTP : ::testing::Test {
  std::string tmp, port;
  std::optional<base::Process> py;
  void SetUp() override {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    char t[] = "/tmp/zvt-hostile-XXXXXX";
    tmp = ::mkdtemp(t);
    ASSERT_TRUE(testing::runTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", tmp + "/host"}));
    base::ProcessSpec spec;
    spec.argv = {"/usr/bin/python3", testing::fixtureScript("hostile_sftp_server.py"), tmp + "/host"};
    spec.new_process_group = true;
    spec.in = base::Stdio::Null;
    spec.out = base::Stdio::Pipe;
    spec.err = base::Stdio::Null;
    auto p = base::Process::start(spec);
    ASSERT_TRUE(p);
    py.emplace(std::move(*p));
    char c;
    while (::read(py->stdout_fd(), &c, 1) == 1 && c != '\n') port += c;
    if (port.empty()) GTEST_SKIP() << "the paramiko server did not start (python3-paramiko)";
  }
  void TearDown() override {
    if (py) {
      py->kill_group(SIGTERM);
      (void)py->wait(base::Context::Background());
    }
    std::error_code ec;
    if (!tmp.empty()) fs::remove_all(tmp, ec);
  }
  // A login whose user name picks what the server shows.
  Res<Dialed> dial(const std::string& mode) {
    Remote r;
    r.kind = "ssh";
    r.host = "127.0.0.1";
    r.port = std::stoi(port);
    r.user = mode;
    r.auth = "password";
    r.password = "any";
    return dialSSH(DialOpts{}, r);
  }
};

TEST_F(HostileSFTP, EndlessFoldersAreCutOff) {

  const std::string tooMany = Localize("", errf(kListTooMany));
  struct Case {
    std::string mode;
    bool list;  // List, else Remove of a folder
    std::string want;
  };
  for (const Case& k : std::vector<Case>{
           {"endless", true, tooMany},
           {"endless", false, tooMany},
           {"deep", false, fmt::format("文件夹套得太深了(超过 {} 层),没有删完", kWalkDepthMax)},
           {"wide", false, fmt::format("文件夹里的东西太多了(超过 {} 个),没有删完", kWalkEntriesMax)},
       }) {
    auto d = dial(k.mode);
    ASSERT_TRUE(d) << failureText(d.error());
    auto f = newSFTP(d->conn);
    ASSERT_TRUE(f) << failureText(f.error());
    Res<> res;
    if (!k.list) {
      res = (*f)->Remove("/x", true);
    } else if (auto l = (*f)->List("/x"); !l) {
      res = Fail(l.error());
    }
    ASSERT_FALSE(res) << k.mode;
    EXPECT_EQ(Localize("", res.error()), k.want) << k.mode;
    EXPECT_EQ((*f)->Home(), "/") << k.mode << ": the session still answers";
    (void)(*f)->Close();
    d->conn->close();
  }
}

// Reads run ahead of the caller: a server that answers each read short, or reports a size
// the file does not have, still gives the file's bytes whole and in order, to a small
// buffer and to a large one alike.
TEST_F(HostileSFTP, ReadsAheadKeepTheBytesInOrder) {
  std::string want(300000, '\0');
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<char>(i % 251);
  for (const std::string mode : {"short", "bigger", "smaller"}) {
    auto d = dial(mode);
    ASSERT_TRUE(d) << failureText(d.error());
    auto f = newSFTP(d->conn);
    ASSERT_TRUE(f) << failureText(f.error());
    for (size_t bufSize : {size_t{8192}, size_t{1} << 20}) {
      auto o = (*f)->Open("/x");
      ASSERT_TRUE(o) << failureText(o.error());
      std::string got;
      std::vector<char> buf(bufSize);
      for (;;) {
        auto n = o->reader->Read(buf.data(), buf.size());
        ASSERT_TRUE(n) << mode << ": " << failureText(n.error());
        if (*n == 0) break;
        ASSERT_LE(*n, bufSize);
        got.append(buf.data(), *n);
        ASSERT_LE(got.size(), want.size()) << mode;
      }
      EXPECT_TRUE(got == want) << mode << " " << bufSize << ": " << got.size() << " bytes";
      EXPECT_TRUE(o->reader->Close());
      // Whatever was still asked for was taken: the session answers the next call at once.
      EXPECT_EQ((*f)->Home(), "/") << mode;
    }
    (void)(*f)->Close();
    d->conn->close();
  }
}

}  // namespace
}  // namespace zvt::remotes
