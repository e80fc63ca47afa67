#include "server/window/accounts/runtime/binpath.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

namespace zvt::window {
namespace {

std::set<std::string> g_dirs;
bool fake_dir(const std::string& p) { return g_dirs.count(p) != 0; }

TEST(UserBinPath, AddsExistingMissingFoldersInOrderOnce) {
  g_dirs = {"/h/.local/bin", "/usr/local/bin", "/h/.bun/bin", "/usr/bin", "/bin"};
  const std::string once = userBinPath("/usr/bin:/sbin", "/h", fake_dir);
  EXPECT_EQ(once, "/h/.local/bin:/usr/local/bin:/h/.bun/bin:/bin:/usr/bin:/sbin");
  EXPECT_EQ(userBinPath(once, "/h", fake_dir), once);  // a second call changes nothing
  EXPECT_EQ(userBinPath("", "/h", fake_dir), "/h/.local/bin:/usr/local/bin:/h/.bun/bin:/usr/bin:/bin");
  // No home folder: nothing relative is ever put on the path.
  g_dirs = {".local/bin", "/usr/bin", "/.local/bin"};
  EXPECT_EQ(userBinPath("/usr/bin", "", fake_dir), "/usr/bin");
}

TEST(UserBinPath, OnlyFoldersNobodyElseCanWrite) {
  char tmpl[] = "/tmp/zvt-binpath-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ::chmod(dir.c_str(), 0755);
  EXPECT_TRUE(trustedBinDir(dir));
  ::chmod(dir.c_str(), 0777);
  EXPECT_FALSE(trustedBinDir(dir));
  EXPECT_FALSE(trustedBinDir(dir + "/missing"));
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace zvt::window
