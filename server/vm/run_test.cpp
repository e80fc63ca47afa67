// Start, watch, stop and adoption against the helper with its pretend machine, and against
// stand-ins that never report or fail on their own.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <boost/json.hpp>

#include "base/process.hpp"
#include "base/safe_path.hpp"
#include "server/egress/test_proxies.hpp"
#include "server/vm/manager.hpp"
#include "server/vm/provision.hpp"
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

const std::string kFake = ORVANE_VM_FAKE;

template <class F>
bool eventually(F f, std::chrono::milliseconds within = 20s) {
  auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// A hand-made machine in vm/, the fake helper, and a loopback stand-in for the guest server
// that the fake forwards guest port 7280 to.
class VMManagerRun : public TempDirTest {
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
    t.host = [] { return HostSize{12, 16384}; };
    spit(path("bin/zvt-guest"), "the guest server");
    guest = std::make_unique<HttpFake>([this](const HttpRequest& r) {
      if (!answering || r.target != "/zvt-ping") return HttpResponse{503, "not yet"};
      return HttpResponse{200, R"({"quorrel":true,"id":"g"})", "application/json"};
    });
    Meta m;
    m.image = "Test guest";
    m.arch = "amd64";
    m.spec = {1, 256, 1};
    m.mac = "52:54:00:12:34:56";
    meta = m;
    std::filesystem::create_directories(path("vm"));
    spit(path("vm/disk.raw"), std::string(4096, '\0'));
    fakeGuest("{}");
  }
  void TearDown() override {
    for (auto& m : managers) {
      m->Close();
      m->Wait();
    }
    // No helper outlives the test.
    if (auto s = readStatus(path("vm/status.json")); s && isHelperProcess(pid_t(s->pid), path("vm/run.json")))
      ::kill(pid_t(s->pid), SIGKILL);
    managerTuning() = saved;
    TempDirTest::TearDown();
  }
  void fakeGuest(const std::string& extra) {
    json::object o = json::parse(extra).as_object();
    o["services"] = json::object{{"7280", guest->port()}};
    spit(path("vm/fake-guest.json"), json::serialize(o));
  }
  void writeMeta() { ASSERT_TRUE(saveMeta(path("vm/vm.json"), meta)); }
  Config config(const std::string& helper = kFake) {
    Config c;
    c.Dir = path("vm");
    c.Helper = helper;
    c.GuestZvt = path("bin/zvt-guest");
    return c;
  }
  std::shared_ptr<Manager> open(const Config& c) {
    auto m = Manager::New(c);
    managers.push_back(m);
    return m;
  }
  std::shared_ptr<Manager> open() { return open(config()); }
  static bool phaseIs(Manager& m, const std::string& phase, bool ready = false) {
    auto s = m.Snapshot(false).first;
    return s.phase == phase && s.ready == ready;
  }
  static std::string problemOf(Manager& m) {
    auto p = m.Snapshot(false).second;
    return p ? p->Key : "";
  }
  static std::string argOf(Manager& m) {
    auto p = m.Snapshot(false).second;
    if (!p || p->Args.empty()) return "";
    auto* s = std::get_if<std::string>(&p->Args[0].value());
    return s ? *s : "";
  }
  Meta stored() {
    auto m = loadMeta(path("vm/vm.json"));
    EXPECT_TRUE(m);
    return m ? *m : Meta{};
  }
  int64_t helperPid() {
    auto s = readStatus(path("vm/status.json"));
    return s ? s->pid : 0;
  }
  std::string script(const std::string& name, const std::string& body) {
    spit(path("bin/" + name), "#!/bin/sh\n" + body);
    std::filesystem::permissions(path("bin/" + name), std::filesystem::perms::owner_all);
    return path("bin/" + name);
  }

  ManagerTuning saved;
  std::unique_ptr<HttpFake> guest;
  std::atomic<bool> answering{true};
  Meta meta;
  std::vector<std::shared_ptr<Manager>> managers;
};

TEST_F(VMManagerRun, AMachineThatWantsToRunIsStartedAloneAnswersAndStops) {
  meta.wantRunning = true;
  meta.spec.diskGb = 2;
  writeMeta();
  auto m = open();
  std::vector<std::string> phases;
  std::mutex mu;
  auto leave = m->Subscribe([&] {
    std::lock_guard l(mu);
    auto p = m->Snapshot(false).first.phase;
    if (phases.empty() || phases.back() != p) phases.push_back(p);
  });
  m->AutoStart();
  ASSERT_TRUE(eventually([&] { return phaseIs(*m, "running", true); })) << problemOf(*m) << slurp(path("vm/helper.log"));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(phases, (std::vector<std::string>{"starting", "running"}));
  }

  // What the helper was given.
  EXPECT_EQ(modeOf(path("vm/run.json")), 0600u);
  auto run = json::parse(slurp(path("vm/run.json"))).as_object();
  EXPECT_EQ(run.at("shareTag").as_string(), "orvane");
  EXPECT_EQ(run.at("timePort").as_int64(), 7281);
  EXPECT_EQ(run.at("awakePort").as_int64(), 7282);
  EXPECT_EQ(run.at("egressPort").as_int64(), 7284);
  EXPECT_EQ(run.at("egressPortFile").as_string(), path("vm/egress.port"));
  EXPECT_EQ(run.at("seed").as_string(), path("vm/seed.iso"));
  EXPECT_EQ(run.at("lock").as_string(), path("vm/lock"));
  EXPECT_FALSE(run.contains("data"));
  const auto& fw = run.at("forwards").as_array();
  ASSERT_EQ(fw.size(), 2u);
  const int64_t port = fw[0].at("hostPort").as_int64();
  EXPECT_GT(port, 0);
  EXPECT_EQ(fw[0].at("guestPort").as_int64(), 7280);
  EXPECT_EQ(fw[1].at("hostPort").as_int64(), 0);
  EXPECT_EQ(fw[1].at("guestPort").as_int64(), 7283);
  EXPECT_EQ(slurp(path("vm/share/region.env")).find("ORVANE_EGRESS=0\n") != std::string::npos, true);

  // The record: the port, the size it runs with, when, and the guest binary's digest.
  Meta r = stored();
  EXPECT_TRUE(r.wantRunning);
  EXPECT_EQ(r.port, port);
  EXPECT_EQ(r.applied, meta.spec);
  EXPECT_GT(r.startedAt, 0);
  EXPECT_EQ(r.guestSum, sha256Hex("the guest server"));
  EXPECT_EQ(slurp(path("vm/share/zvt")), "the guest server");
  // The disk grew to its size, sparsely.
  EXPECT_EQ(std::filesystem::file_size(path("vm/disk.raw")), uint64_t(2) << 30);

  auto [s, p] = m->Snapshot(true);
  EXPECT_EQ(s.addr, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(s.key, *readToken(path("vm/share")));
  EXPECT_EQ(s.applied, meta.spec);
  EXPECT_FALSE(p);
  EXPECT_EQ(m->Start().problem()->Key, "虚拟机已经开着了");

  // The guest going silent is noticed, and its return too.
  answering = false;
  ASSERT_TRUE(eventually([&] { return phaseIs(*m, "running", false); }));
  answering = true;
  ASSERT_TRUE(eventually([&] { return phaseIs(*m, "running", true); }));

  ASSERT_TRUE(m->Stop());
  ASSERT_TRUE(eventually([&] { return phaseIs(*m, "stopped"); })) << m->Snapshot(false).first.phase;
  EXPECT_EQ(problemOf(*m), "");
  EXPECT_FALSE(stored().wantRunning);
  EXPECT_EQ(readStatus(path("vm/status.json"))->why, "requested");
  EXPECT_EQ(m->Stop().problem()->Key, "虚拟机没有开着");
  leave();
}

TEST_F(VMManagerRun, HowAHelperEndsDecidesTheProblemAndWhetherItRunsAgain) {
  writeMeta();
  {
    // Killed from outside: its last log line is the reason.
    auto m = open();
    ASSERT_TRUE(m->Start());
    ASSERT_TRUE(eventually([&] { return phaseIs(*m, "running", true); })) << problemOf(*m);
    ::kill(pid_t(helperPid()), SIGKILL);
    ASSERT_TRUE(eventually([&] { return phaseIs(*m, "stopped"); }));
    EXPECT_EQ(problemOf(*m), "虚拟机意外停了:%s");
    EXPECT_EQ(argOf(*m), lastLogLine(path("vm/helper.log")));
    EXPECT_NE(argOf(*m), "");
    EXPECT_TRUE(stored().wantRunning);
    m->Close();
  }
  {
    // The guest powering itself off: stopped for good, without a problem.
    fakeGuest(R"({"powerOffMs":1500})");
    auto m = open();
    ASSERT_TRUE(m->Start());
    ASSERT_TRUE(eventually([&] { return phaseIs(*m, "running", true); })) << problemOf(*m);
    ASSERT_TRUE(eventually([&] { return phaseIs(*m, "stopped"); }));
    EXPECT_EQ(problemOf(*m), "");
    EXPECT_FALSE(stored().wantRunning);
    m->Close();
  }
  {
    auto next = open();
    next->AutoStart();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(phaseIs(*next, "stopped"));
  }
  {
    // A machine that broke while running.
    fakeGuest(R"({"dieMs":1500,"error":"the disk went away"})");
    auto m = open();
    ASSERT_TRUE(m->Start());
    ASSERT_TRUE(eventually([&] { return phaseIs(*m, "stopped") && !problemOf(*m).empty(); }));
    EXPECT_EQ(argOf(*m), "the disk went away");
  }
}

TEST_F(VMManagerRun, StartFailuresNameTheirCause) {
  writeMeta();
  managerTuning().runningWithin = 1500ms;
  struct Case {
    const char* name;
    std::function<std::string()> helper;  // the helper to run
    std::string fake;                     // fake-guest.json
    std::string arg;
  };
  const Case cases[] = {
      {"the machine refuses", [] { return kFake; }, R"({"start":"fail","startError":"x"})", "x"},
      {"the helper exits without a report", [&] { return script("dies", "echo starting\necho 'orvane-vm: boom' >&2\nexit 3\n"); },
       "{}", "boom"},
      {"the helper exits silently", [&] { return script("silent", "exit 3\n"); }, "{}", "exited"},
      {"no report in time", [&] { return script("hangs", "exec sleep 60\n"); }, "{}", "timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeGuest(c.fake);
    ::unlink(path("vm/helper.log").c_str());
    auto m = open(config(c.helper()));
    ASSERT_TRUE(m->Start());
    ASSERT_TRUE(eventually([&] { return phaseIs(*m, "stopped") && !problemOf(*m).empty(); }));
    EXPECT_EQ(problemOf(*m), "虚拟机没有开起来:%s");
    EXPECT_EQ(argOf(*m), c.arg);
    m->Close();
    m->Wait();
  }
  {
    // A link planted as the helper's log is not written through: nothing is spawned.
    fakeGuest("{}");
    spit(path("elsewhere"), "keep");
    ::unlink(path("vm/helper.log").c_str());
    std::filesystem::create_symlink(path("elsewhere"), path("vm/helper.log"));
    auto m = open();
    ASSERT_TRUE(m->Start());
    ASSERT_TRUE(eventually([&] { return phaseIs(*m, "stopped") && !problemOf(*m).empty(); }));
    EXPECT_EQ(problemOf(*m), "虚拟机没有开起来:%s");
    EXPECT_NE(argOf(*m).find("helper.log"), std::string::npos) << argOf(*m);
    EXPECT_EQ(slurp(path("elsewhere")), "keep");
    EXPECT_FALSE(exists(path("vm/status.json")));
    m->Close();
    m->Wait();
    ::unlink(path("vm/helper.log").c_str());
  }
  // A missing disk.
  ::unlink(path("vm/disk.raw").c_str());
  auto m = open();
  ASSERT_TRUE(m->Start());
  ASSERT_TRUE(eventually([&] { return phaseIs(*m, "stopped") && !problemOf(*m).empty(); }));
  EXPECT_EQ(problemOf(*m), "虚拟机的磁盘文件不见了");
}

TEST_F(VMManagerRun, AStopDuringTheStartLetsTheHelperComeUpAndEndsItWithoutAProblem) {
  writeMeta();
  // The helper takes a moment before it reports, so the stop lands before "running".
  auto m = open(config(script("slow", "sleep 1\nexec " + kFake + " \"$@\"\n")));
  ASSERT_TRUE(m->Start());
  ASSERT_TRUE(m->Stop());
  EXPECT_TRUE(phaseIs(*m, "stopping"));
  ASSERT_TRUE(eventually([&] { return phaseIs(*m, "stopped"); }));
  m->Wait();
  EXPECT_EQ(problemOf(*m), "");
  auto s = readStatus(path("vm/status.json"));
  ASSERT_TRUE(s) << "the helper was spawned";
  EXPECT_EQ(s->state, "stopped");
  EXPECT_EQ(s->why, "requested");
  EXPECT_FALSE(stored().wantRunning);
}

TEST_F(VMManagerRun, ANewServerAdoptsTheRunningHelperAndRestartsIt) {
  writeMeta();
  auto first = open();
  ASSERT_TRUE(first->Start());
  ASSERT_TRUE(eventually([&] { return phaseIs(*first, "running", true); })) << problemOf(*first);
  const int64_t pid = helperPid();
  first->Close();
  first->Wait();

  // The next server finds the lock held: one helper, adopted.
  auto second = open();
  auto s0 = second->Snapshot(false).first.phase;
  EXPECT_TRUE(s0 == "starting" || s0 == "running") << s0;
  ASSERT_TRUE(eventually([&] { return phaseIs(*second, "running", true); }));
  EXPECT_EQ(helperPid(), pid);
  // AutoStart of a running machine does nothing.
  second->AutoStart();
  EXPECT_EQ(helperPid(), pid);

  // Restart: stopping, then a new helper.
  ASSERT_TRUE(second->Restart());
  EXPECT_EQ(second->Restart().problem()->Key, "虚拟机没有开着");
  ASSERT_TRUE(eventually([&] { return phaseIs(*second, "running", true) && helperPid() != pid; }))
      << second->Snapshot(false).first.phase << problemOf(*second);
  EXPECT_TRUE(stored().wantRunning);
  EXPECT_EQ(problemOf(*second), "");
}

TEST_F(VMManagerRun, ATakenPortIsReplacedAndStored) {
  HttpFake other([](const HttpRequest&) { return HttpResponse{200, "someone else"}; });
  meta.port = other.port();
  writeMeta();
  auto m = open();
  ASSERT_TRUE(m->Start());
  ASSERT_TRUE(eventually([&] { return phaseIs(*m, "running", true); })) << problemOf(*m);
  EXPECT_NE(stored().port, other.port());
  EXPECT_GT(stored().port, 0);
  EXPECT_EQ(m->Snapshot(true).first.addr, "127.0.0.1:" + std::to_string(stored().port));
}

TEST_F(VMManagerRun, ADiskIsGrownToItsSizeButNeverShrunk) {
  struct Case {
    int64_t specGb, fileGb, wantGb;
  };
  for (const auto& c : {Case{40, 20, 40}, Case{20, 30, 30}}) {
    meta.spec.diskGb = c.specGb;
    writeMeta();
    ASSERT_EQ(::truncate(path("vm/disk.raw").c_str(), off_t(c.fileGb) << 30), 0);
    auto m = open();
    ASSERT_TRUE(m->Start());
    ASSERT_TRUE(eventually([&] { return phaseIs(*m, "running", true); })) << problemOf(*m);
    EXPECT_EQ(std::filesystem::file_size(path("vm/disk.raw")), uint64_t(c.wantGb) << 30);
    ASSERT_TRUE(m->Stop());
    ASSERT_TRUE(eventually([&] { return phaseIs(*m, "stopped"); }));
    m->Close();
  }
}

TEST_F(VMManagerRun, WithoutThisVersionsGuestBinaryTheOneInTheShareRunsStale) {
  meta.guestSum = "old-digest";
  writeMeta();
  spit(path("vm/share/zvt"), "an older guest server");
  Config c = config();
  c.GuestZvt = "";
  c.GuestManifest = path("guest.json");
  // A valid entry that nothing can download (no mirror).
  spit(path("guest.json"), R"({"files":{"amd64":{"file":"zvt-linux-amd64.gz","sha256":")" + std::string(64, 'a') +
                               R"(","size":100}}})");
  auto m = open(c);
  ASSERT_TRUE(m->Supported());
  ASSERT_TRUE(m->Start());
  ASSERT_TRUE(eventually([&] { return phaseIs(*m, "running", true); })) << problemOf(*m);
  EXPECT_TRUE(m->Snapshot(false).first.stale);
  EXPECT_EQ(stored().guestSum, "old-digest");
  EXPECT_EQ(slurp(path("vm/share/zvt")), "an older guest server");
}

TEST_F(VMManagerRun, AStaleStatusNamingAnotherProcessGetsNoSignal) {
  writeMeta();
  // Another live process, and a lock that some helper holds.
  base::ProcessSpec sp;
  sp.argv = {"sleep", "60"};
  auto other = base::Process::start(sp);
  ASSERT_TRUE(other);
  spit(path("vm/lock"), "");
  base::Fd holder(::open(path("vm/lock").c_str(), O_RDWR));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  spit(path("vm/status.json"), R"({"at":1,"pid":)" + std::to_string(other->pid()) + R"(,"ports":{},"state":"running"})");
  spit(path("vm/run.json"), "{}");

  auto m = open();
  EXPECT_TRUE(phaseIs(*m, "starting"));
  ASSERT_TRUE(m->Stop());
  managerTuning().killAfter = 200ms;  // the watch would kill it by now, were it the helper
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(other->try_wait()) << "the other process is still alive";
  EXPECT_TRUE(phaseIs(*m, "stopping"));
  // The lock's holder goes away: the stop completes.
  holder = base::Fd();
  ASSERT_TRUE(eventually([&] { return phaseIs(*m, "stopped"); }));
  other->kill_group(SIGKILL);
  (void)other->wait(base::Context::Background());
}


TEST_F(VMManagerRun, AGuestServerThatNeverAnswersIsShownRunningWithTheReasonItMayHave) {
  managerTuning().answerWithin = 300ms;
  answering = false;
  struct Case {
    bool imported;
    std::string key;
  };
  const Case cases[] = {
      {false, "虚拟机开着,但里面的 Orvane 一直没有应答。可以重启虚拟机试试"},
      {true, "虚拟机开着,但里面的 Orvane 一直没有应答。这台虚拟机用的是导入的镜像:它得是带 cloud-init 的 Linux "
             "云镜像、和这台电脑同一种芯片,系统也不能太老(Ubuntu 24.04、Debian 12 这样的可以)"},
  };
  for (const auto& c : cases) {
    answering = false;
    meta.imported = c.imported;
    writeMeta();
    auto m = open();
    ASSERT_TRUE(m->Start());
    ASSERT_TRUE(eventually([&] { return phaseIs(*m, "running", false) && !problemOf(*m).empty(); }));
    EXPECT_EQ(problemOf(*m), c.key);
    // A later answer clears it.
    answering = true;
    ASSERT_TRUE(eventually([&] { return phaseIs(*m, "running", true); }));
    EXPECT_EQ(problemOf(*m), "");
    ASSERT_TRUE(m->Stop());
    ASSERT_TRUE(eventually([&] { return phaseIs(*m, "stopped"); }));
    m->Close();
    m->Wait();
  }
}

TEST_F(VMManagerRun, AStartWaitsForAnExitingHelperAndAdoptsOneThatStays) {
  writeMeta();
  auto m = open();
  // Some helper holds the lock and says it has stopped, but does not let go.
  spit(path("vm/lock"), "");
  base::Fd holder(::open(path("vm/lock").c_str(), O_RDWR));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  spit(path("vm/status.json"), R"({"at":1,"pid":1,"ports":{},"state":"stopped","why":"requested"})");
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(m->Start());
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(exists(path("vm/run.json"))) << "nothing is prepared while the old helper exits";
  // After the wait the lock is still held: the start adopts it instead of spawning.
  ASSERT_TRUE(eventually([&] { return std::chrono::steady_clock::now() - began > 5500ms; }, 10s));
  EXPECT_FALSE(exists(path("vm/run.json")));
  EXPECT_TRUE(phaseIs(*m, "starting"));
  holder = base::Fd();
  ASSERT_TRUE(eventually([&] { return phaseIs(*m, "stopped"); }));
  EXPECT_EQ(problemOf(*m), "虚拟机意外停了:%s");
  // Once closed, nothing starts.
  m->Close();
  EXPECT_EQ(m->Start().problem()->Key, "电脑端正在退出");
  EXPECT_EQ(m->Restart().problem()->Key, "电脑端正在退出");
}

}  // namespace
}  // namespace zvt::vm

namespace zvt::vm {
namespace {

// The guest's control service as the fake forwards it: it answers only the share's key, with
// what a guest that applied a German region reports.
class ControlStandIn {
 public:
  explicit ControlStandIn(std::string share)
      : share_(std::move(share)), server_([this](int fd) {
          std::string got;
          char c;
          while (std::count(got.begin(), got.end(), '\n') < 2 && ::read(fd, &c, 1) == 1) got += c;
          const auto nl = got.find('\n');
          const std::string key = nl == std::string::npos ? "" : got.substr(0, nl);
          const std::string word = nl == std::string::npos ? "" : got.substr(nl + 1, got.size() - nl - 2);
          {
            std::lock_guard l(mu);
            words.push_back(word);
          }
          if (key.empty() || key + "\n" != slurp(share_ + "/control.key")) return;
          const std::string a = "locale de_DE.UTF-8\ntimezone Europe/Berlin\negress " + std::string(egress ? "on" : "off") +
                                "\nguard " + (egress ? "on" : "off") + "\ndone\n";
          (void)!::write(fd, a.data(), a.size());
        }) {}
  int port() const { return server_.port(); }
  std::mutex mu;
  std::vector<std::string> words;
  std::atomic<bool> egress{false};

 private:
  std::string share_;
  egress::testing::LoopServer server_;
};

TEST_F(VMManagerRun, ARegionChangeIsAppliedLiveAndTheEgressServerFollowsTheRoute) {
  ControlStandIn ctl(path("vm/share"));
  {
    json::object o;
    o["services"] = json::object{{"7280", guest->port()}, {"7283", ctl.port()}};
    spit(path("vm/fake-guest.json"), json::serialize(o));
  }
  writeMeta();
  auto cfg = config();
  cfg.Upstream = [](const protocol::ProxyRoute&) -> base::Result<egress::Upstream> {
    return egress::Upstream{"http", "127.0.0.1", 9};
  };
  auto m = open(cfg);
  ASSERT_TRUE(m->Start());
  ASSERT_TRUE(eventually([&] { return phaseIs(*m, "running", true); })) << problemOf(*m);
  EXPECT_EQ(modeOf(path("vm/share/control.key")), 0600u);
  // The first answer asks what is in effect.
  ASSERT_TRUE(eventually([&] { return m->Snapshot(false).first.regionNow.has_value(); }));
  EXPECT_FALSE(exists(path("vm/egress.key")));

  ctl.egress = true;
  ASSERT_TRUE(m->SetRegion("de", "", protocol::ProxyRoute{"proxy", "p1"}));
  // A second change waits for this one (which waits for the guest server's restart).
  auto again = m->SetRegion("FR", "", std::nullopt);
  ASSERT_TRUE(again.problem());
  EXPECT_EQ(again.problem()->Key, "正在切换国家环境,等这次切完再改");
  ASSERT_TRUE(eventually([&] { return !m->Snapshot(false).first.applying; }));
  auto s = m->Snapshot(false).first;
  ASSERT_TRUE(s.regionNow);
  EXPECT_EQ(s.regionNow->locale, "de_DE.UTF-8");
  EXPECT_GT(s.regionNow->at, 0);
  {
    std::lock_guard l(ctl.mu);
    EXPECT_NE(std::find(ctl.words.begin(), ctl.words.end(), "apply"), ctl.words.end());
  }
  // A proxy route runs the egress server while the machine runs.
  ASSERT_TRUE(eventually([&] { return exists(path("vm/egress.key")) && exists(path("vm/egress.port")); }));
  EXPECT_NE(slurp(path("vm/share/region.env")).find("ORVANE_EGRESS=1\n"), std::string::npos);

  ASSERT_TRUE(m->Stop());
  ASSERT_TRUE(eventually([&] { return phaseIs(*m, "stopped"); }));
  EXPECT_FALSE(m->Snapshot(false).first.regionNow);
  ASSERT_TRUE(eventually([&] { return !exists(path("vm/egress.key")); }));
}

}  // namespace
}  // namespace zvt::vm
