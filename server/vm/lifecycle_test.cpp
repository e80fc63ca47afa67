// Creating, resizing, deleting and resetting the machine, and its shared folder, through the
// manager: real images made with qemu-img, the base image from a mirror on 127.0.0.1.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/process.hpp"
#include "server/vm/manager.hpp"
#include "server/vm/vm_fixture.hpp"
#include "testing/httpfake/http_fake.hpp"

namespace zvt::vm {
namespace {

using namespace testutil;
using namespace std::chrono_literals;
using protocol::VMSpec;
using testing::HttpFake;
using testing::HttpRequest;
using testing::HttpResponse;

// Drives a real manager in a temporary directory through creating, importing, downloading,
// sharing, resizing, resetting and deleting a machine, and checks both the answers it gives and
// the files it leaves. The fixture puts stub programs in place, and a test opens the manager,
// starts a task and settles before it reads the outcome. Manager callbacks gather the steps and
// phases under a mutex, because they can arrive from task threads. A local HTTP mirror serves the
// base image and can be made to stall, which holds a creation or reset in its download until the
// test cancels it. The images come from qemu-img and qemu-io, so both must be installed.
void run(std::vector<std::string> argv) {
  base::ProcessSpec invocation;
  invocation.argv = argv;
  invocation.out = base::Stdio::Pipe;
  invocation.err = base::Stdio::Pipe;
  auto r = base::run_process(base::Context::Background(), invocation);
  // ASSERT leaves only this function, so the calling test runs on after a failed command. The
  // result is checked before its status because r-> needs a value.
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->status.ok()) << argv[0] << ": " << r->err;
}

// Modification time as one number: 1700000000 s and 5 ns give 1700000000000000005. This is the
// unit in which Origin is expected to hold it.
int64_t nanosOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
}

// The first n bytes: a started machine's disk is grown to its full size.
std::string headOf(const std::string& p, size_t n) {
  std::ifstream in(p, std::ios::binary);
  std::string s(n, '\0');
  in.read(s.data(), static_cast<std::streamsize>(n));
  // A file shorter than n gives a shorter string, so padding zeros cannot pass for content in a
  // comparison.
  s.resize(static_cast<size_t>(in.gcount()));
  return s;
}

// Two cores, 2048 MB and 10 GB. The disk is the smallest that limitsFrom allows, so one GB less
// would be refused.
const VMSpec kSpec{2, 2048, 10};

// Each test gets its own directory, home folder and stub programs. The tuning and the environment
// belong to the whole process, so SetUp saves what it replaces and TearDown undoes it.
class Lifecycle : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    saved = managerTuning();
    savedHome = getenv("HOME") ? getenv("HOME") : "";
    // Paths such as "~/g.img" then resolve inside the temporary directory.
    setenv("HOME", dir.c_str(), 1);
    // A helper that cannot run: every start after a creation or reset ends "stopped".
    spit(path("bin/helper"), "#!/bin/sh\n");
    spit(path("bin/zvt-guest"), "guest");
    // Empty files are enough here: Manager::New only asks that QEMU and the firmware be regular
    // files.
    spit(path("bin/qemu"), "");
    spit(path("bin/ovmf"), "");
    managerTuning().qemu = path("bin/qemu");
    managerTuning().firmware = path("bin/ovmf");
    // A fixed host keeps the limits the same wherever the tests run: up to 12 cores and 12288 MB,
    // three quarters of 16384.
    managerTuning().host = [] { return HostSize{12, 16384}; };
    // With no interval, setProgress drops no announcement for coming too soon.
    managerTuning().progressEvery = 0ms;
  }
  void TearDown() override {
    // m is null when a test ends before open(). Tasks may still read the tuning, so they must have
    // finished before it is put back.
    if (m) {
      m->Close();
      m->Wait();
    }
    managerTuning() = saved;
    setenv("HOME", savedHome.c_str(), 1);
    unsetenv("ORVANE_VM_IMAGE_BASE");
    unsetenv("ORVANE_VM_IMAGE_SHA256");
    unsetenv("ORVANE_VM_IMAGE_SIZE");
    TempDirTest::TearDown();
  }
  // Called by each test rather than by SetUp, so that a Mirror can set its environment variables
  // before the manager is made.
  void open() {
    Config c;
    c.Dir = path("vm");
    c.Helper = path("bin/helper");
    c.GuestZvt = path("bin/zvt-guest");
    m = Manager::New(c);
    ASSERT_TRUE(m->Supported());
    unsubscribe = m->Subscribe([this] {
      // The snapshot is taken before mu is locked, so mu is never held while waiting for the
      // manager's own lock.
      auto s = m->Snapshot(false).first;
      std::lock_guard l(mu);
      // Progress announcements repeat the current step, so neighbouring repeats are folded: copy,
      // copy, prepare is kept as copy, prepare. The empty() test must come first, since back()
      // needs an element.
      if (s.phase == "creating" && (steps.empty() || steps.back() != s.step)) steps.push_back(s.step);
      if (phases.empty() || phases.back() != s.phase) phases.push_back(s.phase);
    });
  }
  // Waits until the phase is one of `want` and no task runs.
  std::string settle() {
    m->Wait();
    return m->Snapshot(false).first.phase;
  }
  // Polls about every 10 ms for roughly ten seconds. It serves conditions that hold while a task
  // is still running, where settle() would block until the task ended.
  bool waitFor(const std::function<bool()>& f) {
    for (int i = 0; i < 1000; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The size must be at least 1 MiB, because replace() throws when its position lies beyond the
  // end. The default is 2 MiB.
  std::string raw(const std::string& name, int64_t size = 2 << 20) {
    std::string d(size, '\0');
    d[510] = '\x55', d[511] = '\xaa';
    d.replace(1 << 20, 5, "guest");
    spit(path(name), d);
    return path(name);
  }
  // The size must reach past 3 MiB + 64 KiB, where the second write ends; callers pass 4M or 8M.
  // What is not written stays unallocated, which lets a test check that the converted disk is
  // sparse.
  std::string qcow2(const std::string& name, const std::string& size, bool compress = false) {
    run({"qemu-img", "create", "-q", "-f", "qcow2", path("plain.qcow2"), size});
    run({"qemu-io", "-f", "qcow2", "-c", "write -P 0x61 0 1M", "-c", "write -P 0x62 3M 64k", path("plain.qcow2")});
    // Compressing writes a second file and leaves plain.qcow2 behind for the next call to
    // overwrite. Otherwise the plain file is simply renamed.
    if (compress) {
      run({"qemu-img", "convert", "-q", "-c", "-O", "qcow2", path("plain.qcow2"), path(name)});
    } else {
      std::filesystem::rename(path("plain.qcow2"), path(name));
    }
    return path(name);
  }
  std::vector<std::string> stepsSeen() {
    std::lock_guard l(mu);
    return steps;
  }
  // Reads vm.json from disk rather than asking the manager, so the tests see what was really
  // saved. A function that returns a value cannot use ASSERT, so a failed load is reported and an
  // empty Meta is returned.
  Meta record() {
    auto r = loadMeta(path("vm/vm.json"));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Meta{};
  }

  ManagerTuning saved;
  std::string savedHome;
  std::shared_ptr<Manager> m;
  std::function<void()> unsubscribe;
  // Guards steps and phases, which the subscription callback fills while the test may be reading
  // or clearing them.
  std::mutex mu;
  std::vector<std::string> steps, phases;
};

TEST_F(Lifecycle, CreateFromARawImportRecordsItsOrigin) {
  open();
  const std::string img = raw("g.img");
  // Success only means the task was accepted; the outcome is known after settle().
  ASSERT_TRUE(m->CreateFrom(kSpec, "~/g.img"));
  EXPECT_EQ(settle(), "stopped");
  // A raw image is copied as it is, so no convert step appears, unlike with a qcow2 import.
  EXPECT_EQ(stepsSeen(), (std::vector<std::string>{"copy", "prepare"}));
  EXPECT_EQ(headOf(path("vm/disk.raw"), 2 << 20), slurp(img));
  EXPECT_FALSE(exists(path("vm/disk.raw.tmp")));
  EXPECT_TRUE(exists(path("vm/seed.iso")));
  const Meta r = record();
  EXPECT_TRUE(r.imported);
  EXPECT_EQ(r.image, "g.img");
  EXPECT_EQ(r.release, "");
  EXPECT_EQ(r.spec, kSpec);
  ASSERT_TRUE(r.origin);
  // The home shorthand has been replaced by the full path. Path, size and modification time are
  // what a later reset has to recognise the image by.
  EXPECT_EQ(*r.origin, (Origin{img, 2 << 20, nanosOf(img)}));
  EXPECT_FALSE(r.instanceId.empty());
  // The start followed at once (and failed here, the helper being no program).
  std::lock_guard l(mu);
  EXPECT_NE(std::find(phases.begin(), phases.end(), "starting"), phases.end());
}

TEST_F(Lifecycle, CreateRefusals) {
  open();
  std::filesystem::create_directories(path("vm/cache"));
  raw("vm/disk.raw");
  // 31.5 GiB of disk in a file padded to the smallest importable size.
  run({"qemu-img", "create", "-q", "-f", "qcow2", path("big.qcow2"), "32256M"});
  ASSERT_EQ(::truncate(path("big.qcow2").c_str(), 1 << 20), 0);
  // Each row breaks one rule. The second spells the same file with "/./" and must still be
  // recognised. In the third, 31.5 GiB rounds up to 32, which exceeds the chosen 30, hence the
  // arguments 32, 30, 32.
  struct Case {
    std::string image;
    VMSpec spec;
    Problem want;
  } cases[] = {
      {path("vm/disk.raw"), kSpec, {"这个文件在虚拟机自己的目录里,先把它挪到别处再导入", {}}},
      {path("vm/./disk.raw"), kSpec, {"这个文件在虚拟机自己的目录里,先把它挪到别处再导入", {}}},
      {path("big.qcow2"), {2, 2048, 30},
       {"这份镜像装成磁盘有 %d GB,比选的磁盘(%d GB)大。把磁盘调到 %d GB 或者更大再创建", {32, 30, 32}}},
      {"g.img", kSpec, {"镜像文件要写完整的路径", {}}},
      {path("missing.img"), kSpec, {"找不到这个镜像文件", {}}},
      {path("vm"), kSpec, {"这是一个文件夹,不是镜像文件", {}}},
      {"", {0, 2048, 10}, {"处理器要在 %d 到 %d 核之间", {1, 12}}},
  };
  for (const Case& c : cases) {
    auto r = m->CreateFrom(c.spec, c.image);
    ASSERT_FALSE(r) << c.image;
    ASSERT_TRUE(r.problem()) << r.text();
    EXPECT_EQ(*r.problem(), c.want) << c.image;
    // A refusal must leave no trace; a machine left by one row would change the answer to the
    // next.
    EXPECT_EQ(m->Snapshot(false).first.phase, "none");
  }
  // A file in the cache may be imported; after that a machine exists.
  std::filesystem::rename(path("vm/disk.raw"), path("vm/cache/mine.img"));
  ASSERT_TRUE(m->CreateFrom(kSpec, path("vm/cache/mine.img")));
  EXPECT_EQ(settle(), "stopped");
  auto again = m->CreateFrom(kSpec, "");
  ASSERT_TRUE(again.problem());
  EXPECT_EQ(again.problem()->Key, "虚拟机已经有了");
}

// Serves one image for every request and points the manager at itself through the environment. The
// checksum and size are computed from the same bytes, so they match whatever image a test built.
// The fixture's TearDown removes the variables.
class Mirror {
 public:
  explicit Mirror(std::string body) : body_(std::move(body)) {
    fake_ = std::make_unique<HttpFake>([this](const HttpRequest&) {
      // The stalled answer has an empty body but passes the full body size, so a download begins
      // and cannot complete.
      if (stall_) return HttpResponse{200, "", "application/octet-stream", {}, body_.size(), 30000};
      return HttpResponse{200, body_, "application/octet-stream"};
    });
    setenv("ORVANE_VM_IMAGE_BASE", (fake_->url() + "/").c_str(), 1);
    setenv("ORVANE_VM_IMAGE_SHA256", sha256Hex(body_).c_str(), 1);
    setenv("ORVANE_VM_IMAGE_SIZE", std::to_string(body_.size()).c_str(), 1);
  }
  void stall(bool s) { stall_ = s; }
  size_t requests() { return fake_->requests().size(); }

 private:
  std::string body_;
  // Atomic because the test switches it while the server's handler may be reading it.
  std::atomic<bool> stall_{false};
  // Declared last and so destroyed first: its handler uses body_ and stall_ through this.
  std::unique_ptr<HttpFake> fake_;
};

TEST_F(Lifecycle, TheBaseImageIsDownloadedConvertedAndKeptAcrossADelete) {
  const std::string img = qcow2("base.qcow2", "8M", true);
  Mirror mirror(slurp(img));
  // The reference is converted from the same image by qemu-img itself, so the comparison does not
  // depend on the manager's own converter.
  run({"qemu-img", "convert", "-q", "-O", "raw", img, path("want.raw")});
  open();
  // A blank image name means the base image, just as an empty one does.
  ASSERT_TRUE(m->CreateFrom(kSpec, " "));
  EXPECT_EQ(settle(), "stopped");
  EXPECT_EQ(stepsSeen(), (std::vector<std::string>{"download", "convert", "prepare"}));
  // The start grew the disk to the asked size; the image's part is qemu-img's raw, sparse.
  EXPECT_TRUE(headOf(path("vm/disk.raw"), 8 << 20) == slurp(path("want.raw")));
  struct stat st {};
  ::stat(path("vm/disk.raw").c_str(), &st);
  // st_blocks counts units of 512 bytes. The image holds a little over 1 MiB of data, so staying
  // below 4 MiB shows that the holes were not written out.
  EXPECT_LT(st.st_blocks * 512, 4 << 20);
  EXPECT_FALSE(record().imported);

  // A share folder that is a link to a folder elsewhere goes as a link only.
  spit(path("elsewhere/keep"), "mine");
  // The real folder has to go first, since a link cannot be created under a name that is taken.
  std::filesystem::remove_all(path("vm/share"));
  std::filesystem::create_directory_symlink(path("elsewhere"), path("vm/share"));
  // False keeps the image cache, and the true passed at the end of the test removes it too.
  ASSERT_TRUE(m->Delete(false));
  EXPECT_EQ(m->Snapshot(false).first.phase, "none");
  for (const char* f : {"vm.json", "disk.raw", "seed.iso", "seed", "share"}) EXPECT_FALSE(exists(path("vm/") + f)) << f;
  EXPECT_EQ(slurp(path("elsewhere/keep")), "mine");
  EXPECT_TRUE(exists(m->cachePath()));

  // The next creation finds the image in the cache.
  {
    std::lock_guard l(mu);
    steps.clear();
  }
  ASSERT_TRUE(m->CreateFrom(kSpec, ""));
  EXPECT_EQ(settle(), "stopped");
  // The download step is announced even when the cache serves the image; the request count staying
  // at 1 is what proves that nothing was fetched again.
  EXPECT_EQ(stepsSeen(), (std::vector<std::string>{"download", "convert", "prepare"}));
  EXPECT_EQ(mirror.requests(), 1u);
  ASSERT_TRUE(m->Delete(true));
  EXPECT_FALSE(exists(path("vm/cache")));
}

TEST_F(Lifecycle, CancelOnAStalledMirror) {
  const std::string img = qcow2("base.qcow2", "4M", true);
  Mirror mirror(slurp(img));
  mirror.stall(true);
  open();
  ASSERT_TRUE(m->CreateFrom(kSpec, ""));
  // Once a request has arrived the task is known to be inside its download, so the refusal and the
  // cancel below really meet a running creation.
  ASSERT_TRUE(waitFor([&] { return mirror.requests() > 0; }));
  auto del = m->Delete(false);
  ASSERT_TRUE(del.problem());
  EXPECT_EQ(del.problem()->Key, "虚拟机还在创建,先取消再删");
  ASSERT_TRUE(m->CancelCreate());
  EXPECT_EQ(settle(), "none");
  auto [s, p] = m->Snapshot(false);
  // Cancelling is no failure, so no problem is left to show.
  EXPECT_FALSE(p);
  EXPECT_FALSE(exists(path("vm/disk.raw.tmp")));
  EXPECT_FALSE(exists(path("vm/vm.json")));
  auto none = m->CancelCreate();
  ASSERT_TRUE(none.problem());
  EXPECT_EQ(none.problem()->Key, "现在没有在创建虚拟机");
}

TEST_F(Lifecycle, UpdateDeleteAndShare) {
  open();
  raw("g.img");
  auto made = m->CreateFrom({2, 2048, 12}, path("g.img"));
  ASSERT_TRUE(made) << made.text();
  ASSERT_EQ(settle(), "stopped");

  // 10 GB is within the general range, so it is the machine's present 12 GB that causes the
  // refusal.
  auto smaller = m->Update({2, 2048, 10});
  ASSERT_TRUE(smaller.problem());
  EXPECT_EQ(*smaller.problem(), (Problem{"磁盘只能改大,不能改小(现在是 %d GB)", {12}}));
  ASSERT_TRUE(m->Update({3, 4096, 12}));
  EXPECT_EQ(record().spec, (VMSpec{3, 4096, 12}));

  std::filesystem::create_directories(path("p"));
  // The folder is recorded in full, without the home shorthand or the closing slash.
  ASSERT_TRUE(m->SetShare(protocol::VMShare{"~/p/", true}));
  EXPECT_EQ(record().share, (protocol::VMShare{path("p"), true}));
  auto sys = m->SetShare(protocol::VMShare{"/etc", false});
  ASSERT_TRUE(sys.problem());
  EXPECT_EQ(sys.problem()->Key, "%s 是系统文件夹,不能共享进虚拟机");
  EXPECT_EQ(record().share, (protocol::VMShare{path("p"), true}));
  // Each start writes data.env from the folder as it is then.
  ASSERT_TRUE(m->Start());
  ASSERT_EQ(settle(), "stopped");
  EXPECT_NE(slurp(path("vm/share/data.env")).find("ORVANE_DATA=1\nORVANE_DATA_RO=1\n"), std::string::npos);
  EXPECT_EQ(record().shareApplied, std::nullopt);  // the helper never ran
  // The record still names the folder, but the next start finds it missing and writes
  // ORVANE_DATA=0.
  std::filesystem::remove_all(path("p"));
  ASSERT_TRUE(m->Start());
  ASSERT_EQ(settle(), "stopped");
  EXPECT_NE(slurp(path("vm/share/data.env")).find("ORVANE_DATA=0\n"), std::string::npos);
  // A path of blanks counts as no folder and clears the share.
  ASSERT_TRUE(m->SetShare(protocol::VMShare{"  ", true}));
  EXPECT_FALSE(record().share);

  // A helper holding the lock keeps the machine.
  const int fd = ::open(path("vm/lock").c_str(), O_RDWR | O_CREAT, 0600);
  // flock locks belong to the open file, not to the process, so this descriptor blocks the manager
  // even though both live in one process. Closing it releases the lock, and the next Delete
  // succeeds.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto held = m->Delete(false);
  ::close(fd);
  ASSERT_TRUE(held.problem());
  EXPECT_EQ(held.problem()->Key, "先把虚拟机关掉,再删除");
  ASSERT_TRUE(m->Delete(false));
  auto gone = m->SetShare(std::nullopt);
  ASSERT_TRUE(gone.problem());
  EXPECT_EQ(gone.problem()->Key, "还没有创建虚拟机");

  // "none" still clears what was left.
  spit(path("vm/disk.raw.tmp"), "x");
  spit(path("vm/reset.tmp/seed.iso"), "x");
  ASSERT_TRUE(m->Delete(false));
  EXPECT_FALSE(exists(path("vm/disk.raw.tmp")));
  EXPECT_FALSE(exists(path("vm/reset.tmp")));
}

TEST_F(Lifecycle, ResetRebuildsAnImportedMachine) {
  open();
  const std::string img = qcow2("g.qcow2", "4M");
  run({"qemu-img", "convert", "-q", "-O", "raw", img, path("want.raw")});
  ASSERT_TRUE(m->CreateFrom(kSpec, img));
  ASSERT_EQ(settle(), "stopped");
  const Meta before = record();
  // With the old content destroyed, a matching disk afterwards can only come from a rebuild.
  spit(path("vm/disk.raw"), "scribbled");
  spit(path("vm/efi.vars"), "vars");
  {
    std::lock_guard l(mu);
    steps.clear();
  }
  ASSERT_TRUE(m->Reset());
  EXPECT_EQ(settle(), "stopped");
  // The image is read again from where it was imported, so there is no download; being qcow2, it
  // is converted.
  EXPECT_EQ(stepsSeen(), (std::vector<std::string>{"convert", "prepare"}));
  EXPECT_TRUE(headOf(path("vm/disk.raw"), 4 << 20) == slurp(path("want.raw")));
  EXPECT_FALSE(exists(path("vm/efi.vars")));
  EXPECT_FALSE(exists(path("vm/reset.tmp")));
  const Meta after = record();
  // A reset makes a new instance id, and the seed has to carry the same one as the record.
  EXPECT_NE(after.instanceId, before.instanceId);
  EXPECT_NE(slurp(path("vm/seed/meta-data")).find(after.instanceId), std::string::npos);
  EXPECT_EQ(after.origin, before.origin);

  // The image touched: refused before anything happens.
  const std::string disk = headOf(path("vm/disk.raw"), 8 << 20);
  // UTIME_OMIT leaves the access time alone. Only the modification time changes, not a byte of the
  // image, and that alone must be enough for a refusal.
  struct timespec ts[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, img.c_str(), ts, 0), 0);
  auto touched = m->Reset();
  ASSERT_TRUE(touched.problem());
  EXPECT_EQ(*touched.problem(),
            (Problem{"原来导入的镜像文件(%s)变了,和创建时的不是同一份,没法重置。只能删掉这台虚拟机、重新创建", {img}}));
  EXPECT_EQ(m->Snapshot(false).first.phase, "stopped");
  EXPECT_TRUE(headOf(path("vm/disk.raw"), 8 << 20) == disk);
}

TEST_F(Lifecycle, ACancelledResetKeepsTheOldDisk) {
  const std::string img = qcow2("base.qcow2", "4M", true);
  Mirror mirror(slurp(img));
  open();
  ASSERT_TRUE(m->CreateFrom(kSpec, ""));
  ASSERT_EQ(settle(), "stopped");
  // The cached image is gone and the mirror stalls: the reset waits in its download.
  std::filesystem::remove(m->cachePath());
  mirror.stall(true);
  const std::string disk = headOf(path("vm/disk.raw"), 8 << 20), seed = slurp(path("vm/seed.iso"));
  // The creation has already made a request, so the wait is for the count to rise above this value
  // rather than above zero.
  const size_t before = mirror.requests();
  ASSERT_TRUE(m->Reset());
  ASSERT_TRUE(waitFor([&] { return mirror.requests() > before; }));
  EXPECT_EQ(m->Snapshot(false).first.step, "download");
  EXPECT_TRUE(m->Snapshot(false).first.reset);
  auto del = m->Delete(false);
  ASSERT_TRUE(del.problem());
  EXPECT_EQ(del.problem()->Key, "虚拟机正在重置,先取消再删");
  ASSERT_TRUE(m->CancelCreate());
  // Cancelling a reset returns to the existing machine, whereas a cancelled creation ends in
  // "none".
  EXPECT_EQ(settle(), "stopped");
  auto [s, p] = m->Snapshot(false);
  EXPECT_FALSE(s.reset);
  EXPECT_FALSE(p);
  EXPECT_TRUE(headOf(path("vm/disk.raw"), 8 << 20) == disk);
  EXPECT_EQ(slurp(path("vm/seed.iso")), seed);
  EXPECT_FALSE(exists(path("vm/disk.raw.tmp")));
  EXPECT_FALSE(exists(path("vm/reset.tmp")));
}

}  // namespace
}  // namespace zvt::vm
