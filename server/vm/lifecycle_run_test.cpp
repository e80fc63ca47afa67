// Creation, resize, removal, reset and the shared folder of a machine that runs, against the
// helper's pretend machine.
#include <signal.h>

#include <boost/json.hpp>

#include "server/vm/manager.hpp"
#include "server/vm/vm_fixture.hpp"
#include "testing/httpfake/http_fake.hpp"

namespace zvt::vm {
namespace {

using namespace testutil;
using namespace std::chrono_literals;
using testing::HttpFake;
using testing::HttpRequest;
using testing::HttpResponse;
namespace json = boost::json;

// Takes a Manager through creation, resize, restart, reset and folder sharing, and checks its
// snapshots, vm.json and the files written for the helper. SetUp shortens the manager's waits,
// answers the guest's ping from a fake HTTP server and writes a small raw image for createRunning
// to import. A subscriber records each change of phase under mu, so a test can compare the whole
// sequence and not just its end. The manager works in the background, so results are polled for
// with eventually, which tries once more after its deadline.
template <class F>
bool eventually(F f, std::chrono::milliseconds within = 20s) {
  auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// managerTuning() and HOME belong to the whole process, so SetUp saves both and TearDown puts them
// back for the tests that follow.
class Running : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    saved = managerTuning();
    auto& t = managerTuning();
    t.watchChanging = 50ms;
    t.watchRunning = 100ms;
    t.pingEvery = 100ms;
    t.pingTimeout = 1s;
    t.runningWithin = 10s;
    t.killAfter = 5s;
    t.progressEvery = 0ms;
    // A fixed host size keeps the limits the same on whatever computer runs the tests.
    t.host = [] { return HostSize{12, 16384}; };
    savedHome = getenv("HOME") ? getenv("HOME") : "";
    // With HOME here, "~/work" in the sharing test means the work folder of the temporary
    // directory.
    setenv("HOME", dir.c_str(), 1);
    spit(path("bin/zvt-guest"), "the guest server");
    guest = std::make_unique<HttpFake>([](const HttpRequest& r) {
      if (r.target != "/zvt-ping") return HttpResponse{503, "not yet"};
      return HttpResponse{200, R"({"quorrel":true,"id":"g"})", "application/json"};
    });
    std::filesystem::create_directories(path("vm"));
    spit(path("vm/fake-guest.json"), json::serialize(json::object{{"services", json::object{{"7280", guest->port()}}}}));
    // 2 MiB of zeros with the boot signature in bytes 510 and 511, as on a raw disk, and some text
    // at 1 MiB. Rounded up it needs 1 GB, so the default 10 GB disk is large enough.
    std::string d(2 << 20, '\0');
    d[510] = '\x55', d[511] = '\xaa';
    d.replace(1 << 20, 5, "guest");
    spit(path("g.img"), d);
    Config c;
    c.Dir = path("vm");
    c.Helper = ORVANE_VM_FAKE;
    c.GuestZvt = path("bin/zvt-guest");
    m = Manager::New(c);
    leave = m->Subscribe([this] {
      auto s = m->Snapshot(false).first;
      std::lock_guard l(mu);
      // Notifications within one phase, such as progress, add no entry.
      if (phases.empty() || phases.back() != s.phase) phases.push_back(s.phase);
    });
  }
  void TearDown() override {
    // Unsubscribing comes first, because the callback uses members of this fixture.
    leave();
    m->Close();
    m->Wait();
    // A helper can outlive the manager. The pid is matched against run.json before the kill, as a
    // stale number may belong to another process.
    if (auto s = readStatus(path("vm/status.json")); s && isHelperProcess(pid_t(s->pid), path("vm/run.json")))
      ::kill(pid_t(s->pid), SIGKILL);
    managerTuning() = saved;
    setenv("HOME", savedHome.c_str(), 1);
    TempDirTest::TearDown();
  }
  // Running, and the subscriber, which hears of it a moment later, has seen it too.
  bool running() {
    auto s = m->Snapshot(false).first;
    if (s.phase != "running" || !s.ready) return false;
    std::lock_guard l(mu);
    return !phases.empty() && phases.back() == "running";
  }
  Meta stored() {
    auto r = loadMeta(path("vm/vm.json"));
    EXPECT_TRUE(r);
    return r ? *r : Meta{};
  }
  void createRunning(const protocol::VMSpec& spec = {1, 1024, 10}) {
    ASSERT_TRUE(m->CreateFrom(spec, path("g.img")));
    ASSERT_TRUE(eventually([&] { return running(); })) << slurp(path("vm/helper.log"));
  }
  std::vector<std::string> phasesSeen() {
    std::lock_guard l(mu);
    return phases;
  }

  ManagerTuning saved;
  std::string savedHome;
  std::unique_ptr<HttpFake> guest;
  std::shared_ptr<Manager> m;
  std::function<void()> leave;
  std::mutex mu;
  std::vector<std::string> phases;
};

TEST_F(Running, ACreatedMachineStartsAndKeepsItsSizeUntilTheNextStart) {
  createRunning();
  EXPECT_EQ(phasesSeen(), (std::vector<std::string>{"creating", "stopped", "starting", "running"}));
  ASSERT_TRUE(m->Update({1, 2048, 12}));
  auto [s, p] = m->Snapshot(false);
  EXPECT_EQ(s.spec, (protocol::VMSpec{1, 2048, 12}));
  EXPECT_EQ(s.applied, (protocol::VMSpec{1, 1024, 10}));
  // The disk is compared with the 12 GB last asked for, not with the 10 GB the machine is running
  // with, so 10 is refused.
  EXPECT_EQ(m->Update({1, 2048, 10}).problem()->Key, "磁盘只能改大,不能改小(现在是 %d GB)");
  EXPECT_EQ(m->Delete(false).problem()->Key, "先把虚拟机关掉,再删除");
  ASSERT_TRUE(m->Restart());
  ASSERT_TRUE(eventually([&] { return running() && m->Snapshot(false).first.applied->memoryMb == 2048; }));
  EXPECT_EQ(std::filesystem::file_size(path("vm/disk.raw")), uint64_t(12) << 30);
}

TEST_F(Running, AResetStopsRebuildsAndStartsAgain) {
  createRunning();
  const Meta before = stored();
  {
    std::lock_guard l(mu);
    // Forgets the phases of the creation, so that only those of the reset are compared.
    phases.clear();
  }
  ASSERT_TRUE(m->Reset());
  // "running" alone could still describe the machine before the reset, so the reset flag must be
  // gone too.
  ASSERT_TRUE(eventually([&] { return running() && !m->Snapshot(false).first.reset; }));
  const auto seen = phasesSeen();
  // The first "stopped" ends the old run, and the second is set by runReset after the swap, just
  // before it calls Start.
  const std::vector<std::string> want = {"stopping", "stopped", "creating", "stopped", "starting", "running"};
  EXPECT_EQ(seen, want);
  const Meta after = stored();
  EXPECT_NE(after.instanceId, before.instanceId);
  EXPECT_NE(slurp(path("vm/seed/meta-data")).find(after.instanceId), std::string::npos);
  EXPECT_EQ(after.origin, before.origin);
  EXPECT_TRUE(after.wantRunning);
  EXPECT_FALSE(m->Snapshot(false).second);
}

TEST_F(Running, TheSharedFolderGoesToTheHelperOrANoteSaysWhyNot) {
  createRunning();
  std::filesystem::create_directories(path("work/src"));
  ASSERT_TRUE(m->SetShare(protocol::VMShare{"~/work", true}));
  // The folder is handed over at boot, so a running machine needs a restart to get it.
  ASSERT_TRUE(m->Restart());
  ASSERT_TRUE(eventually([&] { return running() && m->Snapshot(false).first.shareApplied.has_value(); }));
  auto run = json::parse(slurp(path("vm/run.json"))).as_object();
  EXPECT_EQ(run.at("data").as_string(), path("work"));
  EXPECT_EQ(run.at("dataTag").as_string(), "orvane-data");
  EXPECT_TRUE(run.at("dataReadOnly").as_bool());
  EXPECT_NE(slurp(path("vm/share/data.env")).find("ORVANE_DATA=1\nORVANE_DATA_RO=1\n"), std::string::npos);
  EXPECT_EQ(stored().shareApplied, (protocol::VMShare{path("work"), true}));

  std::filesystem::remove_all(path("work"));
  ASSERT_TRUE(m->Restart());
  ASSERT_TRUE(eventually([&] { return running() && !m->Snapshot(false).first.shareApplied; }));
  auto [s, p] = m->Snapshot(false);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (Problem{"共享文件夹 %s 不在了,这次开机没有挂上", {path("work")}}));
  EXPECT_FALSE(json::parse(slurp(path("vm/run.json"))).as_object().contains("data"));
  // The missing folder empties only the applied share; the setting stays and is checked again at
  // the next boot.
  EXPECT_EQ(s.share, (protocol::VMShare{path("work"), true}));
}

}  // namespace
}  // namespace zvt::vm
