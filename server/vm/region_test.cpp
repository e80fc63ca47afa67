/*
 * Tests the region feature at three levels: input rules and the text of region.env as pure
 * functions, Manager::SetRegion on a machine that exists only as files, and the control connection
 * against a small loopback server. The fixture swaps the process-wide tuning for files of its own
 * and puts it back afterwards. Whether a test writes vm.json before creating the manager decides
 * which path SetRegion takes: with a record the region is stored on disk, without one it stays
 * pending in memory. No machine is started, so the apply step of a running guest is not exercised
 * through the manager.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "server/vm/control.hpp"
#include "server/vm/manager.hpp"
#include "server/vm/region.hpp"
#include "server/vm/vm_fixture.hpp"

namespace zvt::vm {
namespace {

using namespace testutil;
using protocol::ProxyRoute;

TEST(VMRegionInput, NormalizesOrNamesTheFault) {
  struct Case {
    const char *country, *zone;
    std::optional<ProxyRoute> route;
    // An empty wantKey marks a case that must succeed. Otherwise it is the message the user would
    // see, and the other expected fields are not looked at.
    std::string wantCountry, wantZone, wantKey;
    std::optional<ProxyRoute> wantRoute;
  };
  const Case cases[] = {
      {" jp ", "", std::nullopt, "JP", "Asia/Tokyo", "", std::nullopt},
      {"US", "America/Chicago", std::nullopt, "US", "America/Chicago", "", std::nullopt},
      {"US", "america/chicago", std::nullopt, "", "", "时区要从这个国家的清单里选", std::nullopt},
      {"", "Europe/Paris", std::nullopt, "", "", "时区要从这个国家的清单里选", std::nullopt},
      {"XX", "", std::nullopt, "", "", "这个国家不在能选的清单里", std::nullopt},
      {"", "", ProxyRoute{"inherit", ""}, "", "", "", std::nullopt},
      {"de", "", ProxyRoute{"proxy", "  p1 "}, "DE", "Europe/Berlin", "", ProxyRoute{"proxy", "p1"}},
      {"de", "", ProxyRoute{"proxy", "   "}, "", "", "出口线路不对:只能是直连,或者代理页里的一条代理 / 节点", std::nullopt},
      {"de", "", ProxyRoute{"off", ""}, "", "", "出口线路不对:只能是直连,或者代理页里的一条代理 / 节点", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = normalizeRegion(c.country, c.zone, c.route);
    if (!c.wantKey.empty()) {
      ASSERT_FALSE(r) << c.country << " " << c.zone;
      // Going through regionInputProblem checks the error's identity and its message together.
      EXPECT_EQ(regionInputProblem(r.error()).Key, c.wantKey);
      continue;
    }
    ASSERT_TRUE(r) << c.country << " " << c.zone;
    EXPECT_EQ(r->country, c.wantCountry);
    EXPECT_EQ(r->timezone, c.wantZone);
    EXPECT_EQ(r->route, c.wantRoute);
  }
  // A row added or lost shows up here; the snapshot test below also relies on the order of the
  // rows.
  EXPECT_EQ(regionCountries().size(), 32u);
}

TEST(VMRegionEnv, CarriesTheCountryRowAndOnlySafeCharacters) {
  // Compares the whole file, so a changed key name or order fails too. VN is used because its
  // locale has no UTF-8 suffix and must arrive that way.
  EXPECT_EQ(regionEnv(protocol::VMRegion{"VN", "Asia/Ho_Chi_Minh", std::nullopt}, false),
            "# Orvane region settings (written by the host; edits here get overwritten)\n"
            "ORVANE_LANG=vi_VN\nORVANE_LANGUAGE=vi:en\nORVANE_TZ=Asia/Ho_Chi_Minh\nORVANE_EGRESS=0\nORVANE_EGRESS_PORT=7290\n");
  const std::string none = regionEnv(std::nullopt, false);
  EXPECT_NE(none.find("ORVANE_LANG=\nORVANE_LANGUAGE=\nORVANE_TZ=\nORVANE_EGRESS=0\n"), std::string::npos);
  // A zone edited by hand into vm.json cannot inject a line or a command.
  const std::string odd = regionEnv(protocol::VMRegion{"JP", "Asia/To$(x)\nkyo é", std::nullopt}, true);
  // The dollar sign, brackets, newline, space and é go, while the x between the brackets stays,
  // which gives Asia/Toxkyo. Egress is 1 although the region has no route, because regionEnv takes
  // it from its argument.
  EXPECT_NE(odd.find("ORVANE_TZ=Asia/Toxkyo\nORVANE_EGRESS=1\n"), std::string::npos) << odd;
  EXPECT_EQ(envSafe("a_b.c:d/e+f-g h;é"), "a_b.c:d/e+f-gh");
}

class VMRegionManager : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The tuning is one object shared by the whole process, so changes left behind would reach the
    // tests that run next.
    saved = managerTuning();
    spit(path("bin/helper"), "#!/bin/sh\n");
    spit(path("bin/zvt-guest"), "guest");
    // Empty files are enough, since no test here starts the machine.
    spit(path("bin/qemu"), "");
    spit(path("bin/ovmf"), "");
    managerTuning().qemu = path("bin/qemu");
    managerTuning().firmware = path("bin/ovmf");
    // A fixed size keeps the results independent of the computer the tests run on.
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
  static Meta sample() {
    Meta m;
    m.image = "Ubuntu 24.04 LTS";
    m.arch = "amd64";
    m.spec = {2, 2048, 20};
    m.port = 40123;
    return m;
  }
  // Has to run before Manager::New, so that the manager finds a record and SetRegion stores into
  // it instead of keeping the choice pending.
  void machine() {
    std::filesystem::create_directories(path("vm"));
    ASSERT_TRUE(saveMeta(path("vm/vm.json"), sample()));
  }
  ManagerTuning saved;
};

TEST_F(VMRegionManager, AStoppedMachineStoresTheRegionAndWritesRegionEnvAtOnce) {
  machine();
  auto m = Manager::New(config());
  ASSERT_TRUE(m->SetRegion(" jp ", "", std::nullopt));
  auto rec = loadMeta(path("vm/vm.json"));
  ASSERT_TRUE(rec);
  ASSERT_TRUE(rec->region);
  EXPECT_EQ(rec->region->country, "JP");
  EXPECT_EQ(rec->region->timezone, "Asia/Tokyo");
  // No route was given, so the route remembered for JP is an explicit "direct".
  EXPECT_EQ(rec->regionRoutes.at("JP"), (ProxyRoute{"direct", ""}));
  EXPECT_NE(slurp(path("vm/share/region.env")).find("ORVANE_LANG=ja_JP.UTF-8\n"), std::string::npos);
  EXPECT_EQ(modeOf(path("vm/share/region.env")), 0644u);

  // Clearing leaves an empty region, remembered under "".
  ASSERT_TRUE(m->SetRegion("", "", ProxyRoute{"inherit", ""}));
  // Read again from disk, which shows that clearing was saved and not only changed in memory.
  rec = loadMeta(path("vm/vm.json"));
  ASSERT_TRUE(rec && rec->region);
  EXPECT_EQ(rec->region->country, "");
  EXPECT_EQ(rec->regionRoutes.at(""), (ProxyRoute{"direct", ""}));

  auto [s, p] = m->Snapshot(false);
  EXPECT_EQ(s.countries.size(), 32u);
  // Counting from 0, VN is row 23 of the table, so this also checks that the snapshot keeps the
  // table's order.
  EXPECT_EQ(s.countries[23].code, "VN");
  EXPECT_EQ(s.countries[23].locale, "vi_VN");
  // One route for JP and one for the empty country: clearing the region does not drop what was
  // remembered before.
  EXPECT_EQ(s.regionRoutes.size(), 2u);
  EXPECT_FALSE(s.applying);
}

TEST_F(VMRegionManager, ARefusedSaveLeavesRecordAndFileAsTheyWere) {
  machine();
  auto m = Manager::New(config());
  ASSERT_TRUE(m->SetRegion("DE", "", std::nullopt));
  // Taken after DE was stored. The refused change to FR rewrites this file before the record
  // fails, so finding the same text afterwards proves that it was put back.
  const std::string before = slurp(path("vm/share/region.env"));
  // A folder in the record's place: nothing can be renamed over it.
  const std::string record = slurp(path("vm/vm.json"));
  std::filesystem::remove(path("vm/vm.json"));
  std::filesystem::create_directory(path("vm/vm.json"));
  auto r = m->SetRegion("FR", "", std::nullopt);
  // The record is restored before the assertions, because a failed ASSERT leaves the test at once.
  std::filesystem::remove(path("vm/vm.json"));
  spit(path("vm/vm.json"), record);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.problem());
  EXPECT_EQ(r.problem()->Key, "国家环境没有存下来:%s");
  EXPECT_EQ(slurp(path("vm/share/region.env")), before);
  // The manager's memory must have gone back to DE as well, not just the file.
  EXPECT_EQ(m->Snapshot(false).first.region->country, "DE");
}

TEST_F(VMRegionManager, ARegionBeforeAnyMachineIsPendingThenJoinsTheNewRecord) {
  auto m = Manager::New(config());
  ASSERT_TRUE(m->SetRegion("BR", "America/Manaus", std::nullopt));
  auto [s, p] = m->Snapshot(false);
  ASSERT_TRUE(s.region);
  EXPECT_EQ(s.region->timezone, "America/Manaus");
  EXPECT_EQ(s.regionRoutes.at("BR").mode, "direct");
  // Without a machine nothing may be written in the record's place, or a later start would take it
  // for an existing machine.
  EXPECT_FALSE(exists(path("vm/vm.json")));
}

TEST_F(VMRegionManager, RoutesAreCheckedAgainstTheResolver) {
  machine();
  // An empty key means the route is accepted. The null resolver stands for a setup in which routes
  // cannot be chosen at all.
  struct Case {
    std::function<base::Result<egress::Upstream>(const ProxyRoute&)> resolver;
    std::string key;
  };
  const Case cases[] = {
      {nullptr, "这里不能给虚拟机选出口线路,只能跟这台电脑一样上网"},
      {[](const ProxyRoute&) -> base::Result<egress::Upstream> { return base::Fail(ErrProxyGone, ErrProxyGone.name); },
       "这个代理已经不在了,刷新一下再选"},
      {[](const ProxyRoute&) -> base::Result<egress::Upstream> {
         return base::Fail(ErrProxyBookUnreadable, ErrProxyBookUnreadable.name);
       },
       "代理设置的文件读不了,先到「设置 → 网络 → 代理」从头设置一次"},
      {[](const ProxyRoute&) -> base::Result<egress::Upstream> { return base::Fail(base::Error("odd")); },
       "选的线路用不了:%s"},
      {[](const ProxyRoute&) -> base::Result<egress::Upstream> { return egress::Upstream{"http", "10.0.0.1", 3128}; }, ""},
  };
  for (const auto& c : cases) {
    auto cfg = config();
    cfg.Upstream = c.resolver;
    // Each case has a new manager on the same folder. Refused routes are turned away before
    // anything is written, so region.env comes from the last case alone.
    auto m = Manager::New(cfg);
    auto r = m->SetRegion("US", "", ProxyRoute{"proxy", "p1"});
    if (c.key.empty()) {
      EXPECT_TRUE(r);
      EXPECT_NE(slurp(path("vm/share/region.env")).find("ORVANE_EGRESS=1\n"), std::string::npos);
    } else {
      ASSERT_TRUE(r.problem());
      EXPECT_EQ(r.problem()->Key, c.key);
    }
  }
}

// A loopback control port that answers each connection with `answer`, after reading the
// request, and then holds it `hold` long before closing.
class FakeControl {
 public:
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back; this
  // keeps parallel runs from colliding. The socket already listens when the constructor returns,
  // so a client may connect before the thread reaches accept.
  FakeControl(std::string answer, std::chrono::milliseconds hold = {}) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this, hold] {
      // One connection is accepted per object, so each call under test needs a FakeControl of its
      // own.
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[256];
      ssize_t n = ::read(c, buf, sizeof buf);
      // Stored before the answer goes out, so a test that has received its answer finds the
      // request here.
      if (n > 0) got_.assign(buf, size_t(n));
      if (!answer_.empty()) (void)!::write(c, answer_.data(), answer_.size());
      // Keeping the connection open without a word is what tells a silent peer from one that hangs
      // up, and the client must report these two differently.
      std::this_thread::sleep_for(hold);
      ::close(c);
    });
  }
  // The shutdown wakes a thread still waiting in accept, so the join ends even if no client came.
  // A thread inside its hold is waited for, so a block with a 3000 ms hold can take about that
  // long.
  ~FakeControl() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    th_.join();
  }
  int port() const { return port_; }
  std::string got_;

 private:
  std::string answer_;
  int fd_, port_;
  std::thread th_;
};

TEST(VMControl, TheThreeFailuresAndAParsedAnswer) {
  using std::chrono::milliseconds;
  const auto bg = base::Context::Background();
  ctlResult r;
  {
    // Mixes line endings and letter case on purpose: the carriage return must not end up in the
    // locale, and the warning code comes back in lower case.
    FakeControl f("locale en_US.UTF-8\r\nwarn LOCALE-MISSING\ntimezone Asia/Tokyo\negress on\nguard on\ndone\n");
    ASSERT_TRUE(ctlCall(bg, f.port(), "k3y", "status", milliseconds(5000), r));
    EXPECT_EQ(r.now.locale, "en_US.UTF-8");
    EXPECT_EQ(r.now.timezone, "Asia/Tokyo");
    EXPECT_TRUE(r.now.egress && r.now.guard);
    EXPECT_EQ(r.warns, std::vector<std::string>{"locale-missing"});
  }
  {
    // The peer speaks but closes before "done", so the answer is incomplete and counts as closed.
    FakeControl f("locale x\n");
    auto st = ctlCall(bg, f.port(), "", "apply", milliseconds(5000), r);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(ErrCtlClosed));
  }
  {
    // Closing without a single byte is a different failure: nothing answered, so the control
    // service counts as unavailable.
    FakeControl f("");
    auto st = ctlCall(bg, f.port(), "", "apply", milliseconds(5000), r);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(ErrCtlUnavailable));
  }
  {
    // The peer stays silent for 3000 ms and the limit is 200 ms, so the limit has to end the call.
    FakeControl f("", milliseconds(3000));
    auto st = ctlCall(bg, f.port(), "", "apply", milliseconds(200), r);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(ErrCtlTimeout));
  }
  {
    // Cancelling ends a silent call at once, as a time-out.
    FakeControl f("", milliseconds(3000));
    auto [ctx, cancel] = bg.with_cancel();
    std::thread t([c = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      c();
    });
    // With a limit of 60 seconds, the cancel after 100 ms is what ends this call within the
    // 3-second hold.
    auto st = ctlCall(ctx, f.port(), "", "apply", milliseconds(60000), r);
    // Joined before the assertions: leaving the block with a running thread object would end the
    // whole process.
    t.join();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(ErrCtlTimeout));
  }
  {
    FakeControl f("done\n");
    ASSERT_TRUE(ctlCall(bg, f.port(), "k3y", "apply", milliseconds(5000), r));
    // The key goes on the first line and the command on the second, each ended by a newline.
    EXPECT_EQ(f.got_, "k3y\napply\n");
  }
}

TEST(VMControl, ResultsAreBoundedAndWarningsRanked) {
  ctlResult r;
  // Nine different codes are added and eight are kept, so a talkative guest cannot make the list
  // grow without limit.
  for (int i = 0; i < 9; ++i) r.add("warn code" + std::to_string(i));
  EXPECT_EQ(r.warns.size(), 8u);
  // The value is cut at 64 characters, so the tail with the semicolon is gone as well.
  r.add("locale " + std::string(100, 'a') + ";rm");
  EXPECT_EQ(r.now.locale.size(), 64u);
  r.add("guard maybe");
  EXPECT_FALSE(r.now.guard);
  // The limit counts kept characters, not bytes read: both bytes of the é are dropped, the dash
  // still fits as the third, and the c is cut.
  EXPECT_EQ(keepChars("ab\xc3\xa9-c", "-", 3), "ab-");

  EXPECT_FALSE(warnProblem({}));
  // The missing guard wins although it comes second, so the choice follows importance and not
  // order. Only one problem is returned.
  EXPECT_EQ(warnProblem({"tz-missing", "guard-unavailable"})->Key,
            "虚拟机里拦不住直连(没有 nft,也没有 iptables):不认代理设置的程序会直接连出去");
  auto other = warnProblem({"odd-step"});
  EXPECT_EQ(other->Key, "虚拟机里切换国家时有一步没做成(%s)");
  // An unknown code is passed on as the argument of the general message, so the user still sees
  // which step failed.
  EXPECT_EQ(other->Args, std::vector<i18n::Arg>{"odd-step"});
}

TEST_F(VMRegionManager, TheControlKeyIsMadeOnceAndPrivate) {
  std::filesystem::create_directories(path("share"));
  auto k = ensureControlKey(path("share"));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->size(), 64u);
  EXPECT_EQ(modeOf(path("share/control.key")), 0600u);
  // The second call must return the stored key; a new one would no longer match what the guest has
  // read from the share.
  EXPECT_EQ(*ensureControlKey(path("share")), *k);
}

}  // namespace
}  // namespace zvt::vm
