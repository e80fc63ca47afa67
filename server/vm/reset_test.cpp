#include "server/vm/reset.hpp"

#include <sys/stat.h>
#include <utime.h>

#include "base/threads_testutil.hpp"
#include "server/vm/fetch.hpp"
#include "server/vm/image.hpp"
#include "server/vm/share.hpp"
#include "server/vm/vm_fixture.hpp"

namespace zvt::vm {
namespace {

using namespace testutil;
namespace fs = std::filesystem;

const std::string kChanged = "原来导入的镜像文件(%s)变了,和创建时的不是同一份,没法重置。只能删掉这台虚拟机、重新创建";

importOrigin originOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return {p, st.st_size, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

class Reset : public TempDirTest {};

// The looks at a file or folder that run aside (it may hang): without a thread to be had each
// is answered as one that could not be read in time, and the next look reads it.
TEST_F(Reset, NoThreadToLookAsideIsAnAnswerNotACrash) {
  std::string raw(1 << 20, '\0');
  raw[510] = '\x55', raw[511] = '\xaa';
  spit(path("g.raw"), raw);
  fs::create_directory(path("share"));
  const std::string slow = "半天读不出来";
  struct Case {
    const char* name;
    std::function<std::optional<Problem>()> look;
  };
  const std::vector<Case> cases = {
      {"an image to import", [&] { return probeImportWithin(path("g.raw")).P; }},
      {"the origin of a reset", [&] { return probeOriginWithin(originOf(path("g.raw"))).P; }},
      {"a folder to share", [&] { return checkShareWithin(path("share"), path("machine")).P; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Problem> p;
    {
      base::testing::BusyWorkers busy;
      base::testing::NoNewThreads limit;
      ASSERT_TRUE(limit);
      p = c.look();
    }
    ASSERT_TRUE(p);
    EXPECT_NE(p->Key.find(slow), std::string::npos) << p->Key;
    std::optional<Problem> again = c.look();
    EXPECT_TRUE(!again || again->Key.find(slow) == std::string::npos) << again->Key;
  }
}

TEST_F(Reset, OriginMustBeTheSameFile) {
  std::string raw(1 << 20, '\0');
  raw[510] = '\x55', raw[511] = '\xaa';
  spit(path("g.raw"), raw);
  const importOrigin o = originOf(path("g.raw"));

  const probeResult same = probeOriginWithin(o);
  ASSERT_TRUE(same.Source) << same.P->Key;
  EXPECT_EQ(same.Source->Kind, importKind::raw);

  importOrigin bigger = o, touched = o, gone = o, folder = o;
  bigger.size += 512;
  touched.mtime -= 1000;  // same size, another modification time
  gone.path = path("missing");
  ::mkdir(path("dir").c_str(), 0700);
  folder = originOf(path("dir"));
  struct Case {
    std::optional<importOrigin> origin;
    std::string key;
  } cases[] = {
      {bigger, kChanged},
      {touched, kChanged},
      {folder, kChanged},
      {gone, "原来导入的镜像文件(%s)不在了,没法重置。只能删掉这台虚拟机、重新创建"},
      {std::nullopt, "这台虚拟机是用导入的镜像建的,当初没有记下那个文件在哪,没法重置。只能删掉重新创建"},
      {importOrigin{}, "这台虚拟机是用导入的镜像建的,当初没有记下那个文件在哪,没法重置。只能删掉重新创建"},
  };
  for (const Case& c : cases) {
    const probeResult r = probeOriginWithin(c.origin);
    ASSERT_TRUE(r.P) << (c.origin ? c.origin->path : "none");
    EXPECT_FALSE(r.Source);
    EXPECT_EQ(r.P->Key, c.key);
    if (c.origin && !c.origin->path.empty()) {
      EXPECT_EQ(r.P->Args, i18n::Args{c.origin->path});
    }
  }
}

TEST_F(Reset, SwapPutsSeedAndDiskInPlaceOrPutsTheSeedBack) {
  const std::string m = path("vm"), work = path("vm/reset.tmp");
  auto setUp = [&] {
    fs::remove_all(m);
    spit(m + "/disk.raw", "old disk");
    spit(m + "/seed.iso", "old seed");
    spit(m + "/seed/meta-data", "old");
    spit(m + "/efi.vars", "vars");
    spit(work + "/seed.iso", "new seed");
    spit(work + "/seed/meta-data", "new");
    spit(m + "/disk.raw.tmp", "new disk");
  };
  setUp();
  ASSERT_TRUE(swapInResetDisk(m, work, m + "/disk.raw.tmp"));
  EXPECT_EQ(slurp(m + "/disk.raw"), "new disk");
  EXPECT_EQ(slurp(m + "/seed.iso"), "new seed");
  EXPECT_EQ(slurp(m + "/seed/meta-data"), "new");
  EXPECT_FALSE(exists(m + "/efi.vars"));
  EXPECT_FALSE(exists(m + "/disk.raw.tmp"));

  // The disk cannot be moved: the old seed image comes back and the old disk stays.
  setUp();
  fs::remove(m + "/disk.raw.tmp");
  ASSERT_FALSE(swapInResetDisk(m, work, m + "/disk.raw.tmp"));
  EXPECT_EQ(slurp(m + "/disk.raw"), "old disk");
  EXPECT_EQ(slurp(m + "/seed.iso"), "old seed");
  EXPECT_EQ(slurp(m + "/seed/meta-data"), "old");
  EXPECT_TRUE(exists(m + "/efi.vars"));

  // No new seed image: nothing changes.
  setUp();
  fs::remove(work + "/seed.iso");
  ASSERT_FALSE(swapInResetDisk(m, work, m + "/disk.raw.tmp"));
  EXPECT_EQ(slurp(m + "/disk.raw"), "old disk");
  EXPECT_EQ(slurp(m + "/seed.iso"), "old seed");
}

TEST_F(Reset, CleanUpNeverFollowsALink) {
  spit(path("elsewhere/keep"), "mine");
  fs::create_directories(path("vm"));
  fs::create_directory_symlink(path("elsewhere"), path("vm/reset.tmp"));
  spit(path("vm/share/token"), "t");
  fs::create_directory_symlink(path("elsewhere"), path("vm/share/inner"));
  removeNoFollow(path("vm/reset.tmp"));
  removeNoFollow(path("vm/share"));
  EXPECT_FALSE(exists(path("vm/reset.tmp")));
  EXPECT_FALSE(exists(path("vm/share")));
  EXPECT_EQ(slurp(path("elsewhere/keep")), "mine");
}

TEST(ResetProblems, MapErrors) {
  const base::Error full = base::ErrnoError("write", ENOSPC);
  const std::string fullKey = "这台电脑的磁盘满了,虚拟机没有重置好。原来的系统盘没有动";
  EXPECT_EQ(resetDiskProblem(full).Key, fullKey);
  EXPECT_EQ(resetDiskProblem(base::Error("boom")), (Problem{"虚拟机没有重置好:%s。原来的系统盘没有动", {"boom"}}));
  EXPECT_EQ(resetFetchProblem(base::Error(errChecksumMismatch, "checksum mismatch").wrap("fetch")).Key,
            "下载的系统镜像校验不过,请再试一次");
  EXPECT_EQ(resetFetchProblem(full.wrap("fetch")).Key, fullKey);
  EXPECT_EQ(resetFetchProblem(base::Error(ErrHTTPRequest, "Get \"http://127.0.0.1:9/x.qcow2\": timeout")),
            (Problem{"系统镜像没有下载下来:%s", {"127.0.0.1: timeout"}}));
  EXPECT_EQ(resetImportProblem(full).Key, fullKey);
  EXPECT_EQ(resetImportProblem(base::Error(errBrokenQcow2, "broken qcow2 image")).Key, "这份镜像里的数据是坏的,导不进来");
}

}  // namespace
}  // namespace zvt::vm
