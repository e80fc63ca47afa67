#include "app/core/supervisor.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/core/ctlclient.hpp"
#include "app/core/daemonconfig.hpp"
#include "app/core/manualloop.hpp"
#include "app/core/serverlog.hpp"
#include "app/core/settings.hpp"
#include "base/file.hpp"
#include "base/strings.hpp"
#include "testing/run/free_port.hpp"
#include "testing/run/log_capture.hpp"
#include "testing/run/zvt_run.hpp"

namespace orvane {
namespace {

namespace base = zvt::base;
using namespace std::chrono_literals;

std::string fakeZvt() {
  std::string zvt = zvt::testing::ZvtBinary();
  return zvt.substr(0, zvt.rfind('/')) + "/../testing/fakezvt/orvane-fakezvt";
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

std::string readText(const std::string& path) { return base::read_file(path).value_or(""); }

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Loops outlive their test: a background step may still post to one after the test ended.
testing::ManualLoop& newLoop() {
  // Never destroyed: a background step may post to one while the program exits.
  static auto& loops = *new std::deque<testing::ManualLoop>;
  return loops.emplace_back();
}

// One supervised server on a temporary home.
struct Rig {
  zvt::testing::TempHome home;
  testing::ManualLoop& loop = newLoop();
  DaemonConfig config;
  DaemonSupervisor::Options options;
  std::unique_ptr<DaemonSupervisor> sup;
  std::vector<pid_t> strays;  // servers the test started itself

  // A real zvt, or the fake when `script` is given.
  explicit Rig(std::optional<std::string> script = std::nullopt, std::vector<std::string> appExtra = {}) {
    config.home = home.path();
    config.stateDir = home.state_dir();
    if (script) {
      config.zvtURL = fakeZvt();
      writeFile(scriptPath(), *script);
      appExtra.push_back("ORVANE_FAKEZVT_SCRIPT=" + scriptPath());
    } else {
      config.zvtURL = zvt::testing::ZvtBinary();
      config.extraArgs = {"-addr", "127.0.0.1:" + zvt::testing::FreePort(), "-relay-url", "off"};
    }
    appExtra.push_back("ZVT_PUBLIC_IP_URLS=http://127.0.0.1:1");
    options.env.appEnv = envMap(zvt::testing::ZvtEnviron(home, appExtra));
    options.env.shell = "/bin/sh";
    options.env.lookup = [](const std::string&) { return std::optional<std::string>(); };
  }
  ~Rig() {
    pid_t child = sup ? sup->childPid() : 0;
    sup.reset();
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    for (pid_t p : strays) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }
  std::string scriptPath() const { return home.path() + "/script.json"; }
  std::string recordPath() const { return home.path() + "/record"; }
  std::string logText() const { return readText(config.logFile()); }
  size_t launches() const { return count(logText(), "──── Orvane "); }

  DaemonSupervisor& make() {
    sup = std::make_unique<DaemonSupervisor>(loop, config, options);
    return *sup;
  }
  // Runs the loop with its clock running a little ahead of real time.
  bool pump(const std::function<bool()>& pred, std::chrono::milliseconds real = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + real;
    while (std::chrono::steady_clock::now() < deadline) {
      loop.runPending();
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
      loop.advance(25ms);
    }
    return pred();
  }
  // Runs what is ready without moving the clock.
  bool settle(const std::function<bool()>& pred, std::chrono::milliseconds real = 20s) {
    return loop.runUntil(pred, real);
  }
  // A server started by hand: real zvt, or the fake with the rig's script.
  pid_t startByHand(std::vector<std::string> env = {}) {
    base::ProcessSpec invocation;
    invocation.argv = {config.zvtURL};
    invocation.argv.insert(invocation.argv.end(), config.extraArgs.begin(), config.extraArgs.end());
    env.push_back("ZVT_PUBLIC_IP_URLS=http://127.0.0.1:1");
    bool scripted = false;
    for (const auto& e : env) scripted = scripted || e.starts_with("ORVANE_FAKEZVT_SCRIPT=");
    if (config.zvtURL == fakeZvt() && !scripted) env.push_back("ORVANE_FAKEZVT_SCRIPT=" + scriptPath());
    invocation.env = zvt::testing::ZvtEnviron(home, env);
    invocation.out = base::Stdio::Null;
    invocation.err = base::Stdio::Null;
    auto p = base::Process::start(invocation);
    EXPECT_TRUE(p);
    if (!p) return 0;
    pid_t pid = p->pid();
    strays.push_back(pid);
    for (int i = 0; i < 300; ++i) {
      auto s = fetchStatus(config.ctlSocket());
      if (s && s->ready) break;
      std::this_thread::sleep_for(50ms);
    }
    return pid;
  }
};

std::string environOf(pid_t pid) {
  std::string raw = readText("/proc/" + std::to_string(pid) + "/environ");
  std::string out;
  for (auto e : base::split(raw, '\0')) out += std::string(e) + "\n";
  return out;
}

bool exited(pid_t pid) {
  int st = 0;
  return ::waitpid(pid, &st, WNOHANG) == pid || (::kill(pid, 0) != 0 && errno == ESRCH);
}

TEST(Phase, EqualityAndText) {
  struct Case {
    Phase p;
    const char* text;
  };
  const Case cases[] = {
      {Phase::of(Phase::idle), "idle"},
      {Phase::of(Phase::starting), "starting"},
      {Phase::of(Phase::missingBinary), "missingBinary"},
      {Phase::makeExternal(4242, true), "external(pid: 4242, launchAgent: true)"},
      {Phase::makeFailed("fatal: boom"), "failed(\"fatal: boom\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.p.text(), c.text);
  EXPECT_EQ(Phase::makeExternal(1, false), Phase::makeExternal(1, false));
  EXPECT_FALSE(Phase::makeExternal(1, false) == Phase::makeExternal(1, true));
  EXPECT_FALSE(Phase::makeExternal(1, false) == Phase::makeExternal(2, false));
  EXPECT_FALSE(Phase::makeFailed("a") == Phase::makeFailed("b"));
  EXPECT_EQ(Phase::of(Phase::stopped), Phase::of(Phase::stopped));
  EXPECT_EQ(takeOverFailedText(false), "The existing service did not exit, so the takeover failed.");
  EXPECT_EQ(takeOverFailedText(true), "原来的服务没有退出,接管没成功。");
  EXPECT_EQ(keepsExitingText(true), "服务反复退出。");
  EXPECT_EQ(couldNotStartPrefix(true), "无法启动服务:");
}

// A handle is opened only on the process the lock names; it signals that process alone.
TEST(PidFd, OpensOnlyTheLockHolder) {
  Rig rig("{}");
  const pid_t server = rig.startByHand();
  ASSERT_EQ(InstanceLock::holder(rig.config.lockFile()), server);
  base::ProcessSpec invocation;
  invocation.argv = {"sleep", "30"};
  auto other = base::Process::start(invocation);
  ASSERT_TRUE(other);
  rig.strays.push_back(other->pid());

  EXPECT_FALSE(PidFd::openHolder(other->pid(), rig.config.lockFile()).valid());
  EXPECT_FALSE(PidFd::openHolder(server, rig.home.path() + "/nothing.lock").valid());
  PidFd held = PidFd::openHolder(server, rig.config.lockFile());
  ASSERT_TRUE(held.valid());
  PidFd copy = held.dup();
  held = PidFd();
  ASSERT_TRUE(copy.valid());
  EXPECT_TRUE(copy.alive());
  EXPECT_FALSE(copy.waitGone(0.2));
  EXPECT_TRUE(copy.signal(SIGTERM));
  EXPECT_TRUE(copy.waitGone(10));
  EXPECT_FALSE(copy.alive());
  ::waitpid(server, nullptr, 0);
  rig.strays.erase(rig.strays.begin());
  EXPECT_FALSE(copy.signal(SIGTERM)) << "a reaped process takes no signal";
  EXPECT_TRUE(PidFd::open(other->pid()).alive());
}

// boot launches the real server with the login shell's environment and the app's log banner;
// stop asks it over the socket and it goes without a signal.
TEST(Supervisor, BootLaunchesTheServerWithTheProfileEnvironment) {
  zvt::testing::LogCapture applog;
  Rig rig(std::nullopt, {"CLAUDECODE=1", "ANTHROPIC_BASE_URL=http://127.0.0.1:9", "SHLVL=3"});
  writeFile(rig.home.path() + "/.bash_profile", "echo hello\nexport FROM_PROFILE=1\nexport KG_STATE=/tmp/x\n");
  rig.options.env.shell = "/bin/bash";
  int changes = 0;
  auto& sup = rig.make();
  sup.observe([&] { ++changes; });
  sup.boot();
  ASSERT_TRUE(rig.pump([&] { return sup.phase().is(Phase::running); })) << sup.phase().text() << rig.logText();
  EXPECT_GT(changes, 0);
  ASSERT_GT(sup.childPid(), 0);
  ASSERT_TRUE(sup.status());
  EXPECT_EQ(sup.status()->pid, sup.childPid());
  EXPECT_TRUE(sup.status()->appManaged);
  // The version probe runs beside the launch.
  ASSERT_TRUE(rig.pump([&] { return sup.bundledVersion().has_value(); }));
  EXPECT_EQ(sup.bundledVersion(), sup.status()->version);
  EXPECT_FALSE(sup.isStale());

  const std::string env = environOf(sup.childPid());
  EXPECT_NE(env.find("\nFROM_PROFILE=1\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nZVT_APP_MANAGED=1\n"), std::string::npos);
  for (const char* gone : {"KG_STATE=", "SHLVL=", "PWD=", "OLDPWD=", "_=", "ANTHROPIC_BASE_URL=", "CLAUDECODE="}) {
    EXPECT_EQ(("\n" + env).find("\n" + std::string(gone)), std::string::npos) << gone;
  }
  const std::string log = rig.logText();
  const std::string head = "\n──── Orvane " + appVersion() + " · starting the service · ";
  EXPECT_EQ(log.substr(0, head.size()), head);
  EXPECT_NE(log.find(" +0000 ────\n"), std::string::npos);
  EXPECT_NE(applog.text().find("supervisor: phase idle → starting"), std::string::npos) << applog.text();

  // A unit file beside the app's own server is a stale notice until `zvt down` removes it.
  ASSERT_TRUE(base::make_dirs(rig.home.path() + "/.config/systemd/user", 0700));
  writeFile(rig.config.launchAgentPlist(), "[Service]\n");
  ASSERT_TRUE(rig.pump([&] { return sup.staleLaunchAgent(); }));
  bool removed = false;
  sup.removeLaunchAgent([&] { removed = true; });
  ASSERT_TRUE(rig.settle([&] { return removed; }));
  EXPECT_FALSE(std::ifstream(rig.config.launchAgentPlist()).good());
  EXPECT_FALSE(sup.staleLaunchAgent());

  // stop: "shutdown" does it, with the loop's clock never reaching the SIGTERM at 15 s.
  const pid_t child = sup.childPid();
  bool stopped = false;
  sup.stop([&] { stopped = true; });
  EXPECT_TRUE(sup.phase().is(Phase::stopping));
  ASSERT_TRUE(rig.settle([&] { return stopped; }));
  EXPECT_TRUE(sup.phase().is(Phase::stopped));
  EXPECT_EQ(sup.childPid(), 0);
  EXPECT_FALSE(sup.status());
  EXPECT_TRUE(exited(child));
  EXPECT_FALSE(InstanceLock::holder(rig.config.lockFile()));
}

// A profile that hangs when interactive costs the first attempt; the second still brings
// the profile's variables to the server.
TEST(Supervisor, ProfileThatHangsWhenInteractive) {
  Rig rig;
  writeFile(rig.home.path() + "/.bash_profile", "export FROM_PROFILE=1\ncase $- in *i*) sleep 30;; esac\n");
  rig.options.env.shell = "/bin/bash";
  auto& sup = rig.make();
  sup.boot();
  ASSERT_TRUE(rig.pump([&] { return sup.childPid() > 0; })) << sup.phase().text();
  EXPECT_NE(environOf(sup.childPid()).find("\nFROM_PROFILE=1\n"), std::string::npos);
  ASSERT_TRUE(sup.cachedEnv());
  EXPECT_EQ(sup.cachedEnv()->at("FROM_PROFILE"), "1");
}

// A server of an earlier app run is adopted; killed, it is found gone and not relaunched.
TEST(Supervisor, AdoptsAnAppManagedServer) {
  Rig rig;
  const pid_t server = rig.startByHand({"ZVT_APP_MANAGED=1"});
  auto& sup = rig.make();
  sup.boot();
  ASSERT_TRUE(rig.pump([&] { return sup.phase().is(Phase::running); })) << sup.phase().text();
  EXPECT_EQ(sup.childPid(), 0);
  EXPECT_EQ(sup.status()->pid, server);
  EXPECT_EQ(rig.launches(), 0u);

  ::kill(server, SIGKILL);
  ASSERT_TRUE(rig.pump([&] { return sup.phase().is(Phase::stopped); })) << sup.phase().text();
  EXPECT_FALSE(sup.status());
  rig.pump([] { return false; }, 3s);  // a few more polls
  EXPECT_TRUE(sup.phase().is(Phase::stopped));
  EXPECT_EQ(rig.launches(), 0u);
  EXPECT_FALSE(sup.prepareForExit());
}

// A status that says app-managed but names a pid that does not hold the lock (this app's
// own, a stranger's, or the server's while nobody holds the lock) is shown as a server the
// app does not manage: nothing to stop or wait for at the quit.
TEST(Supervisor, AStatusNotTiedToTheLockHolderIsNotAdopted) {
  pid_t stranger = ::fork();
  if (stranger == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(stranger, 0);
  struct Case {
    const char* what;
    std::string pid;  // empty: the fake's own
    bool lock;
  } cases[] = {
      {"the app's own pid", std::to_string(::getpid()), true},
      {"a stranger's pid", std::to_string(stranger), true},
      {"the server's pid, no lock held", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig("{}");
    std::string script = std::string(R"({"lock": )") + (c.lock ? "true" : "false");
    if (!c.pid.empty()) {
      const std::string status = R"({"version":"0.0.0-fake","pid":)" + c.pid +
                                 R"(,"startedAt":1,"ready":true,"appManaged":true})";
      script += R"(, "statusReply": ")" + replaced(status, "\"", "\\\"") + "\"";
    }
    writeFile(rig.scriptPath(), script + "}");
    rig.startByHand({"ZVT_APP_MANAGED=1"});
    auto& sup = rig.make();
    sup.boot();
    ASSERT_TRUE(rig.pump([&] { return sup.phase().is(Phase::external); })) << sup.phase().text();
    EXPECT_EQ(sup.adoptedPid(), 0);
    EXPECT_EQ(sup.childPid(), 0);
    ASSERT_TRUE(sup.status());
    EXPECT_FALSE(sup.status()->appManaged);
    EXPECT_FALSE(sup.prepareForExit());
    EXPECT_EQ(rig.launches(), 0u);
    EXPECT_TRUE(isAlive(stranger));
  }
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
}

// The first status, asked before the supervisor exists, decides at boot: a reply already in
// adopts its server before boot returns, with the handle the quit needs; one still on its
// way is waited for; with nothing answering, the server is launched.
TEST(Supervisor, BootTakesTheEarlyStatus) {
  {  // in already
    Rig rig;
    const pid_t server = rig.startByHand({"ZVT_APP_MANAGED=1"});
    EarlyStatus first = requestStatusEarly(rig.config);
    first.wait();
    ASSERT_TRUE(first.get().status);
    EXPECT_EQ(first.get().holder.pid(), server);
    auto& sup = rig.make();
    sup.boot(first);
    EXPECT_TRUE(sup.phase().is(Phase::running)) << sup.phase().text();
    ASSERT_TRUE(sup.status());
    EXPECT_EQ(sup.status()->pid, server);
    auto job = sup.prepareForExit();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->pid, server);
    EXPECT_EQ(job->process.pid(), server);
    EXPECT_TRUE(job->process.alive());
    EXPECT_EQ(rig.launches(), 0u);
  }
  {  // still on its way, and without a handle: the supervisor opens its own
    Rig rig;
    const pid_t server = rig.startByHand({"ZVT_APP_MANAGED=1"});
    std::promise<EarlyReply> later;
    auto& sup = rig.make();
    sup.boot(later.get_future().share());
    rig.settle([] { return false; }, 200ms);
    EXPECT_TRUE(sup.phase().is(Phase::idle)) << sup.phase().text();
    later.set_value(EarlyReply{fetchStatus(rig.config.ctlSocket()), {}});
    ASSERT_TRUE(rig.settle([&] { return sup.phase().is(Phase::running); })) << sup.phase().text();
    EXPECT_EQ(sup.status()->pid, server);
    auto job = sup.prepareForExit();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->process.pid(), server);
    EXPECT_TRUE(job->process.alive());
  }
  {  // nothing answers
    Rig rig("{}");
    EarlyStatus first = requestStatusEarly(rig.config);
    first.wait();
    EXPECT_FALSE(first.get().status);
    EXPECT_FALSE(first.get().holder.valid());
    auto& sup = rig.make();
    sup.boot(first);
    ASSERT_TRUE(rig.pump([&] { return sup.phase().is(Phase::running); })) << sup.phase().text();
    EXPECT_EQ(rig.launches(), 1u);
    EXPECT_EQ(sup.status()->pid, sup.childPid());
  }
}

// The status does not wait for the version probe: the server is adopted while `zvt version`
// still runs, and the outdated-server check follows once the version is in.
TEST(Supervisor, AdoptsWhileTheVersionIsAsked) {
  Rig rig;
  const std::string real = rig.config.zvtURL;
  rig.config.zvtURL = rig.home.path() + "/zvt-slow-version";
  writeFile(rig.config.zvtURL,
            "#!/bin/sh\nif [ \"$1\" = version ]; then sleep 2; echo 'zvt 9.9.9'; exit 0; fi\nexec '" + real +
                "' \"$@\"\n",
            0755);
  const pid_t server = rig.startByHand({"ZVT_APP_MANAGED=1"});
  auto& sup = rig.make();
  sup.boot();
  ASSERT_TRUE(rig.settle([&] { return sup.phase().is(Phase::running); })) << sup.phase().text();
  EXPECT_EQ(sup.status()->pid, server);
  EXPECT_FALSE(sup.bundledVersion());
  EXPECT_FALSE(sup.isStale());
  ASSERT_TRUE(rig.settle([&] { return sup.bundledVersion().has_value(); }));
  EXPECT_EQ(*sup.bundledVersion(), "9.9.9");
  EXPECT_TRUE(sup.isStale());
}

// A hand-started server is shown as external, logged once, and let go when it exits;
// prepareForExit leaves it alone.
TEST(Supervisor, ShowsAServerStartedByHand) {
  zvt::testing::LogCapture applog;
  Rig rig;
  const pid_t server = rig.startByHand();
  auto& sup = rig.make();
  sup.boot();
  ASSERT_TRUE(rig.pump([&] { return sup.phase().is(Phase::external); })) << sup.phase().text();
  EXPECT_EQ(sup.phase(), Phase::makeExternal(server, false));
  rig.pump([] { return false; }, 5s);  // two polls answer with the same pid
  const std::string line = "→ external(pid: " + std::to_string(server) + ", launchAgent: false)";
  EXPECT_EQ(count(applog.text(), line), 1u) << applog.text();
  EXPECT_FALSE(sup.prepareForExit());
  bool done = false;
  sup.stop([&] { done = true; });  // not ours: nothing happens to it
  EXPECT_TRUE(done);
  EXPECT_EQ(sup.phase(), Phase::makeExternal(server, false));

  ::kill(server, SIGTERM);
  ASSERT_TRUE(rig.pump([&] { return sup.phase().is(Phase::stopped); })) << sup.phase().text();
  EXPECT_EQ(rig.launches(), 0u);
}

// A server the user manager runs from the unit file: launchAgent, no stale notice while it
// is external; the take-over runs `zvt down` first, and the app's own child takes its place.
TEST(Supervisor, TakesOverAServerOfTheUnitFile) {
  Rig rig;
  const std::string bin = rig.home.path() + "/bin";
  ::mkdir(bin.c_str(), 0700);
  const std::string pidFile = rig.home.path() + "/unit.pid";
  writeFile(bin + "/systemctl",
            "#!/bin/sh\necho \"$@\" >> " + rig.home.path() +
                "/systemctl.calls\n"
                "case \"$*\" in *show*MainPID*) echo \"MainPID=$(cat " + pidFile + ")\";;\n"
                "  *disable*) kill $(cat " + pidFile + ");;\nesac\nexit 0\n",
            0755);
  const std::string oldPath = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  rig.options.env.appEnv = envMap(zvt::testing::ZvtEnviron(rig.home, {"ZVT_PUBLIC_IP_URLS=http://127.0.0.1:1"}));
  const std::string unitDir = rig.home.path() + "/.config/systemd/user";
  ASSERT_TRUE(base::make_dirs(unitDir, 0700));
  writeFile(rig.config.launchAgentPlist(), "[Service]\n");

  const pid_t server = rig.startByHand();
  writeFile(pidFile, std::to_string(server));
  const std::string key = readText(rig.home.state_dir() + "/token");
  auto& sup = rig.make();
  sup.boot();
  ASSERT_TRUE(rig.pump([&] { return sup.phase().is(Phase::external); })) << sup.phase().text();
  EXPECT_EQ(sup.phase(), Phase::makeExternal(server, true));
  EXPECT_FALSE(sup.staleLaunchAgent());

  bool done = false;
  sup.takeOver([&] { done = true; });
  EXPECT_TRUE(sup.phase().is(Phase::stopping));
  ASSERT_TRUE(rig.pump([&] { return done && sup.phase().is(Phase::running); }, 40s)) << sup.phase().text();
  ::setenv("PATH", oldPath.c_str(), 1);
  EXPECT_FALSE(sup.lastError());
  EXPECT_FALSE(std::ifstream(rig.config.launchAgentPlist()).good());
  EXPECT_FALSE(sup.staleLaunchAgent());
  EXPECT_TRUE(exited(server));
  EXPECT_GT(sup.childPid(), 0);
  EXPECT_EQ(InstanceLock::holder(rig.config.lockFile()), sup.childPid());
  EXPECT_EQ(readText(rig.home.state_dir() + "/token"), key);
}

// Without a unit file: "shutdown" frees the instance and the app launches its own.
TEST(Supervisor, TakesOverAHandStartedServer) {
  Rig rig;
  const pid_t server = rig.startByHand();
  const std::string key = readText(rig.home.state_dir() + "/token");
  ASSERT_FALSE(key.empty());
  auto& sup = rig.make();
  sup.boot();
  ASSERT_TRUE(rig.pump([&] { return sup.phase().is(Phase::external); })) << sup.phase().text();
  bool done = false;
  sup.takeOver([&] { done = true; });
  ASSERT_TRUE(rig.pump([&] { return done && sup.phase().is(Phase::running); }, 40s)) << sup.phase().text();
  EXPECT_TRUE(exited(server));
  EXPECT_EQ(InstanceLock::holder(rig.config.lockFile()), sup.childPid());
  EXPECT_EQ(readText(rig.home.state_dir() + "/token"), key);

  // Quitting stops our own server through the job.
  auto job = sup.prepareForExit();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->pid, sup.childPid());
  EXPECT_EQ(job->socketPath, rig.config.ctlSocket());
  std::thread([&] { job->run(); }).join();
  EXPECT_TRUE(job->waitGone(0));
}

// The crash policy, on the loop's clock: 1, 2, 4, 8 s, then the log's last complaint.
TEST(Supervisor, RelaunchesAfterCrashesThenFails) {
  Rig rig(R"({"print": ["starting up", "fatal: boom"], "exit": 1})");
  auto& sup = rig.make();
  sup.boot();
  for (size_t n = 1; n <= 4; ++n) {
    ASSERT_TRUE(rig.settle([&] { return rig.launches() == n && sup.childPid() == 0 && sup.phase().is(Phase::starting); }))
        << n << " " << sup.phase().text();
    const auto delay = std::chrono::seconds(1 << (n - 1));
    rig.loop.advance(delay - 10ms);
    rig.settle([] { return false; }, 300ms);
    EXPECT_EQ(rig.launches(), n) << "relaunched early after crash " << n;
    rig.loop.advance(10ms);
  }
  ASSERT_TRUE(rig.settle([&] { return sup.phase().is(Phase::failed); })) << sup.phase().text();
  EXPECT_EQ(sup.phase(), Phase::makeFailed("fatal: boom"));
  EXPECT_EQ(rig.launches(), 5u);
  rig.loop.advance(20s);
  EXPECT_EQ(rig.launches(), 5u);

  // start clears the count and tries again.
  sup.start();
  ASSERT_TRUE(rig.settle([&] { return rig.launches() == 6; }));
}

// A stop while the launch still builds the environment: the build's end spawns nothing.
TEST(Supervisor, StopWhileTheEnvironmentIsBuilt) {
  Rig rig("{}");
  writeFile(rig.home.path() + "/.profile", "sleep 2\n");
  auto& sup = rig.make();
  sup.boot();
  ASSERT_TRUE(rig.settle([&] { return sup.phase().is(Phase::starting); })) << sup.phase().text();
  ASSERT_FALSE(sup.cachedEnv());
  bool done = false;
  sup.stop([&] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_TRUE(sup.phase().is(Phase::stopped));
  ASSERT_TRUE(rig.settle([&] { return sup.cachedEnv().has_value(); }));
  rig.pump([] { return false; }, 1s);
  EXPECT_EQ(sup.childPid(), 0);
  EXPECT_EQ(rig.launches(), 0u);
  EXPECT_TRUE(sup.phase().is(Phase::stopped));
}

// restart: the running child stops, and a new one takes its place.
TEST(Supervisor, RestartLaunchesANewChild) {
  Rig rig("{}");
  auto& sup = rig.make();
  sup.boot();
  ASSERT_TRUE(rig.pump([&] { return sup.phase().is(Phase::running); })) << sup.phase().text();
  const pid_t first = sup.childPid();
  bool done = false;
  sup.restart([&] { done = true; });
  EXPECT_TRUE(sup.phase().is(Phase::stopping));
  ASSERT_TRUE(rig.settle([&] { return done; }));
  EXPECT_TRUE(exited(first));
  ASSERT_TRUE(rig.pump([&] { return sup.phase().is(Phase::running); })) << sup.phase().text();
  EXPECT_GT(sup.childPid(), 0);
  EXPECT_NE(sup.childPid(), first);
  EXPECT_EQ(rig.launches(), 2u);
}

TEST(Supervisor, ExitsThatAreNotCrashLoops) {
  {  // a log of banners only
    Rig rig(R"({"exit": 1})");
    auto& sup = rig.make();
    sup.boot();
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(rig.settle([&] { return rig.launches() == size_t(i + 1) && sup.childPid() == 0; }));
      rig.loop.advance(8s);
    }
    ASSERT_TRUE(rig.settle([&] { return sup.phase().is(Phase::failed); }));
    EXPECT_EQ(sup.phase().message, "The service keeps exiting.");
  }
  {  // crashes more than two minutes apart never add up
    Rig rig(R"({"exit": 1})");
    auto& sup = rig.make();
    sup.boot();
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(rig.settle([&] { return rig.launches() == size_t(i + 1) && sup.childPid() == 0; }));
      EXPECT_TRUE(sup.phase().is(Phase::starting));
      rig.loop.advance(120s);
      rig.loop.advance(1s);
    }
  }
  {  // stop while a relaunch is pending: nothing is signalled or relaunched
    Rig rig(R"({"exit": 1})");
    auto& sup = rig.make();
    sup.boot();
    ASSERT_TRUE(rig.settle([&] { return rig.launches() == 1 && sup.childPid() == 0; }));
    ASSERT_TRUE(sup.phase().is(Phase::starting));
    bool done = false;
    sup.stop([&] { done = true; });
    EXPECT_TRUE(done);
    EXPECT_TRUE(sup.phase().is(Phase::stopped));
    rig.loop.advance(20s);
    rig.settle([] { return false; }, 300ms);
    EXPECT_EQ(rig.launches(), 1u);
    EXPECT_TRUE(sup.phase().is(Phase::stopped));
  }
  {  // a clean exit: stopped, no relaunch
    Rig rig(R"({"exit": 0})");
    auto& sup = rig.make();
    sup.boot();
    ASSERT_TRUE(rig.settle([&] { return sup.phase().is(Phase::stopped); })) << sup.phase().text();
    rig.loop.advance(20s);
    EXPECT_EQ(rig.launches(), 1u);
  }
}

// The own child exits while another server holds the instance: that one is shown, and the
// exit is no crash.
TEST(Supervisor, ExitWhileAnotherHoldsTheInstance) {
  Rig rig(R"({"lock": false, "exit": 1, "exitAfterMs": 1500})");
  auto& sup = rig.make();
  sup.boot();
  ASSERT_TRUE(rig.settle([&] { return sup.childPid() > 0; }));
  const std::string other = rig.home.path() + "/other.json";
  writeFile(other, "{}");
  const pid_t server = rig.startByHand({"ORVANE_FAKEZVT_SCRIPT=" + other});
  ASSERT_TRUE(rig.settle([&] { return sup.childPid() == 0 && sup.phase().is(Phase::external); }))
      << sup.phase().text();
  EXPECT_EQ(sup.phase(), Phase::makeExternal(server, false));
  rig.loop.advance(10s);
  rig.settle([] { return false; }, 300ms);
  EXPECT_EQ(sup.phase(), Phase::makeExternal(server, false));
  EXPECT_EQ(rig.launches(), 1u);
}

TEST(Supervisor, ServerFileProblems) {
  {  // missing
    Rig rig;
    rig.config.zvtURL = rig.home.path() + "/nothing/zvt";
    auto& sup = rig.make();
    sup.boot();
    ASSERT_TRUE(rig.settle([&] { return sup.phase().is(Phase::missingBinary); }));
    EXPECT_FALSE(sup.bundledVersion());
    sup.start();  // not restartable
    rig.loop.advance(3s);
    EXPECT_TRUE(sup.phase().is(Phase::missingBinary));
  }
  {  // present and executable, but no program the system can run
    Rig rig;
    rig.config.zvtURL = rig.home.path() + "/zvt";
    writeFile(rig.config.zvtURL, "not a program\n", 0755);
    auto& sup = rig.make();
    sup.boot();
    ASSERT_TRUE(rig.settle([&] { return sup.phase().is(Phase::failed); })) << sup.phase().text();
    EXPECT_TRUE(sup.phase().message.starts_with("Could not start the service: ")) << sup.phase().message;
    EXPECT_FALSE(sup.lastError());
  }
}

// Extra arguments naming an instance the server refuses: no folder is made of the name, no
// server runs, and the failure says why in the server's own words.
TEST(Supervisor, RefusedInstanceName) {
  Rig rig;
  rig.config = DaemonConfig::current(Bundle{rig.home.path()}, Settings(), rig.home.path(),
                                     [](const char* name) -> const char* {
                                       return std::string_view(name) == "ORVANE_DEV_ARGS" ? "-instance ../x" : nullptr;
                                     });
  ASSERT_FALSE(rig.config.argsError.empty());
  rig.config.zvtURL = zvt::testing::ZvtBinary();
  auto& sup = rig.make();
  sup.boot();
  ASSERT_TRUE(rig.pump([&] { return sup.phase().is(Phase::failed); }, 20s)) << sup.phase().text();
  EXPECT_EQ(sup.phase().message, couldNotStartPrefix(false) + rig.config.argsError);
  EXPECT_EQ(sup.childPid(), 0);
  sup.start();
  rig.pump([] { return false; }, 500ms);
  EXPECT_TRUE(sup.phase().is(Phase::failed)) << sup.phase().text();
  EXPECT_EQ(sup.childPid(), 0);
  for (const auto& e : std::filesystem::directory_iterator(rig.home.path()))
    EXPECT_EQ(e.path().filename().string().find("kiln-gate"), std::string::npos) << e.path();
  EXPECT_FALSE(std::filesystem::exists(rig.home.path() + "/../x"));
}

// Each status that asks for an update gets "update-ack" before the callback runs.
TEST(Supervisor, AcknowledgesUpdateRequests) {
  Rig rig("{}");
  writeFile(rig.scriptPath(),
            R"({"updateRequested": true, "version": "0.0.1-old", "record": ")" + rig.recordPath() + R"("})");
  auto& sup = rig.make();
  int calls = 0;
  sup.onUpdateRequested = [&] { ++calls; };
  sup.boot();
  ASSERT_TRUE(rig.pump([&] { return calls == 1; })) << sup.phase().text();
  // The server runs another version than the one beside the app.
  ASSERT_TRUE(rig.pump([&] { return sup.bundledVersion().has_value(); }));
  EXPECT_EQ(sup.bundledVersion(), "0.0.0-fake");
  EXPECT_TRUE(sup.isStale());
  ASSERT_TRUE(rig.pump([&] { return count(readText(rig.recordPath()), "update-ack") == 1; }));
  const std::string rec = readText(rig.recordPath());
  EXPECT_NE(rec.find("status\nupdate-ack\n"), std::string::npos) << rec;
  rig.pump([] { return false; }, 5s);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(count(readText(rig.recordPath()), "update-ack"), 1u);
}

// Two missed polls keep the status of a running server; the third clears it.
TEST(Supervisor, MissedPolls) {
  Rig rig(R"({})");
  auto& sup = rig.make();
  sup.boot();
  ASSERT_TRUE(rig.pump([&] { return sup.phase().is(Phase::running); })) << sup.phase().text();
  writeFile(rig.scriptPath(), R"({"statusReply": "{\"odd\": true}"})");
  for (int miss = 1; miss <= 3; ++miss) {
    rig.loop.advance(2s);
    // The poll's reply comes back from the background.
    rig.settle([] { return false; }, 400ms);
    EXPECT_EQ(sup.status().has_value(), miss < 3) << miss;
    EXPECT_TRUE(sup.phase().is(Phase::running));
  }
  writeFile(rig.scriptPath(), R"({})");
  rig.loop.advance(2s);
  ASSERT_TRUE(rig.settle([&] { return sup.status().has_value(); }));
}

// A server ignoring "shutdown" gets SIGTERM at 15 s; one ignoring that too, SIGKILL at 20 s.
TEST(Supervisor, StopEscalates) {
  for (bool ignoreTerm : {false, true}) {
    Rig rig("{}");
    writeFile(rig.scriptPath(), std::string(R"({"ignoreShutdown": true, "ignoreTerm": )") +
                                    (ignoreTerm ? "true" : "false") + R"(, "record": ")" + rig.recordPath() + "\"}");
    auto& sup = rig.make();
    sup.boot();
    ASSERT_TRUE(rig.pump([&] { return sup.phase().is(Phase::running); })) << sup.phase().text();
    bool done = false;
    sup.stop([&] { done = true; });
    ASSERT_TRUE(rig.settle([&] { return readText(rig.recordPath()).find("shutdown") != std::string::npos; }));
    rig.settle([] { return false; }, 200ms);
    rig.loop.advance(14900ms);
    rig.settle([] { return false; }, 200ms);
    EXPECT_EQ(readText(rig.recordPath()).find("SIGTERM"), std::string::npos);
    EXPECT_TRUE(sup.phase().is(Phase::stopping));
    rig.loop.advance(100ms);
    ASSERT_TRUE(rig.settle([&] { return readText(rig.recordPath()).find("SIGTERM") != std::string::npos; }));
    if (ignoreTerm) {
      rig.loop.advance(4900ms);
      rig.settle([] { return false; }, 200ms);
      EXPECT_FALSE(done);
      rig.loop.advance(100ms);
    }
    ASSERT_TRUE(rig.settle([&] { return done; })) << ignoreTerm;
    EXPECT_TRUE(sup.phase().is(Phase::stopped));
    EXPECT_EQ(sup.childPid(), 0);
    rig.loop.advance(10s);
    EXPECT_EQ(rig.launches(), 1u);
  }
}

// A hand-started server that survives "shutdown" and SIGTERM: the take-over fails.
TEST(Supervisor, FailedTakeOver) {
  Rig rig("{}");
  writeFile(rig.scriptPath(),
            R"({"ignoreShutdown": true, "ignoreTerm": true, "record": ")" + rig.recordPath() + "\"}");
  const pid_t server = rig.startByHand();
  auto& sup = rig.make();
  sup.boot();
  ASSERT_TRUE(rig.settle([&] { return sup.phase().is(Phase::external); }));
  bool done = false;
  sup.takeOver([&] { done = true; });
  for (int i = 0; i < 400 && !done; ++i) {
    rig.loop.advance(100ms);
    rig.settle([] { return false; }, 5ms);
  }
  ASSERT_TRUE(rig.settle([&] { return done; }));
  EXPECT_EQ(sup.phase(), Phase::makeExternal(server, false));
  EXPECT_EQ(sup.lastError(), "The existing service did not exit, so the takeover failed.");
  const std::string rec = readText(rig.recordPath());
  EXPECT_NE(rec.find("shutdown"), std::string::npos);
  EXPECT_NE(rec.find("SIGTERM"), std::string::npos);
  EXPECT_EQ(rig.launches(), 0u);
  sup.start();  // clears the failure text
  EXPECT_FALSE(sup.lastError());
}

// keepAwake changes at once, then follows the server; quitting stops through the job.
TEST(Supervisor, KeepAwakeAndQuit) {
  Rig rig("{}");
  writeFile(rig.scriptPath(), R"({"record": ")" + rig.recordPath() + "\"}");
  auto& sup = rig.make();
  sup.boot();
  ASSERT_TRUE(rig.pump([&] { return sup.phase().is(Phase::running); })) << sup.phase().text();
  sup.setKeepAwake(true);
  EXPECT_EQ(sup.status()->keepAwake, true);
  // The fake reports false whatever it is told: the poll after the call brings that back.
  ASSERT_TRUE(rig.settle([&] { return sup.status() && sup.status()->keepAwake == false; }));
  EXPECT_NE(readText(rig.recordPath()).find(R"("type":"setKeepAwake")"), std::string::npos);

  auto job = sup.prepareForExit();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->pid, sup.childPid());
  std::thread([&] { job->run(); }).join();
  EXPECT_TRUE(job->waitGone(0));
  rig.loop.advance(10s);
  EXPECT_FALSE(sup.phase().is(Phase::starting));
  EXPECT_EQ(rig.launches(), 1u);
}

}  // namespace
}  // namespace orvane
