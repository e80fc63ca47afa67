// The test guest imported as a raw disk and run by the real helper on QEMU: the copied disk
// boots and finds the seed the creation wrote.
#include <grp.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "base/process.hpp"
#include "base/strings.hpp"
#include "server/vm/manager.hpp"
#include "server/vm/provision.hpp"
#include "server/vm/vm_fixture.hpp"

namespace zvt::vm {
namespace {

using namespace testutil;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

template <class F>
bool eventually(F f, std::chrono::milliseconds within) {
  auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return f();
}

std::string makeGuest(std::string& skip) {
  for (const char* tool : {"qemu-system-x86_64", "bwrap", "slirp4netns", "genisoimage"})
    if (!base::look_path(tool)) skip = std::string(tool) + " is not installed (scripts/setup.sh)";
  if (!fs::exists("/usr/share/OVMF/OVMF_CODE_4M.fd")) skip = "OVMF is not installed (scripts/setup.sh)";
  if (!skip.empty()) return "";
  base::ProcessSpec make;
  make.argv = {std::string(ZVT_SOURCE_DIR) + "/testing/vmguest/make.sh", std::string(ZVT_SOURCE_DIR) + "/build/vmguest"};
  make.in = base::Stdio::Null;
  make.out = base::Stdio::Pipe;
  make.err = base::Stdio::Pipe;
  auto [ctx, cancel] = base::Context::Background().with_timeout(600s);
  auto r = base::run_process(ctx, make);
  if (!r || !r->status.ok()) {
    skip = "the test guest could not be made: " + (r ? r->err : r.error().message());
    return "";
  }
  return std::string(base::trim_space(r->out));
}

class Guest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::string skip;
    image = makeGuest(skip);
    if (!skip.empty()) GTEST_SKIP() << skip;
    saved = managerTuning();
    managerTuning().runningWithin = 60s;
    // This guest runs no guest server, so nothing ever answers: the wait for one is kept short.
    managerTuning().answerWithin = 2s;
    managerTuning().host = [] { return HostSize{2, 4096}; };
    spit(path("bin/zvt-guest"), "not run by this guest");
    fs::copy_file(image, path("guest.img"));
    Config c;
    c.Dir = path("vm");
    c.Helper = ORVANE_VM;
    c.GuestZvt = path("bin/zvt-guest");
    m = Manager::New(c);
    ASSERT_TRUE(m->Supported());
    leave = m->Subscribe([this] {
      auto s = m->Snapshot(false).first;
      std::lock_guard l(mu);
      if (s.phase == "creating" && (steps.empty() || steps.back() != s.step)) steps.push_back(s.step);
      if (phases.empty() || phases.back() != s.phase) phases.push_back(s.phase);
    });
  }
  void TearDown() override {
    if (m) {
      // No helper outlives the test.
      if (auto st = readStatus(path("vm/status.json")); st && isHelperProcess(pid_t(st->pid), path("vm/run.json")))
        ::kill(pid_t(st->pid), SIGKILL);
      leave();
      m->Close();
      m->Wait();
      managerTuning() = saved;
    }
    TempDirTest::TearDown();
  }
  bool consoleHas(const std::string& text) { return slurp(path("vm/console.log")).find(text) != std::string::npos; }

  std::string image;
  ManagerTuning saved;
  std::shared_ptr<Manager> m;
  std::function<void()> leave;
  std::mutex mu;
  std::vector<std::string> steps, phases;
};

TEST_F(Guest, TheImportedGuestBootsFromItsCopiedDiskWithItsSeed) {
  ASSERT_TRUE(m->CreateFrom({1, 1024, 10}, path("guest.img")));
  // QEMU runs the machine; the guest prints the instance id of the seed it found.
  ASSERT_TRUE(eventually(
      [&] {
        auto st = readStatus(path("vm/status.json"));
        return st && st->state == "running";
      },
      120s))
      << slurp(path("vm/helper.log"));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(steps, (std::vector<std::string>{"copy", "prepare"}));
    ASSERT_GE(phases.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(phases.begin(), phases.begin() + 3),
              (std::vector<std::string>{"creating", "stopped", "starting"}));
  }
  // Once the wait for an answer is over the machine counts as running, not ready, and says why.
  ASSERT_TRUE(eventually([&] { return m->Snapshot(false).first.phase == "running"; }, 30s))
      << m->Snapshot(false).first.phase;
  {
    auto [st, problem] = m->Snapshot(false);
    EXPECT_FALSE(st.ready);
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->Key.find("导入的镜像"), std::string::npos) << problem->Key;
  }
  auto first = loadMeta(path("vm/vm.json"));
  ASSERT_TRUE(first && first->origin);
  EXPECT_EQ(first->origin->path, path("guest.img"));
  EXPECT_EQ(first->origin->size, static_cast<int64_t>(fs::file_size(image)));
  EXPECT_TRUE(first->imported);
  ASSERT_TRUE(eventually([&] { return consoleHas("instance-id: " + first->instanceId); }, 120s))
      << slurp(path("vm/console.log"));
}

class GuestShare : public TempDirTest {};

// The share reaches the guest with its owner on the host. With the helper run by a user whose
// uid is not the guest user's (1001 here, 1000 in the guest), the guest user still runs run.sh,
// but neither lists the share nor reads its key.
TEST_F(GuestShare, TheGuestUserRunsRunShWhenTheHostUserIsAnother) {
  std::string skip;
  const std::string image = makeGuest(skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  if (::geteuid() != 0) GTEST_SKIP() << "running the helper as another user needs root";
  if (!base::look_path("setpriv")) GTEST_SKIP() << "setpriv is not installed (scripts/setup.sh)";
  const uid_t host = 1001;
  const std::string d = path("vm");
  ASSERT_TRUE(writeShare(d + "/share", {}));
  fs::create_directories(d + "/seed");
  fs::copy_file(image, d + "/disk.img");
  spit(d + "/seed/meta-data", "instance-id: guest-share\n");
  spit(d + "/seed/script", "mount orvane opt\nrun user.sh\n");
  // Each check as the guest user; then the guest powers off.
  spit(d + "/seed/user.sh",
       "mkdir -p /etc && echo 'orvane:x:1000:1000::/:/bin/sh' >>/etc/passwd\n"
       "as() { su -s /bin/sh orvane -c \"$1\" >/dev/null 2>&1 && echo yes || echo no; }\n"
       "echo \"vmguest: owner $(stat -c %u /mnt/opt) run.sh $(as 'head -n 1 /mnt/opt/run.sh')"
       " token $(as 'cat /mnt/opt/token') list $(as 'ls /mnt/opt')\"\n"
       "sync; poweroff -f\n");
  base::ProcessSpec iso;
  iso.argv = {"genisoimage", "-quiet", "-o", d + "/seed.iso", "-V", "cidata", "-r", "-J", d + "/seed"};
  iso.in = base::Stdio::Null;
  auto made = base::run_process(base::Context::Background(), iso);
  ASSERT_TRUE(made && made->status.ok());
  std::string config = "{\"cpus\":1,\"memoryMB\":256,\"mac\":\"52:54:00:12:34:57\",\"forwards\":[]";
  const std::pair<const char*, const char*> files[] = {
      {"disk", "disk.img"},       {"seed", "seed.iso"},     {"efiVars", "efi.vars"}, {"machineId", "machine.id"},
      {"console", "console.log"}, {"status", "status.json"}, {"lock", "lock"},       {"share", "share"}};
  for (const auto& [key, name] : files) config += ",\"" + std::string(key) + "\":\"" + d + "/" + name + "\"";
  spit(d + "/run.json", config + ",\"shareTag\":\"orvane\"}");
  // Everything is that user's, as the server running as that user would have left it.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chown(d.c_str(), host, host), 0);
  for (const auto& e : fs::recursive_directory_iterator(d)) ASSERT_EQ(::lchown(e.path().c_str(), host, host), 0);
  base::ProcessSpec helper;
  helper.argv = {"setpriv", "--reuid=" + std::to_string(host), "--regid=" + std::to_string(host)};
  // The user may use KVM where this computer's kvm group may.
  if (const group* kvm = ::getgrnam("kvm")) helper.argv.push_back("--groups=" + std::to_string(kvm->gr_gid));
  else helper.argv.push_back("--clear-groups");
  helper.argv.insert(helper.argv.end(), {ORVANE_VM, "run", d + "/run.json"});
  helper.in = base::Stdio::Null;
  helper.out = base::Stdio::Pipe;
  helper.err = base::Stdio::Pipe;
  auto [ctx, cancel] = base::Context::Background().with_timeout(300s);
  auto ran = base::run_process(ctx, helper);
  cancel();
  ASSERT_TRUE(ran) << ran.error().message();
  const std::string console = slurp(d + "/console.log");
  EXPECT_NE(console.find("vmguest: owner 1001 run.sh yes token no list no"), std::string::npos)
      << console << ran->out << ran->err;
}

}  // namespace
}  // namespace zvt::vm
