/*
 * Tests the sharing rules first as pure text comparisons, then against real folders and links in a
 * temporary directory that serves as HOME. The fixture builds a small home with a machine folder
 * in it, and restores HOME, the checker and the time limit afterwards, since all three are
 * process-wide. The later tests cover an unreadable folder, a check that hangs, a link that
 * changes its target between boots, and the exact text of data.env.
 */
#include "server/vm/share.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "server/vm/vm_fixture.hpp"

namespace zvt::vm {
namespace {

using namespace testutil;

// Message keys repeated in full, so a changed wording in shareRefusal fails here.
const std::string kWhole = "不能把整个 %s 共享进虚拟机,选里面具体的一个文件夹";
const std::string kSystem = "%s 是系统文件夹,不能共享进虚拟机";
const std::string kMachine = "这个文件夹里有虚拟机自己的文件(磁盘、配对密钥),不能共享进虚拟机";
const std::string kData = "这个文件夹是 Orvane 自己的数据目录(里面有这台电脑的配对密钥),不能共享进虚拟机";

// The pairs cover equality, a sibling with the same prefix, upper case, the root, a folder with an
// ending slash, and a parent that is not inside its child.
TEST(ShareRules, Within) {
  struct Case {
    const char* path;
    const char* folder;
    bool in;
  } cases[] = {
      {"/home/u", "/home/u", true},   {"/home/u/p", "/home/u", true}, {"/home/uv", "/home/u", false},
      {"/HOME/U/p", "/home/u", true}, {"/x", "/", true},              {"/a/b", "/a/", true},
      {"/a", "/a/b", false},          {"/ab/c", "/a/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(within(c.path, c.folder), c.in) << c.path << " in " << c.folder;
}

TEST(ShareRules, Refusals) {
  const std::string home = "/home/u", machine = "/home/u/.zvt/vm";
  struct Case {
    // An empty key means the folder may be shared. The home here hides the outer one, so a row can
    // set its own.
    std::string real, home, key;
  } cases[] = {
      {"/", home, kWhole},
      {"/HOME", home, kWhole},
      {"/home/U", home, kWhole},
      {"/mnt", home, kWhole},
      {"/run/media", home, kWhole},
      {"/etc/x", home, kSystem},
      {"/opt/x", home, kSystem},
      {"/Usr/share", home, kSystem},
      {"/run/user/1000", home, kSystem},
      {"/run/media/u/stick", home, ""},
      {"/media/stick/photos", home, ""},
      {"/home/u/p", home, ""},
      {"/home/other/p", home, ""},
      {"/root/p", "/root", ""},  // a home inside a system folder is still the user's
      {"/root/p", "", kSystem},
      {"/srv/x", "/", kSystem},
      {"/home/u/.zvt/vm", home, kMachine},
      {"/home/u/.zvt/vm/share", home, kMachine},
      {"/home/u/.zvt", home, kMachine},
      {"/home/u/.ZVT/transfers", home, kData},
  };
  for (const Case& c : cases) {
    const auto p = shareRefusal(c.real, c.home, machine, shareRules());
    if (c.key.empty()) {
      // The message is built only when the expectation fails, which is when p holds a value to
      // read.
      EXPECT_FALSE(p) << c.real << ": " << p->Key;
    } else {
      ASSERT_TRUE(p) << c.real;
      EXPECT_EQ(p->Key, c.key) << c.real;
      if (c.key == kWhole || c.key == kSystem) {
        // The message names the folder as given, "/HOME" and not "/home": lower case is used for
        // comparing only.
        EXPECT_EQ(p->Args, i18n::Args{c.real});
      }
    }
  }
  // The state folder that holds the home folder is not the data directory rule's business.
  EXPECT_FALSE(shareRefusal("/srv/zvt/u/p", "/srv/zvt/u", "/srv/zvt/vm", {}));
  // With no machine folder both rules about the server's own files are off, and being inside home
  // skips the system list.
  EXPECT_FALSE(shareRefusal("/home/u/.zvt/x", home, "", shareRules()));
}

class ShareDir : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    savedHome = getenv("HOME") ? getenv("HOME") : "";
    // Cases starting with "~" resolve to this directory. As the home folder it also exempts what
    // lies below it from the system list, which matters if the temporary directory is under a
    // listed folder such as "/tmp".
    setenv("HOME", dir.c_str(), 1);
    machine = path(".zvt/vm");
    std::filesystem::create_directories(machine + "/share");
    std::filesystem::create_directories(path(".zvt/transfers"));
    std::filesystem::create_directories(path("p/q"));
    std::filesystem::create_directories(path("empty"));
    spit(path("file"), "x");
    // Sits inside home but leads to a system folder, so it is refused only if links are resolved
    // before the rules run.
    std::filesystem::create_symlink("/usr/share", path("sys"));
    std::filesystem::create_symlink(path("p"), path("ln"));
  }
  void TearDown() override {
    setenv("HOME", savedHome.c_str(), 1);
    // Both globals outlive the test; left alone, the fake checker and the short limit of the
    // hanging test would reach the tests after it.
    checkShareDir = checkShareDirNow;
    shareCheckLimit() = std::chrono::milliseconds(8000);
    TempDirTest::TearDown();
  }
  std::string savedHome, machine;
};

TEST_F(ShareDir, ChecksAFolderAsTheGuestWouldGetIt) {
  struct Case {
    // An empty wantPath marks refusals made before the path is cleaned: the relative path and the
    // one with a NUL. wantReal is filled only for folders that pass.
    std::string path, key, wantPath, wantReal;
    bool gone = false;
  } cases[] = {
      {"~/p/", "", path("p"), path("p")},
      {" " + path("p/q/../q") + " ", "", path("p/q"), path("p/q")},
      {"~/ln", "", path("ln"), path("p")},
      {"~/empty", "", path("empty"), path("empty")},
      {"~", kWhole, dir, ""},
      {"p", "共享文件夹要写完整的路径", "", ""},
      {"~/missing", "找不到这个文件夹", path("missing"), "", true},
      {"~/p" + std::string(1, '\0') + "/x", "找不到这个文件夹", "", ""},
      {"~/file", "这是一个文件,不是文件夹", path("file"), ""},
      {"~/sys", kSystem, path("sys"), ""},
      {"~/.zvt/vm", kMachine, path(".zvt/vm"), ""},
      {"~/.zvt/vm/share", kMachine, path(".zvt/vm/share"), ""},
      {"~/.zvt", kMachine, path(".zvt"), ""},
      {"~/.zvt/transfers", kData, path(".zvt/transfers"), ""},
  };
  for (const Case& c : cases) {
    // Goes through the threaded entry point, so handing over the result is covered along with the
    // check.
    const shareCheck r = checkShareWithin(c.path, machine);
    EXPECT_EQ(r.Path, c.wantPath) << c.path;
    EXPECT_EQ(r.Real, c.wantReal) << c.path;
    EXPECT_EQ(r.Gone, c.gone) << c.path;
    if (c.key.empty()) {
      EXPECT_FALSE(r.P) << c.path << ": " << r.P->Key;
    } else {
      ASSERT_TRUE(r.P) << c.path;
      EXPECT_EQ(r.P->Key, c.key) << c.path;
    }
  }
}

TEST_F(ShareDir, UnlistableFolderIsRefused) {
  // Root ignores the mode bits, so the folder would still open and the refusal would never come.
  if (::geteuid() == 0) GTEST_SKIP() << "root lists every folder";
  // Resolving and stat need search permission on the parents only, so both still succeed with mode
  // 0 and the refusal comes from opening the folder.
  ASSERT_EQ(::chmod(path("p/q").c_str(), 0), 0);
  const shareCheck r = checkShareDirNow(path("p/q"), machine, shareRules());
  ::chmod(path("p/q").c_str(), 0700);
  // Asserted after the mode is restored, because a failed ASSERT leaves the test at once and the
  // folder would stay locked.
  ASSERT_TRUE(r.P);
  EXPECT_EQ(r.P->Key, "没有权限读这个文件夹");
}

TEST_F(ShareDir, AHangingCheckIsGivenUp) {
  // Sleeps 300 ms against a limit of 20 ms. Its result holds no problem, so the one seen below can
  // come only from the timeout. The thread outlives the wait but runs its own copy of this
  // function, so resetting the checker does not disturb it.
  checkShareDir = [](const std::string&, const std::string&, const std::vector<std::string>&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return shareCheck{};
  };
  shareCheckLimit() = std::chrono::milliseconds(20);
  const shareCheck r = checkShareWithin("/anything", machine);
  ASSERT_TRUE(r.P);
  EXPECT_EQ(r.P->Key, "这个文件夹半天读不出来。它是不是在没接好的外置盘或者网络盘上?");
}

TEST_F(ShareDir, EachBootChecksTheFolderAgain) {
  EXPECT_FALSE(checkBootShare(std::nullopt, machine).Share);
  // An empty path means nothing was chosen, so there is nothing to tell the user.
  EXPECT_FALSE(checkBootShare(protocol::VMShare{"", true}, machine).Note);

  std::filesystem::create_directory_symlink(path("p"), path("moving"));
  const protocol::VMShare link{path("moving"), true};
  bootShare b = checkBootShare(link, machine);
  ASSERT_TRUE(b.Share);
  // The setting keeps the link's path while Real holds its target, so a link is followed afresh at
  // each boot.
  EXPECT_EQ(*b.Share, link);
  EXPECT_EQ(b.Real, path("p"));
  EXPECT_FALSE(b.Note);

  // The link now points into a system folder: refused this time, with a note.
  std::filesystem::remove(path("moving"));
  std::filesystem::create_directory_symlink("/etc", path("moving"));
  b = checkBootShare(link, machine);
  EXPECT_FALSE(b.Share);
  EXPECT_EQ(b.Real, "");
  ASSERT_TRUE(b.Note);
  // The note names the folder the user chose, not the "/etc" it now leads to.
  EXPECT_EQ(*b.Note, (Problem{"共享文件夹 %s 这次开机没有挂上:它现在不能共享了,请重新选一个", {path("moving")}}));

  // With the folder deleted the check reports it as gone, which gives a different note from a
  // refusal.
  std::filesystem::remove_all(path("p"));
  b = checkBootShare(protocol::VMShare{path("p"), false}, machine);
  EXPECT_FALSE(b.Share);
  ASSERT_TRUE(b.Note);
  EXPECT_EQ(*b.Note, (Problem{"共享文件夹 %s 不在了,这次开机没有挂上", {path("p")}}));
}

TEST_F(ShareDir, DataEnvTellsTheGuestWhatToMount) {
  const std::string head =
      "# Orvane shared folder settings (written by the host; edits here get overwritten)\n";
  const std::string tail = "ORVANE_DATA_TAG=orvane-data\nORVANE_DATA_MOUNT=/home/orvane/shared\n";
  struct Case {
    std::optional<protocol::VMShare> share;
    // The second row has read-only set but an empty path, and both flags are expected to be 0.
    std::string on, ro;
  } cases[] = {
      {std::nullopt, "0", "0"},
      {protocol::VMShare{"", true}, "0", "0"},
      {protocol::VMShare{"/home/u/p", false}, "1", "0"},
      {protocol::VMShare{"/home/u/p", true}, "1", "1"},
  };
  // Every row writes the same file, so the later ones also show that old contents are replaced
  // completely.
  for (const Case& c : cases) {
    ASSERT_TRUE(writeDataEnv(machine + "/share", c.share));
    EXPECT_EQ(slurp(machine + "/share/data.env"), head + "ORVANE_DATA=" + c.on + "\nORVANE_DATA_RO=" + c.ro + "\n" + tail);
    EXPECT_EQ(modeOf(machine + "/share/data.env"), 0644u);
  }
}

}  // namespace
}  // namespace zvt::vm
