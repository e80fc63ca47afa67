// The transfer folder, its path guard and the hubs' in-use probes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.hpp"
#include "server/remotes/state.hpp"

namespace zvt::remotes {
namespace {

namespace fs = std::filesystem;

// Each case runs against a real folder holding a plain file, a link that leads out and a link that
// leads nowhere, since the guard's answer depends on what exists on disk.
TEST(TransferDir, TheGuardAcceptsOnlyPathsStrictlyInside) {
  char t[] = "/tmp/zvt-transfer-XXXXXX";
  // Canonical, because the guard returns resolved paths: were /tmp itself a link, the expected
  // strings would not match.
  const std::string state = fs::canonical(::mkdtemp(t)).string();
  const std::string outside = state + "/outside";
  fs::create_directories(outside);
  State s;
  s.init(state + "/windows.json", std::make_shared<security::MemoryCredentials>());
  const std::string dir = s.TransferDir();
  ASSERT_EQ(dir, state + "/transfers");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Refused both as /out and as /out/secret: the link resolves to the sibling folder `outside`,
  // and the part that does not exist is joined to that.
  ASSERT_EQ(::symlink(outside.c_str(), (dir + "/out").c_str()), 0);
  ASSERT_TRUE(base::write_file_atomic(dir + "/file.txt", "x"));
  ASSERT_EQ(::symlink("/nonexistent/target", (dir + "/dangling").c_str()), 0);

  // `want` is the exact resolved path, so a case also checks that x/../ is folded away, even
  // though x does not exist.
  struct Case {
    std::string path;
    std::string want;  // empty: refused
  };
  for (const auto& c : std::vector<Case>{
           {dir, ""},
           {dir + "/", ""},
           {dir + "/file.txt", dir + "/file.txt"},
           {dir + "/new/sub/file", dir + "/new/sub/file"},
           {dir + "/x/../file.txt", dir + "/file.txt"},
           {dir + "/../windows.json", ""},
           {dir + "/out/secret", ""},
           {dir + "/out", ""},
           {dir + "/dangling", ""},
           {"transfers/file.txt", ""},
           {"", ""},
       }) {
    auto got = s.resolveInTransferDir(c.path);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.path << " -> " << (got ? *got : "");
    } else {
      ASSERT_TRUE(got) << c.path << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
  fs::remove_all(state);
}

// The second TransferDir call must return the first one's folder rather than make another.
TEST(TransferDir, WithoutAStateFolderOneTemporaryFolderServes) {
  State s;
  s.init("", nullptr);
  const std::string a = s.TransferDir();
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a, s.TransferDir());
  EXPECT_TRUE(fs::path(a).filename().string().starts_with("orvane-transfers-")) << a;
  EXPECT_TRUE(fs::is_directory(a));
  EXPECT_TRUE(s.store().List({}).empty());
  fs::remove_all(a);
}

// The probes return 1 and 0, so the sum is 1 until the first is removed.
TEST(Probes, TheSumFollowsTheHubsThatAreRegistered) {
  State s;
  s.init("", nullptr);
  auto busy = s.AddProbe([](auto) { return int64_t{1}; });
  auto idle = s.AddProbe([](auto) { return int64_t{0}; });
  EXPECT_EQ(s.InUse(std::chrono::system_clock::now()), 1);
  // Called twice to show that removing an already removed probe leaves the other registration
  // alone.
  busy();
  busy();
  EXPECT_EQ(s.InUse(std::chrono::system_clock::now()), 0);
  idle();
}

}  // namespace
}  // namespace zvt::remotes
