// The manager's record, limits, size checks, support, snapshot and subscriptions, and the
// helper's observation points (lock, status, log, ports, the guest's answer).
#include <fcntl.h>
#include <sys/file.h>

#include <atomic>

#include "base/safe_path.hpp"
#include "server/protocol/codec.hpp"
#include "server/vm/manager.hpp"
#include "server/vm/vm_fixture.hpp"
#include "testing/httpfake/http_fake.hpp"

namespace zvt::vm {
namespace {

using namespace testutil;
using protocol::VMSpec;
using testing::HttpFake;
using testing::HttpRequest;
using testing::HttpResponse;

// The package's temporary folder, under a suite name of this file's own.
class VMManagerFiles : public TempDirTest {};

TEST(VMLimits, FollowTheHost) {
  struct Case {
    HostSize host;
    int64_t maxCpus, maxMem, defCpus, defMem, hostMem;
  };
  const Case cases[] = {
      {{12, 16384}, 12, 12288, 3, 4096, 16384},
      {{8, 16384}, 8, 12288, 2, 4096, 16384},
      {{16, 8192}, 16, 6144, 4, 2048, 8192},
      {{32, 65536}, 32, 49152, 4, 4096, 65536},
      {{1, 1024}, 1, 1024, 1, 1024, 1024},  // three quarters of 1 GiB rounds below the minimum
      {{4, 0}, 4, 6144, 2, 2048, 0},        // unknown memory counts as 8 GiB, and is not shown
  };
  for (const auto& c : cases) {
    auto l = limitsFrom(c.host, 77);
    SCOPED_TRACE(std::to_string(c.host.cpus) + " cpus, " + std::to_string(c.host.memoryMb) + " MiB");
    EXPECT_EQ(l.minCpus, 1);
    EXPECT_EQ(l.maxCpus, c.maxCpus);
    EXPECT_EQ(l.hostCpus, c.host.cpus);
    EXPECT_EQ(l.minMemoryMb, 1024);
    EXPECT_EQ(l.maxMemoryMb, c.maxMem);
    EXPECT_EQ(l.minDiskGb, 10);
    EXPECT_EQ(l.maxDiskGb, 512);
    EXPECT_EQ(l.default_, (VMSpec{c.defCpus, c.defMem, 30}));
    EXPECT_EQ(l.hostMemoryMb, c.hostMem);
    EXPECT_EQ(l.freeDiskGb, 77);
  }
  // Unknown memory leaves hostMemoryMb out on the wire.
  protocol::VMState st;
  st.supported = true;
  st.phase = "none";
  st.limits = limitsFrom({4, 0}, 0);
  std::string wire = protocol::to_json(st);
  EXPECT_EQ(wire.find("hostMemoryMb"), std::string::npos) << wire;
  EXPECT_EQ(wire.find("freeDiskGb"), std::string::npos) << wire;
}

TEST_F(VMManagerFiles, FreeSpaceIsMeasuredOnTheNearestExistingParent) {
  EXPECT_GT(freeDiskGb(dir), -1);
  EXPECT_EQ(freeDiskGb(path("a/b/c/vm")), freeDiskGb(dir));
  // More than eight missing levels: nothing answers.
  EXPECT_EQ(freeDiskGb(path("1/2/3/4/5/6/7/8/9/vm")), 0);
}

TEST(VMCheckSpec, TheFirstFailingRuleWins) {
  const auto l = limitsFrom({12, 16384}, 40);
  struct Case {
    VMSpec want, current;
    std::optional<Problem> want_problem;
  };
  const Case cases[] = {
      {{3, 4096, 30}, {}, std::nullopt},
      {{0, 4096, 30}, {}, Problem{"处理器要在 %d 到 %d 核之间", {int64_t(1), int64_t(12)}}},
      {{13, 1000, 30}, {}, Problem{"处理器要在 %d 到 %d 核之间", {int64_t(1), int64_t(12)}}},
      {{3, 1000, 30}, {}, Problem{"内存要在 %d 到 %d GB 之间", {int64_t(1), int64_t(12)}}},
      {{3, 4096, 600}, {}, Problem{"磁盘要在 %d 到 %d GB 之间", {int64_t(10), int64_t(512)}}},
      {{3, 4096, 30}, {3, 4096, 40}, Problem{"磁盘只能改大,不能改小(现在是 %d GB)", {int64_t(40)}}},
      {{3, 4096, 61}, {3, 4096, 20}, Problem{"这台电脑的磁盘只剩 %d GB,放不下这么大的虚拟机磁盘", {int64_t(40)}}},
      {{3, 4096, 60}, {3, 4096, 20}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = checkSpec(c.want, c.current, l);
    EXPECT_EQ(got, c.want_problem) << c.want.cpus << "/" << c.want.memoryMb << "/" << c.want.diskGb;
  }
  // Unknown free space never refuses.
  EXPECT_FALSE(checkSpec({3, 4096, 500}, {3, 4096, 10}, limitsFrom({12, 16384}, 0)));
}

Meta sampleMeta() {
  Meta m;
  m.image = "Ubuntu 24.04 LTS";
  m.release = "r1";
  m.arch = "amd64";
  m.spec = {2, 2048, 20};
  m.port = 40123;
  m.mac = "52:54:00:aa:bb:cc";
  m.instanceId = "i-1";
  m.createdAt = 1700000000;
  return m;
}

TEST_F(VMManagerFiles, TheRecordKeepsItsKeyOrderOmitsEmptyValuesAndIsWrittenPrivately) {
  Meta m = sampleMeta();
  EXPECT_EQ(encodeMeta(m),
            "{\n  \"version\": 1,\n  \"image\": \"Ubuntu 24.04 LTS\",\n  \"release\": \"r1\",\n  \"arch\": \"amd64\",\n"
            "  \"spec\": {\n    \"cpus\": 2,\n    \"memoryMb\": 2048,\n    \"diskGb\": 20\n  },\n  \"port\": 40123,\n"
            "  \"mac\": \"52:54:00:aa:bb:cc\",\n  \"instanceId\": \"i-1\",\n  \"createdAt\": 1700000000,\n"
            "  \"wantRunning\": false,\n  \"applied\": {\n    \"cpus\": 0,\n    \"memoryMb\": 0,\n    \"diskGb\": 0\n  }\n}");
  m.wantRunning = true;
  m.startedAt = 5;
  m.guestSum = "ab";
  m.imported = true;
  m.region = protocol::VMRegion{"VN", "Asia/Ho_Chi_Minh", protocol::ProxyRoute{"proxy", "p1"}};
  m.regionRoutes["VN"] = protocol::ProxyRoute{"direct", ""};
  m.share = protocol::VMShare{"/home/x", true};
  m.shareApplied = protocol::VMShare{"/home/x", false};
  m.origin = Origin{"/img.qcow2", 10, 20};
  const std::string text = encodeMeta(m);
  std::vector<std::string> order = {"\"version\"", "\"applied\"", "\"startedAt\"", "\"guestSum\"", "\"imported\"",
                                    "\"region\"", "\"regionRoutes\"", "\"share\"", "\"shareApplied\"", "\"origin\""};
  size_t at = 0;
  for (const auto& k : order) {
    size_t next = text.find(k, at);
    ASSERT_NE(next, std::string::npos) << k << " after " << at << " in\n" << text;
    at = next;
  }
  EXPECT_EQ(text.find("\"readOnly\": false"), std::string::npos) << text;
  auto back = decodeMeta(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);

  ASSERT_TRUE(saveMeta(path("vm.json"), m));
  EXPECT_EQ(modeOf(path("vm.json")), 0600u);
  EXPECT_EQ(slurp(path("vm.json")), text);
  auto loaded = loadMeta(path("vm.json"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, m);
}

TEST(VMRecord, ARecordWithoutAUsableSizeIsIncomplete) {
  for (const char* t : {R"({"spec":{"cpus":2,"memoryMb":2048,"diskGb":0}})", R"({"spec":{"cpus":2,"memoryMb":2048}})",
                        R"({"version":1})", R"({"spec":{"cpus":-1,"memoryMb":2048,"diskGb":20}})"}) {
    auto r = decodeMeta(t);
    ASSERT_FALSE(r) << t;
    EXPECT_EQ(r.error().message(), "vm.json is incomplete");
  }
  EXPECT_FALSE(decodeMeta("{\"spec\":"));
}

// A machine folder with a regular file as helper and as the shipped guest binary.
class VMManager : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    saved = managerTuning();
    spit(path("bin/helper"), "#!/bin/sh\n");
    spit(path("bin/zvt-guest"), "guest");
    spit(path("bin/qemu"), "");
    spit(path("bin/ovmf"), "");
    managerTuning().qemu = path("bin/qemu");
    managerTuning().firmware = path("bin/ovmf");
    managerTuning().host = [] { return HostSize{12, 16384}; };
  }
  void TearDown() override {
    managerTuning() = saved;
    TempDirTest::TearDown();
  }
  Config config() {
    Config c;
    c.Dir = path("vm");
    c.Helper = path("bin/helper");
    c.GuestZvt = path("bin/zvt-guest");
    return c;
  }
  void machine(const Meta& m = sampleMeta()) {
    ASSERT_TRUE(saveMeta(path("vm/vm.json"), m) || (std::filesystem::create_directories(path("vm")), saveMeta(path("vm/vm.json"), m)));
  }
  ManagerTuning saved;
};

TEST_F(VMManager, SupportNeedsTheHelperQemuFirmwareAFolderAndAGuestBinary) {
  EXPECT_TRUE(Manager::New(config())->Supported());
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
  };
  const Case cases[] = {
      {"no folder", [](Config& c) { c.Dir.clear(); }},
      {"no helper", [&](Config& c) { c.Helper = path("bin/none"); }},
      {"helper is a folder", [&](Config& c) { c.Helper = path("bin"); }},
      {"no guest binary nor manifest", [&](Config& c) { c.GuestZvt = path("bin/none"); }},
      {"no image for the arch", [](Config& c) { c.Arch = "riscv64"; }},
      {"no QEMU", [&](Config&) { managerTuning().qemu = path("bin/none"); }},
      {"no firmware", [&](Config&) { managerTuning().firmware = path("bin/none"); }},
  };
  for (const auto& c : cases) {
    const auto keep = managerTuning();
    Config cfg = config();
    c.change(cfg);
    auto m = Manager::New(cfg);
    EXPECT_FALSE(m->Supported()) << c.name;
    auto [s, p] = m->Snapshot(true);
    EXPECT_FALSE(s.supported) << c.name;
    EXPECT_EQ(s.phase, "none");
    EXPECT_FALSE(s.limits);
    auto st = m->Start();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.problem()->Key, "这台电脑上用不了内置虚拟机");
    EXPECT_FALSE(m->Creating());
    managerTuning() = keep;
  }
  // A valid manifest entry stands in for a shipped binary.
  Config cfg = config();
  cfg.GuestZvt = "";
  cfg.GuestManifest = path("guest.json");
  spit(path("guest.json"), R"({"files":{"amd64":{"file":"zvt-linux-amd64.gz","sha256":")" + std::string(64, 'a') +
                               R"(","size":100}}})");
  EXPECT_TRUE(Manager::New(cfg)->Supported());
}

TEST_F(VMManager, AnUnsupportedManagerNeverTouchesTheFolder) {
  machine();
  spit(path("vm/disk.raw.tmp"), "x");
  Config cfg = config();
  cfg.Helper = path("bin/none");
  auto m = Manager::New(cfg);
  EXPECT_TRUE(exists(path("vm/disk.raw.tmp")));
  EXPECT_EQ(m->Snapshot(false).first.phase, "none");
}

TEST_F(VMManager, AdoptionReadsTheRecordAndClearsWhatAnInterruptedCreationLeft) {
  Meta zero = sampleMeta();
  zero.spec.diskGb = 0;
  machine(zero);
  EXPECT_EQ(Manager::New(config())->Snapshot(false).first.phase, "none");

  machine();
  spit(path("vm/disk.raw.tmp"), "x");
  spit(path("vm/reset.tmp/inner/file"), "x");
  auto m = Manager::New(config());
  EXPECT_FALSE(exists(path("vm/disk.raw.tmp")));
  EXPECT_FALSE(exists(path("vm/reset.tmp")));
  auto [s, p] = m->Snapshot(false);
  EXPECT_TRUE(s.supported);
  EXPECT_EQ(s.phase, "stopped");
  EXPECT_EQ(s.spec, (VMSpec{2, 2048, 20}));
  EXPECT_EQ(s.guestImage, "Ubuntu 24.04 LTS");
  EXPECT_EQ(s.arch, "amd64");
  ASSERT_TRUE(s.limits);
  EXPECT_EQ(s.limits->maxCpus, 12);
  EXPECT_EQ(s.limits->default_, (VMSpec{3, 4096, 30}));
  // Not running: no applied size, no readiness.
  EXPECT_FALSE(s.applied);
  EXPECT_FALSE(p);
}

TEST_F(VMManager, TheKeyIsOnlyInASnapshotThatAsksForItAndReadsAToken) {
  machine();
  auto m = Manager::New(config());
  auto [without, p0] = m->Snapshot(true);
  EXPECT_EQ(without.addr, "");  // no token in the share yet
  EXPECT_EQ(without.key, "");
  spit(path("vm/share/token"), "a-token-of-enough-length-123\n");
  auto [asked, p1] = m->Snapshot(true);
  EXPECT_EQ(asked.addr, "127.0.0.1:40123");
  EXPECT_EQ(asked.key, "a-token-of-enough-length-123");
  auto [plain, p2] = m->Snapshot(false);
  EXPECT_EQ(plain.addr, "");
  EXPECT_EQ(plain.key, "");
  // Read afresh each time.
  spit(path("vm/share/token"), "another-token-of-enough-length\n");
  EXPECT_EQ(m->Snapshot(true).first.key, "another-token-of-enough-length");
}

TEST_F(VMManager, ASubscriberLeavingInsideItsCallbackDoesNotStopTheOthers) {
  machine();
  auto m = Manager::New(config());
  std::atomic<int> a{0}, b{0};
  std::function<void()> leaveA;
  leaveA = m->Subscribe([&] {
    ++a;
    leaveA();
  });
  auto leaveB = m->Subscribe([&] { ++b; });
  ASSERT_TRUE(m->Stop().problem());  // a refusal announces nothing
  EXPECT_EQ(a + b, 0);
  ASSERT_TRUE(m->Start());  // there is no disk: the start fails
  m->Wait();
  EXPECT_EQ(a, 1);
  EXPECT_GE(b, 2);
  leaveB();
  auto [s, p] = m->Snapshot(false);
  EXPECT_EQ(s.phase, "stopped");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Key, "虚拟机的磁盘文件不见了");
}

TEST_F(VMManager, OwnsFilesOfTheFolderButNotOfItsCache) {
  machine();
  spit(path("vm/disk.raw"), "");
  spit(path("vm/cache/img"), "");
  spit(path("elsewhere/file"), "");
  std::filesystem::create_symlink(path("vm/disk.raw"), path("elsewhere/link"));
  std::filesystem::create_symlink(path("vm/cache/img"), path("elsewhere/cachelink"));
  auto m = Manager::New(config());
  struct Case {
    std::string path;
    bool owned;
  };
  const Case cases[] = {
      {path("vm/disk.raw"), true},      {path("elsewhere/link"), true},    {path("vm/cache/img"), false},
      {path("elsewhere/cachelink"), false}, {path("elsewhere/file"), false}, {path("vm"), false},
      {path("vm/../elsewhere/file"), false}, {path("vm/not-yet"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(m->ownsFile(c.path), c.owned) << c.path;
  EXPECT_EQ(m->cachePath(), path("vm/cache/ubuntu-24.04-server-cloudimg-amd64.img"));
}

TEST_F(VMManagerFiles, TheHelpersLastLogLine) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"", ""},
      {"one\ntwo\n\n  \n", "two"},
      {"starting\norvane-vm: qemu-system-x86_64 is not installed\n", "qemu-system-x86_64 is not installed"},
      {std::string(9000, 'a') + "\nlast words  \n", "last words"},
      {"  only  ", "only"},
      {"orvane-vm:   spaced out \n", "spaced out"},
  };
  for (const auto& c : cases) {
    spit(path("helper.log"), c.text);
    EXPECT_EQ(lastLogLine(path("helper.log")), c.want) << c.text.substr(0, 40);
  }
  EXPECT_EQ(lastLogLine(path("missing.log")), "");
  // The last 8192 bytes only: a line that begins before them is cut.
  spit(path("helper.log"), "x" + std::string(9000, 'b'));
  EXPECT_EQ(lastLogLine(path("helper.log")).size(), 8192u);
}

TEST_F(VMManagerFiles, TheLockAndTheStatus) {
  EXPECT_FALSE(lockHeld(path("lock")));  // no file: free
  spit(path("lock"), "");
  EXPECT_FALSE(lockHeld(path("lock")));
  {
    base::Fd holder(::open(path("lock").c_str(), O_RDWR));
    ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
    EXPECT_TRUE(lockHeld(path("lock")));
  }
  EXPECT_FALSE(lockHeld(path("lock")));

  EXPECT_FALSE(readStatus(path("status.json")));
  spit(path("status.json"), R"({"at":5,"pid":42,"ports":{"7280":4000,"7283":4001},"state":"stopped","why":"start","error":"x"})");
  auto s = readStatus(path("status.json"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, "stopped");
  EXPECT_EQ(s->pid, 42);
  EXPECT_EQ(s->ports.at("7283"), 4001);
  EXPECT_EQ(s->error, "x");
  for (const char* t : {R"({"pid":42})", R"({"state":""})", "[]", "{"}) {
    spit(path("status.json"), t);
    EXPECT_FALSE(readStatus(path("status.json"))) << t;
  }
}

TEST(VMPorts, AFreePortIsFreeUntilSomeoneListens) {
  auto p = freePort();
  ASSERT_TRUE(p);
  EXPECT_TRUE(portFree(*p));
  HttpFake taken([](const HttpRequest&) { return HttpResponse{}; });
  EXPECT_FALSE(portFree(taken.port()));
  EXPECT_FALSE(portFree(0));
}

TEST(VMPing, OnlyTheGuestServersOwnAnswerCounts) {
  struct Case {
    const char* name;
    HttpResponse answer;
    bool ok;
  };
  const Case cases[] = {
      {"the server's answer", {200, R"({"quorrel":true,"id":"x"})", "application/json"}, true},
      {"another status", {404, R"({"quorrel":true})"}, false},
      {"another body", {200, R"({"quorrel": true})"}, false},
      {"the text after 4096 bytes", {200, std::string(4096, ' ') + R"({"quorrel":true})"}, false},
      {"within 4096 bytes of a longer body", {200, std::string(4082, ' ') + R"("quorrel":true)" + std::string(9000, ' ')}, true},
  };
  for (const auto& c : cases) {
    HttpFake g([&](const HttpRequest& r) { return r.target == "/zvt-ping" ? c.answer : HttpResponse{404, ""}; });
    EXPECT_EQ(pingGuest(g.port(), std::chrono::seconds(2)), c.ok) << c.name;
  }
  // A listener that never answers is given up.
  HttpFake silent([](const HttpRequest&) { return HttpResponse{200, "", "text/plain", {}, std::nullopt, 5000}; });
  auto p = freePort();
  EXPECT_FALSE(pingGuest(*p, std::chrono::milliseconds(300)));
}

}  // namespace
}  // namespace zvt::vm
