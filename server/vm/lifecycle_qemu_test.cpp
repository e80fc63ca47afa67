// The test guest imported as a raw disk and run by the real helper on QEMU: the copied disk
// boots and finds the seed the creation wrote.
#include <signal.h>

#include <filesystem>
#include <thread>

#include "base/process.hpp"
#include "base/strings.hpp"
#include "server/vm/manager.hpp"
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

}  // namespace
}  // namespace zvt::vm
