/*
 * Drives the real pool, relay and process code against a scripted core executable, and checks what
 * comes out through /proc, pids.json and loopback sockets. The main fixture lays the core out
 * under a temporary home and hands the pool a clock that a test moves by hand; files beside the
 * executable choose how the core behaves and record how often it was launched. Tests either ask
 * the pool for a core, dial a node through it, or go through a relay that reaches the pool by a
 * process-wide setting. VPN hooks and that setting are shared by the whole process, so each user
 * of them restores or clears them.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json/parse.hpp>
#include <openssl/evp.h>

#include "base/file.hpp"
#include "server/egress/relay.hpp"
#include "server/egress/test_proxies.hpp"
#include "server/egress/xray_pool.hpp"
#include "testing/httpfake/http_fake.hpp"

namespace zvt::egress {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using egress::testing::LoopServer;
using egress::testing::make_temp_dir;
using egress::testing::sha;
using egress::testing::slurp;


// Splits a NUL-separated /proc file into its strings. For "run\0-c\0" the cuts fall at 3 and 6,
// and the position after the last one equals the size, so the closing NUL adds no empty entry. A
// last piece without a NUL is kept too.
std::vector<std::string> procArgs(pid_t pid, const char* what) {
  std::string raw = slurp(fmt::format("/proc/{}/{}", pid, what));
  std::vector<std::string> out;
  size_t at = 0;
  while (at < raw.size()) {
    size_t nul = raw.find('\0', at);
    if (nul == std::string::npos) nul = raw.size();
    out.push_back(raw.substr(at, nul - at));
    at = nul + 1;
  }
  return out;
}

// Signal 0 delivers nothing and just asks whether the pid can be signalled. A process that has
// exited but has not been reaped still counts as alive.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Waits (briefly) for a pid that is not our child to go away.
bool gone(pid_t pid) {
  // At most 200 sleeps of 10 ms, so about 2 s before the pid is reported as still there.
  for (int i = 0; i < 200 && alive(pid); ++i) std::this_thread::sleep_for(10ms);
  return !alive(pid);
}

// Expects the file to hold a JSON array of integers. Malformed text makes the parser throw, which
// fails the calling test.
std::vector<int64_t> pidsFile(const std::string& home) {
  std::vector<int64_t> out;
  auto v = boost::json::parse(slurp(home + "/xray/pids.json"));
  for (auto& e : v.as_array()) out.push_back(e.as_int64());
  return out;
}

// The password is part of what sets nodes apart: tests pass "a", "b" and so on with one port to
// get separate cores. The default value is also the text that the secrecy check looks for on disk.
Node nodeTo(int port, std::string pass = "secret-node-pass") {
  return Node{.Proto = "trojan", .Server = "127.0.0.1", .Port = port, .Pass = std::move(pass), .Net = "tcp",
              .Security = "tls"};
}

// A pool whose pinned core is the stand-in, placed where a download would put it.
class Pool : public ::testing::Test {
 protected:
  // Puts the executable in place before any pool exists, so a start needs no download. The folder
  // must exist before the file is written, and the mode must allow execution.
  void SetUp() override {
    home_ = make_temp_dir();
    fs::create_directories(binDir());
    std::string core = slurp(ZVT_FAKECORE);
    egress::testing::write_text(binPath(), core);
    ::chmod(binPath().c_str(), 0755);
    // The last hash is that of the bytes just written, which lets the pool accept the file in
    // place. The archive hash matters to the download test alone, which replaces it before it
    // builds its pool.
    row_ = xrayAsset{"Xray-linux-64.zip", sha("unused"), "xray", sha(core)};
  }
  // Cores run from a folder under the home, so they are stopped before it is removed. A test that
  // builds its pool itself leaves pool_ null. The error_code overload keeps a failed removal from
  // throwing.
  void TearDown() override {
    if (pool_) pool_->StopNodes();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  // Builds a new pool on the same home and drops the fixture's hold on the previous one, which is
  // how the crash tests imitate a server's next start. row_ is read at this point, so a test must
  // change it beforehand.
  std::shared_ptr<xrayPool> pool(xrayOptions o = {}, std::vector<std::string> sources = {}) {
    // The pool's janitor may tick once more after the test ends, so the clock outlives the fixture.
    if (!o.now) o.now = [clock = clock_] { return clock->load(); };
    pool_ = std::make_shared<xrayPool>(o, xrayAssets{{buildKey(), row_}}, std::move(sources));
    // Setting the home also deals with the cores listed by an earlier run: tests read pids.json as
    // "[]" right after this call returns.
    pool_->SetNodeHome(home_);
    return pool_;
  }
  // Selects the core's behaviour through a file in its working folder. Tests write it before the
  // core is started.
  void mode(const std::string& m) { egress::testing::write_text(binDir() + "/fakecore-mode", m + "\n"); }
  // Counts the lines of the launch record. A missing file cannot be opened and gives 0, so
  // deleting it resets the count.
  int launches() {
    std::ifstream in(binDir() + "/fakecore-launches");
    int n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  }
  std::string binDir() { return home_ + "/bin/xray-v26.11.9"; }
  std::string binPath() { return binDir() + "/orvane-xray"; }

  std::string home_;
  xrayAsset row_;
  std::shared_ptr<xrayPool> pool_;
  // Time stands still until a test stores a new value. It starts an hour past the epoch, so a
  // moment such as now minus 1 s is still after the epoch.
  std::shared_ptr<std::atomic<Clock::time_point>> clock_ =
      std::make_shared<std::atomic<Clock::time_point>>(Clock::time_point{} + std::chrono::hours(1));
  // A reference into clock_, so it must stay declared after it: members are initialised in the
  // order of declaration.
  std::atomic<Clock::time_point>& now_ = *clock_;
};

// Two threads dial the same node at once while no core is running yet. Both must end up on a
// single process, so the pool has to make the second caller share the first one's start.
TEST_F(Pool, OneCoreServesEveryDialToItsNode) {
  LoopServer echo(egress::testing::echo);
  ::setenv("TMPDIR", "/tmp", 1);
  auto p = pool();
  Node n = nodeTo(echo.port());
  auto ctx = base::Context::Background();

  // Sized before the threads start, so each writes its own element and the vector never
  // reallocates under them. A failed dial leaves its element null, which the check after the joins
  // catches.
  std::vector<StreamPtr> conns(2);
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i)
    ts.emplace_back([&, i] {
      auto s = p->dialNode(ctx, "example.test:443", n);
      if (s) {
        conns[i] = std::move(*s);
      } else {
        ADD_FAILURE() << s.error().message();
      }
    });
  for (auto& t : ts) t.join();
  ASSERT_TRUE(conns[0] && conns[1]);
  EXPECT_EQ(launches(), 1);
  EXPECT_EQ(p->procCount(), 1u);
  for (auto& c : conns) {
    ASSERT_TRUE(c->write("ping"));
    char buf[4];
    ASSERT_TRUE(read_full(*c, buf, 4));
    EXPECT_EQ(std::string(buf, 4), "ping");
  }

  auto pids = p->pidsForTest();
  ASSERT_EQ(pids.size(), 1u);
  pid_t pid = pids[0];
  EXPECT_EQ(pidsFile(home_), std::vector<int64_t>{pid});
  struct stat st{};
  ASSERT_EQ(::stat((home_ + "/xray/pids.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the list is readable and
  // writable by its owner alone, and its folder is closed to everyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home_ + "/xray").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The command line, the environment and the working folder of the child; the node's
  // secret reaches it on stdin only.
  EXPECT_EQ(procArgs(pid, "cmdline"), (std::vector<std::string>{binPath(), "run", "-c", "stdin:"}));
  std::vector<std::string> env = procArgs(pid, "environ");
  // The child must get these two variables and no others; anything inherited from the test's own
  // environment would make the lists differ. Both are sorted because the order in environ does not
  // matter.
  std::vector<std::string> want{"PATH=" + std::string(std::getenv("PATH")), "TMPDIR=/tmp"};
  std::sort(env.begin(), env.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(env, want);
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/cwd", pid)).string(), binDir());
  // Searches every regular file under the home except the executable, so a configuration saved to
  // disk or a log line holding the password would fail here.
  for (auto& e : fs::recursive_directory_iterator(home_)) {
    if (!e.is_regular_file() || e.path().filename() == "orvane-xray") continue;
    EXPECT_EQ(slurp(e.path()).find("secret-node-pass"), std::string::npos) << e.path();
  }

  // Closing counts the connections down; the inbound's credentials are fresh random ones.
  for (auto& c : conns) c->close();
  // Finds the core already running for this node. Asking for a core does not count as a
  // connection, so active is 0 once both streams are closed.
  auto ps = p->ensure(ctx, false, n);
  ASSERT_TRUE(ps);
  EXPECT_EQ((*ps)->active.load(), 0);
  EXPECT_EQ((*ps)->key, nodeKey(n));
  EXPECT_EQ((*ps)->socks.User.size(), 16u);
  EXPECT_EQ((*ps)->socks.Pass.size(), 32u);
}

// One failing ensure is expected to launch the core twice, so a failed start is tried once more
// before the error comes back. The count is read before the later dial, which may launch cores
// too.
TEST_F(Pool, StartFailuresAndTheirReasons) {
  struct Case {
    const char* mode;
    std::string want;
    int launches;
  };
  const Case cases[] = {
      {"fail-start", "the component for nodes could not start: bad configuration", 2},
      {"in-use", "the component for nodes could not start: port in use", 2},
      {"no-listen", "the component for nodes could not start: not listening", 2},
      // Another process that answers on the port is not the core: never ready.
      {"foreign", "the component for nodes could not start: not listening", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // All cases share one folder, so the records of the previous case are removed before the next
    // one counts.
    fs::remove(binDir() + "/fakecore-launches");
    fs::remove(binDir() + "/fakecore-foreign");
    mode(c.mode);
    xrayOptions o;
    // Bounds the wait for a core to become ready, which the modes that never listen would
    // otherwise stretch.
    o.ready_limit = 1500ms;
    auto p = pool(o);
    auto r = p->ensure(base::Context::Background(), false, nodeTo(9));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrNodeStart));
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(launches(), c.launches);
    // A core that never became ready is killed.
    for (pid_t pid : p->pidsForTest()) EXPECT_TRUE(gone(pid));

    // The same failure seen by a dialler: ensure reports the reason after the colon, while the
    // dial error keeps the general sentence and the unreachable kind.
    auto d = p->dialNode(base::Context::Background(), "example.test:443", nodeTo(9));
    std::ifstream foreign(binDir() + "/fakecore-foreign");
    // The record holds pids of the processes that took the port. They are killed before the next
    // assertion, since a failed ASSERT leaves the test at once and would leave them running.
    for (pid_t f; foreign >> f;) ::kill(f, SIGKILL);
    ASSERT_FALSE(d);
    auto de = DialError::from(d.error());
    ASSERT_TRUE(de);
    EXPECT_EQ(de->Kind, &ErrUnreachable);
    EXPECT_EQ(de->Detail, "the component for nodes could not start");
  }
}

// The system as the VPN bypass sees it: the route to 127.0.0.1 runs through the tunnel
// utun9; with `physical`, en0 reaches the server around it from 192.0.2.10.
class FakeVPN {
 public:
  // Keeps the process-wide hooks as they were and puts them back in the destructor. saved_ has to
  // be filled before set runs, because set starts from a copy of it.
  explicit FakeVPN(bool physical) : saved_(viaHooksNow()) { set(true, physical); }
  ~FakeVPN() { setViaHooks(saved_); }
  void set(bool tunnel, bool physical) {
    std::vector<viaIface> ifs;
    if (tunnel) ifs.push_back({"utun9", true, false, true, {"127.0.0.1"}});
    else ifs.push_back({"lo", true, true, false, {"127.0.0.1"}});
    if (physical) ifs.push_back({"en0", true, false, false, {"192.0.2.10"}});
    viaHooks h = saved_;
    h.systemInterfaces = [ifs] { return ifs; };
    // Every probe succeeds, so a physical interface in the list is enough for a bypass, with no
    // real traffic from 192.0.2.10.
    h.probeFrom = [](const base::Context&, const std::string&, const std::string&, int) { return true; };
    setViaHooks(h);
  }

 private:
  viaHooks saved_;
};

// Just turns the VPN check on in the options. The interfaces it sees come from a FakeVPN, which
// must be installed separately.
xrayOptions withVPN() {
  xrayOptions o;
  o.via.enabled = true;
  return o;
}

// What the first-byte hook hears for connections that end before their first byte.
TEST_F(Pool, FirstByteHookExplainsFromTheLog) {
  LoopServer closer([](int) {});  // accepts and closes at once
  LoopServer echo(egress::testing::echo);
  struct Case {
    const char* mode;
    int port;
    bool tunneled;
    const base::ErrorId* kind;
    std::string detail;
  };
  // The two tunnelled and untunnelled "refused" rows log the same thing, yet the VPN explanation
  // must win over the refused connection. In the last row a null kind stands for success: the echo
  // server answers, so the hook hears no error.
  const Case cases[] = {
      {"refused", closer.port(), false, &ErrUnreachable, "connection refused"},
      {"reality", closer.port(), false, &ErrLoginRejected, "the node rejected the REALITY key"},
      {"refused", closer.port(), true, &ErrUnreachable, "the connection to the node went through a VPN on this computer"},
      {"plain", closer.port(), false, &ErrRefused, "the node closed the connection"},
      {"plain", echo.port(), false, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} tunneled={}", c.mode, c.tunneled));
    mode(c.mode);
    // Installed before the core is started, since the route is judged then. Passing false leaves
    // no physical interface, so no way around the tunnel exists and the core must be marked as
    // tunnelled. The hooks are restored at the end of each round.
    std::optional<FakeVPN> vpn;
    if (c.tunneled) vpn.emplace(false);
    xrayOptions o = c.tunneled ? withVPN() : xrayOptions{};
    o.first_byte_tries = 100;  // a busy machine may pass the core's line on late
    auto p = pool(o);
    Node n = nodeTo(c.port);
    auto proc = p->ensure(base::Context::Background(), false, n);
    ASSERT_TRUE(proc) << proc.error().message();
    EXPECT_EQ((*proc)->tunneled.load(), c.tunneled);
    auto s = p->dialNode(base::Context::Background(), "example.test:443", n);
    ASSERT_TRUE(s) << s.error().message();
    std::vector<std::string> heard;
    ASSERT_TRUE((*s)->on_first_byte([&](const base::Error* e) {
      heard.push_back(e ? DialError::from(*e)->text() : std::string("ok"));
    }));
    ASSERT_TRUE((*s)->write("ping"));
    char buf[4];
    auto r = (*s)->read(buf, sizeof buf);
    // Reading past the end once more must leave heard at one entry: the hook fires a single time
    // per connection.
    if (c.kind != nullptr) (void)(*s)->read(buf, sizeof buf);  // a second end calls no hook again
    ASSERT_EQ(heard.size(), 1u);
    if (c.kind == nullptr) {
      EXPECT_EQ(heard[0], "ok");
      EXPECT_TRUE(r && *r > 0);
    } else {
      EXPECT_EQ(heard[0], (DialError{c.kind, c.detail}.text()));
      // The proxy test's explanation of the same failure.
      auto nf = p->NodeFailure(p->now() - 1s, base::Error("orig"), n);
      // Only the plain, untunnelled close keeps "orig": with nothing in the log to explain it,
      // NodeFailure hands back the error it was given, although the first-byte hook reports a
      // refusal for the same case.
      std::string want = c.mode == std::string("plain") && !c.tunneled ? "orig" : DialError{c.kind, c.detail}.text();
      EXPECT_EQ(nf.message(), want);
    }
    (*s)->close();
    // Ends this round's core, so the next one starts under its own mode.
    p->StopNodes();
  }
  // A connection its own user closes before any byte says nothing.
  mode("refused");
  auto p = pool();
  auto s = p->dialNode(base::Context::Background(), "example.test:443", nodeTo(closer.port()));
  ASSERT_TRUE(s);
  // The hook is set and the stream closed locally before anything is read, so even the read that
  // follows must not call it.
  int calls = 0;
  (*s)->on_first_byte([&](const base::Error*) { ++calls; });
  (*s)->close();
  char b;
  (void)(*s)->read(&b, 1);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(p->NodeFailure(p->now(), base::Error("orig"), nodeTo(4242)).message(), "orig");  // no core for it
}

// With a physical interface present the core is bound to its address, and the address becomes part
// of the key. The same node reached directly has the plain key, so the two routes cannot share a
// process.
TEST_F(Pool, ABypassAddressGetsACoreOfItsOwn) {
  LoopServer echo(egress::testing::echo);
  FakeVPN vpn(true);
  auto p = pool(withVPN());
  auto ctx = base::Context::Background();
  Node n = nodeTo(echo.port());
  auto around = p->ensure(ctx, false, n);
  ASSERT_TRUE(around) << around.error().message();
  EXPECT_EQ((*around)->key, nodeKey(n) + "@192.0.2.10");
  EXPECT_EQ((*around)->bind, "192.0.2.10");
  EXPECT_FALSE((*around)->tunneled.load());

  vpn.set(false, true);  // the VPN is gone: the signature changes once the snapshot is old
  now_.store(now_.load() + 3s);
  auto direct = p->ensure(ctx, false, n);
  ASSERT_TRUE(direct);
  EXPECT_EQ((*direct)->key, nodeKey(n));
  EXPECT_NE(*direct, *around);
  // A change of route does not stop the earlier core; it stays in the pool beside the new one.
  EXPECT_EQ(p->procCount(), 2u);
}

TEST_F(Pool, LeastRecentlyUsedIdleCoreGoesAndTheJanitorStopsIdleOnes) {
  LoopServer echo(egress::testing::echo);
  xrayOptions o;
  // With T as the starting time, a is started at T, b at T+1 and c at T+2. The janitor ticks every
  // 50 ms of real time, but how long a core has been idle is measured on the hand-moved clock.
  o.max_procs = 2;
  o.janitor_every = 50ms;
  auto p = pool(o);
  auto ctx = base::Context::Background();
  auto a = p->ensure(ctx, false, nodeTo(echo.port(), "a"));
  now_.store(now_.load() + 1s);
  auto b = p->ensure(ctx, false, nodeTo(echo.port(), "b"));
  ASSERT_TRUE(a && b);
  // Busy cores are never trimmed: with both in use the pool holds three.
  auto ca = p->dialNode(ctx, "x.test:1", nodeTo(echo.port(), "a"));
  auto cb = p->dialNode(ctx, "x.test:1", nodeTo(echo.port(), "b"));
  ASSERT_TRUE(ca && cb);
  now_.store(now_.load() + 1s);
  auto c = p->ensure(ctx, false, nodeTo(echo.port(), "c"));
  ASSERT_TRUE(c);
  EXPECT_EQ(p->procCount(), 3u);
  // "a" is released and the oldest idle: the next addition trims it, never the new one.
  (*ca)->close();
  // The steps give each core its own last use: a is closed at T+2, b at T+3, c is touched at T+4
  // and d arrives at T+5. Four cores against a cap of two means a and then b must go.
  now_.store(now_.load() + 1s);
  (*cb)->close();
  now_.store(now_.load() + 1s);
  (*c)->touch(now_.load());
  now_.store(now_.load() + 1s);
  auto d = p->ensure(ctx, false, nodeTo(echo.port(), "d"));
  ASSERT_TRUE(d);
  // The deadline uses the real clock, because the process ends in real time while the pool's clock
  // stands still.
  EXPECT_TRUE((*a)->done.wait_until(Clock::now() + 5s));
  EXPECT_EQ(p->procCount(), 2u);  // "b" went too: still over the cap, and idle
  EXPECT_TRUE((*b)->done.wait_until(Clock::now() + 5s));

  // Idle for more than 600 s: stopped at the next tick; a core with a connection stays.
  auto cd = p->dialNode(ctx, "x.test:1", nodeTo(echo.port(), "d"));
  ASSERT_TRUE(cd);
  // c was last used at T+4 and the clock now reads T+606, so it has been idle for 602 s. d is
  // older than the limit as well but holds a connection.
  now_.store(now_.load() + 601s);
  EXPECT_TRUE((*c)->done.wait_until(Clock::now() + 5s));
  // Leaves room for about four more ticks, so a janitor that ignored open connections would have
  // stopped d by now.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE((*d)->done.fired());
  EXPECT_EQ(p->procCount(), 1u);
  (*cd)->close();
}

TEST_F(Pool, AnEndedCoreIsReplacedAndStopNodesEndsThemAll) {
  LoopServer echo(egress::testing::echo);
  auto p = pool();
  auto ctx = base::Context::Background();
  auto first = p->ensure(ctx, false, nodeTo(echo.port()));
  ASSERT_TRUE(first);
  pid_t old = (*first)->pid.load();
  ::kill(old, SIGKILL);
  // Waits until the pool has noticed the death. Without this the next ensure could still be given
  // the dead core.
  ASSERT_TRUE((*first)->done.wait_until(Clock::now() + 5s));
  auto second = p->ensure(ctx, false, nodeTo(echo.port()));
  ASSERT_TRUE(second);
  EXPECT_NE((*second)->pid.load(), old);
  // The dead core's pid has left the file and the replacement's has taken its place, so a later
  // start would not go after a pid that may have been reused.
  EXPECT_EQ(pidsFile(home_), std::vector<int64_t>{(*second)->pid.load()});

  auto other = p->ensure(ctx, false, nodeTo(echo.port(), "other"));
  ASSERT_TRUE(other);
  p->StopNodes();
  // Checked without waiting: StopNodes must not return until every core has ended.
  EXPECT_TRUE((*second)->done.fired());
  EXPECT_TRUE((*other)->done.fired());
  EXPECT_EQ(p->procCount(), 0u);
  p->StopNodes();  // nothing left: returns at once
  // Later starts still work.
  EXPECT_TRUE(p->ensure(ctx, false, nodeTo(echo.port())));
}

TEST_F(Pool, LeftoversOfACrashedRunAreKilledOthersLeftAlone) {
  // A core of an earlier run: the pinned executable with the core's command line.
  base::ProcessSpec core;
  core.program = binPath();
  core.argv = {binPath(), "run", "-c", "stdin:"};
  core.dir = binDir();
  core.in = base::Stdio::Pipe;  // kept open: the core waits for its document
  auto leftover = base::Process::start(core);
  ASSERT_TRUE(leftover);
  // A pid of the list now running something else.
  base::ProcessSpec other;
  other.argv = {"sleep", "60"};
  auto sleeper = base::Process::start(other);
  ASSERT_TRUE(sleeper);
  // The pinned path with another program's command line is not a core either.
  base::ProcessSpec named;
  named.program = "/bin/sleep";
  named.argv = {binPath(), "60"};
  auto impostor = base::Process::start(named);
  ASSERT_TRUE(impostor);

  fs::create_directories(home_ + "/xray");
  // Besides the three processes the list holds 1, 0 and -5. To kill(), 0 means the caller's own
  // process group and a negative number a whole group, so passing these on could hit far more than
  // one core, this test included.
  egress::testing::write_text(home_ + "/xray/pids.json",
                              fmt::format("[{}, {}, {}, 1, 0, -5]", leftover->pid(), sleeper->pid(), impostor->pid()));
  auto p = pool();
  // The leftover was started by this test, so it can be reaped here and its ending signal read.
  // The other two must still be running, which try_wait shows by returning nothing.
  auto st = leftover->wait(base::Context::Background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_FALSE(sleeper->try_wait());
  EXPECT_FALSE(impostor->try_wait());
  // The file is emptied as a whole, including the entries that were left alone.
  EXPECT_EQ(slurp(home_ + "/xray/pids.json"), "[]");
  sleeper->kill_group(SIGKILL);
  impostor->kill_group(SIGKILL);
  (void)sleeper->wait(base::Context::Background());
  (void)impostor->wait(base::Context::Background());

  // A malformed file kills nothing and is emptied.
  egress::testing::write_text(home_ + "/xray/pids.json", "[12, \"x\"");
  pool();
  EXPECT_EQ(slurp(home_ + "/xray/pids.json"), "[]");
}

// The server side of the crash test below: a pool in a process of its own that starts one core
// and then waits to be killed. Runs only when the crash test starts it.
TEST(CrashHelper, StartsACoreAndWaits) {
  const char* home = std::getenv("ZVT_NODE_CRASH_HOME");
  if (home == nullptr) GTEST_SKIP() << "started by Pool.ACrashedServersCoreIsKilledAtTheNextStart";
  LoopServer echo(egress::testing::echo);
  // The parent test's fixture has already put the executable there, so its hash can serve as the
  // pin and nothing is fetched.
  std::string core = slurp(std::string(home) + "/bin/xray-v26.11.9/orvane-xray");
  auto p = std::make_shared<xrayPool>(xrayOptions{},
                                      xrayAssets{{buildKey(), {"Xray-linux-64.zip", sha("-"), "xray", sha(core)}}},
                                      std::vector<std::string>{});
  p->SetNodeHome(home);
  auto r = p->ensure(base::Context::Background(), false, nodeTo(echo.port()));
  ASSERT_TRUE(r) << r.error().message();
  // Never returns. The process ends by SIGKILL, so no destructor runs and the core and its
  // pids.json entry stay behind, as after a real crash.
  for (;;) ::pause();
}

TEST_F(Pool, ACrashedServersCoreIsKilledAtTheNextStart) {
  base::ProcessSpec invocation;
  // Runs this same test binary again, with a filter that selects the helper alone. The home passed
  // in the environment is what keeps the helper from skipping itself.
  invocation.program = "/proc/self/exe";
  invocation.argv = {"egress_test", "--gtest_filter=CrashHelper.StartsACoreAndWaits"};
  auto env = base::Environ::current();
  env.set("ZVT_NODE_CRASH_HOME", home_);
  invocation.env = env;
  invocation.out = base::Stdio::Null;
  auto server = base::Process::start(invocation);
  ASSERT_TRUE(server);
  std::vector<int64_t> listed;
  // Polls for up to 20 s (1000 times 20 ms). An absent file or an empty list means the helper's
  // core is not up yet.
  for (int i = 0; i < 1000 && listed.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    if (fs::exists(home_ + "/xray/pids.json")) listed = pidsFile(home_);
  }
  ASSERT_EQ(listed.size(), 1u);
  pid_t core = static_cast<pid_t>(listed[0]);
  server->kill_group(SIGKILL);  // the server alone: the core has a process group of its own
  (void)server->wait(base::Context::Background());
  EXPECT_TRUE(alive(core));
  EXPECT_EQ(pidsFile(home_), listed);

  pool();  // the next start
  // The core was the killed server's child, not this process's, so its end is polled for instead
  // of waited on.
  EXPECT_TRUE(gone(core));
  EXPECT_EQ(slurp(home_ + "/xray/pids.json"), "[]");
}

// A relay pointed at a node, through the process-wide pool the dialler's hook uses.
class NodeRelay : public Pool {
 protected:
  // Clears the process-wide pool first, so that a relay in a later test cannot reach the pool this
  // fixture is about to stop.
  void TearDown() override {
    setPoolForTest(nullptr);
    Pool::TearDown();
  }
  std::string connectThrough(Relay& r, const std::string& target, const std::string& send) {
    std::string url = r.URL();
    std::string token = url.substr(std::strlen("http://zvt:"), 32);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(r.Port()));
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A silent relay ends the read after 20 s; the loop then stops and returns what has arrived so
    // far.
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The payload travels in the same write as the request head, so the relay must pass on bytes
    // it read along with the head.
    std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nProxy-Authorization: {1}\r\n\r\n{2}", target,
                                  basicAuth("zvt", token), send);
    EXPECT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      // Stops once the head and as many bytes as were sent have come back. For "hello" that is 35
      // for the status line, 4 for the blank line and 5 for the echo: 44 bytes.
      if (out.find("\r\n\r\n") != std::string::npos && out.size() >= out.find("\r\n\r\n") + 4 + send.size()) break;
    }
    ::close(fd);
    return out;
  }
};

TEST_F(NodeRelay, TrafficGoesThroughTheNodesCore) {
  LoopServer echo(egress::testing::echo);
  // The core comes the whole way: zipped with its licence, served on loopback, verified.
  fs::remove(binPath());
  std::string core = slurp(ZVT_FAKECORE);
  std::string dir = make_temp_dir();
  int zerr = 0;
  zip_t* z = zip_open((dir + "/x.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
  // libzip does not copy the buffer and reads it when the archive is closed, so core has to
  // outlive zip_close.
  zip_file_add(z, "xray", zip_source_buffer(z, core.data(), core.size(), 0), 0);
  zip_file_add(z, "LICENSE", zip_source_buffer(z, "licence", 7, 0), 0);
  ASSERT_EQ(zip_close(z), 0);
  std::string archive = slurp(dir + "/x.zip");
  fs::remove_all(dir);
  // Must come before pool(), which takes its copy of the row there; a later change would leave the
  // pool with a hash that does not match the archive.
  row_.zipSHA = sha(archive);
  zvt::testing::HttpFake src([&](const zvt::testing::HttpRequest&) {
    zvt::testing::HttpResponse r;
    r.body = archive;
    return r;
  });
  auto p = pool({}, {src.url() + "/"});
  setPoolForTest(p);
  auto r = Relay::New();
  ASSERT_TRUE(r);
  Node n = nodeTo(echo.port());
  (*r)->Set(Upstream{"trojan", "127.0.0.1", echo.port(), "", "", n});
  std::string got = connectThrough(**r, "far.example.test:443", "hello");
  EXPECT_EQ(got, "HTTP/1.1 200 Connection established\r\n\r\nhello");
  EXPECT_EQ(launches(), 1);
  // A second tunnel must reuse the running core and the unpacked files: still one launch and one
  // request to the source.
  got = connectThrough(**r, "far.example.test:443", "again");
  EXPECT_EQ(got.substr(got.size() - 5), "again");
  EXPECT_EQ(launches(), 1);
  EXPECT_EQ(src.requests().size(), 1u);
  EXPECT_EQ(slurp(binDir() + "/LICENSE"), "licence");
  (*r)->Close();
}

TEST_F(NodeRelay, WithoutPinsNodesAreRefusedAndNothingIsFetched) {
  std::atomic<int> hits{0};
  zvt::testing::HttpFake src([&](const zvt::testing::HttpRequest&) {
    ++hits;
    return zvt::testing::HttpResponse{};
  });
  // Nor a core a package installed: dpkg's records are an empty folder.
  xrayOptions o;
  o.dpkg_dir = make_temp_dir();
  // Built by hand because the fixture's helper adds a row for this build. With an empty table the
  // pool has no core it may fetch, even though a source is given and an executable lies in the
  // home.
  auto p = std::make_shared<xrayPool>(o, xrayAssets{}, std::vector<std::string>{src.url() + "/"});
  p->SetNodeHome(home_);
  setPoolForTest(p);
  auto r = Relay::New();
  ASSERT_TRUE(r);
  Node n = nodeTo(9);
  (*r)->Set(Upstream{"trojan", "127.0.0.1", 9, "", "", n});
  std::string got = connectThrough(**r, "far.example.test:443", "");
  EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.1 502 Bad Gateway");
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4),
            "Orvane: proxy unreachable: nodes are not supported on this computer\n");
  EXPECT_EQ(hits.load(), 0);
  EXPECT_FALSE(fs::exists(binDir() + "/fakecore-launches"));
  (*r)->Close();
}

// Debian's v2ray, run as the pinned core through a wrapper that drops "run", against a
// second v2ray serving the node on loopback.
TEST(RealCore, NodesCarryTrafficThroughV2ray) {
  if (::access("/usr/bin/v2ray", X_OK) != 0) GTEST_SKIP() << "v2ray is not installed";
  LoopServer echo(egress::testing::echo);
  std::string home = make_temp_dir();
  std::string dir = home + "/bin/xray-v26.11.9";
  fs::create_directories(dir);
  std::string wrapper = slurp(ZVT_V2RAYCORE);
  egress::testing::write_text(dir + "/orvane-xray", wrapper);
  ::chmod((dir + "/orvane-xray").c_str(), 0755);
  auto p = std::make_shared<xrayPool>(xrayOptions{},
                                      xrayAssets{{buildKey(), {"Xray-linux-64.zip", sha("-"), "xray", sha(wrapper)}}},
                                      std::vector<std::string>{});
  p->SetNodeHome(home);

  const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  struct Case {
    const char* name;
    Node node;
    std::string inbound;  // the server side's inbound, %d for its port
  };
  const Case cases[] = {
      {"vmess tcp", Node{.Proto = "vmess", .Server = "127.0.0.1", .ID = uuid, .Method = "auto", .Net = "tcp"},
       R"({"protocol":"vmess","settings":{"clients":[{"id":"%U","alterId":0}]}})"},
      {"vmess ws", Node{.Proto = "vmess", .Server = "127.0.0.1", .ID = uuid, .Method = "auto", .Net = "ws", .Path = "/w"},
       R"({"protocol":"vmess","settings":{"clients":[{"id":"%U","alterId":0}]},"streamSettings":{"network":"ws","wsSettings":{"path":"/w"}}})"},
      {"vless tcp", Node{.Proto = "vless", .Server = "127.0.0.1", .ID = uuid, .Net = "tcp", .Security = "none"},
       R"({"protocol":"vless","settings":{"clients":[{"id":"%U"}],"decryption":"none"}})"},
      {"shadowsocks", Node{.Proto = "ss", .Server = "127.0.0.1", .Pass = "sspass", .Method = "aes-128-gcm"},
       R"({"protocol":"shadowsocks","settings":{"method":"aes-128-gcm","password":"sspass","network":"tcp"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = egress::testing::free_port();
    std::string in = c.inbound;
    in.replace(in.find('{') + 1, 0, fmt::format(R"("listen":"127.0.0.1","port":{},)", port));
    if (auto u = in.find("%U"); u != std::string::npos) in.replace(u, 2, uuid);
    // Doubled braces are how fmt writes a literal one; the single pair marks where the inbound
    // goes.
    std::string conf = fmt::format(R"({{"log":{{"loglevel":"warning"}},"inbounds":[{}],"outbounds":[{{"protocol":"freedom"}}]}})", in);
    std::string cfile = home + "/server.json";
    egress::testing::write_text(cfile, conf);
    base::ProcessSpec invocation;
    invocation.argv = {"/usr/bin/v2ray", "-config", cfile};
    invocation.new_process_group = true;
    invocation.out = base::Stdio::Null;
    auto server = base::Process::start(invocation);
    ASSERT_TRUE(server);
    // Waits up to 6 s for the server to listen, since a dial made earlier would fail for want of a
    // peer.
    for (int i = 0; i < 300 && !egress::testing::port_open(port); ++i) std::this_thread::sleep_for(20ms);

    Node n = c.node;
    // The port is picked afresh in each round, so it is filled in here, before the node is
    // normalised and checked.
    n.Port = port;
    n = n.Normalize();
    ASSERT_TRUE(n.Check()) << n.Check().error().message();
    auto s = p->dialNode(base::Context::Background(), fmt::format("127.0.0.1:{}", echo.port()), n);
    ASSERT_TRUE(s) << s.error().message();
    bool first = false;
    (*s)->on_first_byte([&](const base::Error* e) { first = e == nullptr; });
    ASSERT_TRUE((*s)->write("through a real core"));
    // Exactly the length of the text sent, with no room for a terminator; the string is built from
    // the size.
    char buf[19];
    ASSERT_TRUE(read_full(**s, buf, sizeof buf));
    EXPECT_EQ(std::string(buf, sizeof buf), "through a real core");
    EXPECT_TRUE(first);
    (*s)->close();
    p->StopNodes();
    server->kill_group(SIGKILL);
    (void)server->wait(base::Context::Background());
  }
  fs::remove_all(home);
}

}  // namespace
}  // namespace zvt::egress
