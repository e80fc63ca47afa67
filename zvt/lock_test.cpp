#include "zvt/lock.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.hpp"
#include "testing/run/zvt_run.hpp"

namespace zvt::cli {
namespace {

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", home_.path().c_str(), 1);
    unsetenv("KG_STATE");
    unsetenv("KG_INSTANCE");
    unsetenv("KG_ADDR");
  }
  Config config(const std::vector<std::string>& args = {}) {
    auto c = ParseConfig(args);
    EXPECT_TRUE(c);
    return *c;
  }
  testing::TempHome home_;
};

// Holds a loopback TCP port so that the free-port search must skip it.
struct PortHolder {
  int fd = -1;
  explicit PortHolder(int port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0;
  }
  ~PortHolder() { close(fd); }
  bool ok = false;
};

TEST_F(LockTest, SecondServerGetsTheHint) {
  Config c = config({"-addr", "0.0.0.0:17280"});
  auto release = acquireInstanceLock(c);
  ASSERT_TRUE(release) << release.error().message();
  const std::string dir = home_.state_dir();
  const std::string lock = dir + "/zvt.lock";
  EXPECT_EQ(*base::read_file(lock), std::to_string(getpid()));
  struct stat st{};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  PortHolder busy(17281);
  ASSERT_TRUE(busy.ok);
  auto second = acquireInstanceLock(c);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "Another Quorrel daemon (pid " + std::to_string(getpid()) + ") is already using the configuration directory " +
                dir +
                ".\nTwo daemons sharing one directory share one pairing and one relay room: they kick each\n"
                "other off and cut your phone's replies short.\n"
                "Stop it first (zvt stop), or give the second one its own identity and port:\n"
                "    zvt start -instance work -addr 0.0.0.0:17282");

  (*release)();
  EXPECT_FALSE(std::filesystem::exists(lock));
  auto again = acquireInstanceLock(c);
  ASSERT_TRUE(again);
  (*again)();
}

TEST_F(LockTest, StaleLockFileDoesNotBlock) {
  Config c = config();
  ASSERT_TRUE(base::make_dirs(home_.state_dir()));
  ASSERT_TRUE(base::write_file_atomic(home_.state_dir() + "/zvt.lock", "999999"));
  auto r = acquireInstanceLock(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(lockHolder(home_.state_dir() + "/zvt.lock"), getpid());
  (*r)();
}

// A server that opened the lock file just before the holder released it must not end up
// holding a lock on a removed file, beside a third server that locks a new one.
TEST_F(LockTest, LockOnAFileReleasedMeanwhileIsNotShared) {
  Config c = config();
  const std::string dir = home_.state_dir();
  const std::string path = dir + "/zvt.lock";
  auto first = acquireInstanceLock(c);
  ASSERT_TRUE(first);
  bool released = false;
  auto second = lockFile(c, dir, path, [&] {
    if (!released) (*first)();
    released = true;
  });
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*base::read_file(path), std::to_string(getpid())) << "the second holds the file the path names";
  auto third = acquireInstanceLock(c);
  EXPECT_FALSE(third) << "two servers hold the lock of one folder";
  if (third) (*third)();
  (*second)();
  EXPECT_FALSE(std::filesystem::exists(path));

  // A holder whose file was replaced by hand leaves the new file alone.
  auto fourth = acquireInstanceLock(c);
  ASSERT_TRUE(fourth);
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_TRUE(base::write_file_atomic(path, "1"));
  (*fourth)();
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(LockTest, NoStateDirectoryTakesNoLock) {
  Config c = config({"-state", ""});
  auto a = acquireInstanceLock(c);
  auto b = acquireInstanceLock(c);
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_FALSE(std::filesystem::exists(home_.state_dir()));
  EXPECT_EQ(daemonPaths(c).first, "./zvt.pid");
}

TEST_F(LockTest, FreeNamesAndPorts) {
  EXPECT_EQ(freeInstanceName(""), "work");
  ASSERT_TRUE(base::make_dirs(home_.path() + "/.kiln-gate-work"));
  ASSERT_TRUE(base::make_dirs(home_.path() + "/.kiln-gate-work-2"));
  EXPECT_EQ(freeInstanceName("work"), "work-3");
  EXPECT_EQ(freeInstanceName("a.b"), "a.b-2");
  EXPECT_EQ(instanceStateDir("x"), home_.path() + "/.kiln-gate-x");

  PortHolder busy(7281);
  const std::string expect = busy.ok ? "7282" : "7281";
  for (const char* p : {"70000", "abc", "0", ""}) {
    std::string got = freePortNear(p);
    EXPECT_TRUE(got == expect || got == "7281" || got == "7282") << p << " -> " << got;
  }
  EXPECT_EQ(freePortNear("17290"), "17291");
}

TEST_F(LockTest, PidFiles) {
  const std::string p = home_.path() + "/zvt.pid";
  EXPECT_EQ(readPid(p), 0);
  ASSERT_TRUE(writePidFile(p, 4242));
  EXPECT_EQ(*base::read_file(p), "4242");
  EXPECT_EQ(readPid(p), 4242);
  ASSERT_TRUE(base::write_file_atomic(p, " 17 \n"));
  EXPECT_EQ(readPid(p), 17);
  ASSERT_TRUE(base::write_file_atomic(p, "12x"));
  EXPECT_EQ(readPid(p), 0);
  EXPECT_TRUE(processAlive(getpid()));
  EXPECT_FALSE(processAlive(0));
  EXPECT_FALSE(processAlive(-1));
}

}  // namespace
}  // namespace zvt::cli
