#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.hpp"
#include "server/rtc/module.hpp"
#include "testing/run/zvt_run.hpp"

namespace zvt::rtc {
namespace {

namespace fs = std::filesystem;

// Only a regular file that nobody but its owner may write is opened.
TEST(WebRTCModule, OpensOnlyAFileNobodyElseMayWrite) {
  testing::TempHome dir;
  const std::string file = dir.path() + "/" + kModuleFile;
  auto missing = OpenModuleIn(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("open " + file), std::string::npos) << missing.error().message();

  fs::create_directory(file);
  auto folder = OpenModuleIn(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), file + " is not a file only its owner (root or this user) can write");
  fs::remove(file);

  ASSERT_TRUE(base::write_file_atomic(file, "x", 0600));
  struct Case {
    mode_t mode;
    bool opens;
  } cases[] = {{0600, true}, {0755, true}, {0444, true}, {0620, false}, {0602, false}, {0666, false}};
  for (auto c : cases) {
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    auto fd = OpenModuleIn(dir.path());
    EXPECT_EQ(fd.has_value(), c.opens) << std::oct << c.mode;
    if (fd) ::close(*fd);
  }
}

// The module the build wrote beside zvt loads and speaks this program's ABI; anything else
// at that name is refused.
TEST(WebRTCModule, LoadsTheBuiltModuleAndRefusesOtherFiles) {
  testing::TempHome dir;
  ASSERT_TRUE(base::write_file_atomic(dir.path() + "/" + kModuleFile, "not a shared object", 0644));
  auto junk = OpenModuleIn(dir.path());
  ASSERT_TRUE(junk) << junk.error().message();
  EXPECT_FALSE(LoadModule(*junk));
  ::close(*junk);

  const std::string built = fs::path(testing::ZvtBinary()).parent_path() / kModuleFile;
  if (!fs::exists(built)) GTEST_SKIP() << "no module beside " << testing::ZvtBinary();
  auto fd = OpenModuleIn(fs::path(built).parent_path());
  ASSERT_TRUE(fd) << fd.error().message();
  auto e = LoadModule(*fd);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ((*e)->abi, kModuleAbi);
  EXPECT_NE((*e)->newPeer, nullptr);
}

// The program's own folder comes first; a module missing there is looked for in the next
// folder, but one present and refused there is never passed over for another.
TEST(WebRTCModule, SearchesFoldersInOrderAndStopsAtARefusedFile) {
  testing::TempHome own, pkg;
  const std::string ownFile = own.path() + "/" + kModuleFile, pkgFile = pkg.path() + "/" + kModuleFile;
  auto none = OpenModuleFrom({own.path(), pkg.path()});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "neither " + ownFile + " nor " + pkgFile + " exists");

  auto sameIno = [](int fd, const std::string& path) {
    struct stat a{}, b{};
    return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
  };
  ASSERT_TRUE(base::write_file_atomic(pkgFile, "pkg", 0644));
  auto fromPkg = OpenModuleFrom({own.path(), pkg.path()});
  ASSERT_TRUE(fromPkg) << fromPkg.error().message();
  EXPECT_TRUE(sameIno(*fromPkg, pkgFile));
  ::close(*fromPkg);

  ASSERT_TRUE(base::write_file_atomic(ownFile, "own", 0644));
  auto fromOwn = OpenModuleFrom({own.path(), pkg.path()});
  ASSERT_TRUE(fromOwn) << fromOwn.error().message();
  EXPECT_TRUE(sameIno(*fromOwn, ownFile));
  ::close(*fromOwn);

  ASSERT_EQ(::chmod(ownFile.c_str(), 0666), 0);
  auto refused = OpenModuleFrom({own.path(), pkg.path()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), ownFile + " is not a file only its owner (root or this user) can write");
}

// The desktop module is looked for by the same rules under its own name; a WebRTC module in
// a folder does not stand in for it.
TEST(WebRTCModule, OtherModuleFilesAreSearchedByTheirOwnName) {
  testing::TempHome own, pkg;
  const char* desk = "libzvt_desktop.so";
  ASSERT_TRUE(base::write_file_atomic(own.path() + "/" + kModuleFile, "rtc", 0644));
  auto none = OpenModuleFrom({own.path(), pkg.path()}, desk);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "neither " + own.path() + "/" + desk + " nor " + pkg.path() + "/" + desk + " exists");
  ASSERT_TRUE(base::write_file_atomic(pkg.path() + "/" + desk, "desk", 0644));
  auto found = OpenModuleFrom({own.path(), pkg.path()}, desk);
  ASSERT_TRUE(found) << found.error().message();
  struct stat a{}, b{};
  ASSERT_EQ(::fstat(*found, &a), 0);
  ASSERT_EQ(::stat((pkg.path() + "/" + desk).c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  ::close(*found);
}

}  // namespace
}  // namespace zvt::rtc
