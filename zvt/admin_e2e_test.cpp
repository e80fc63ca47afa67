// The administration commands as a user runs them: the built zvt on a temporary home, with
// fake systemctl, ps, lsof and sudo first on the search path and a systemd tree of its own.
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/file.hpp"
#include "base/process.hpp"
#include "testing/run/free_port.hpp"
#include "testing/run/zvt_run.hpp"
#include "zvt/lock.hpp"

namespace zvt::cli {
namespace {

using namespace std::chrono_literals;
using testing::RunZvt;
using testing::ZvtRun;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

mode_t modeOf(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

void writeScript(const std::string& path, const std::string& body) {
  ASSERT_TRUE(base::write_file_atomic(path, "#!/bin/sh\n" + body, 0755));
}

class AdminE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = home_.path() + "/fakebin";
    ASSERT_TRUE(base::make_dirs(bin_));
    calls_ = home_.path() + "/calls.log";
    // Each fake records how it was called; ps answers from /proc as the real one does.
    writeScript(bin_ + "/systemctl", "echo \"systemctl $*\" >> '" + calls_ + "'\n");
    writeScript(bin_ + "/sudo", "echo \"sudo $*\" >> '" + calls_ + "'\n");
    writeScript(bin_ + "/lsof", "echo \"lsof $*\" >> '" + calls_ + "'\nexit 1\n");
    writeScript(bin_ + "/ps",
                "[ \"$1\" = -p ] || exit 2\n[ -r /proc/$2/comm ] || exit 1\ncat /proc/$2/comm\n");
    sysroot_ = home_.path() + "/sysroot";
    port_ = testing::FreePort();
  }

  void TearDown() override {
    // Whatever a test left running ends here.
    for (const auto& dir : {home_.state_dir(), home_.state_dir() + "-work"}) {
      pid_t pid = readPid(dir + "/zvt.pid");
      if (pid > 0) ::kill(pid, SIGTERM);
    }
    for (pid_t pid : extra_) ::kill(pid, SIGTERM);
    for (int i = 0; i < 50 && portBusy(); ++i) std::this_thread::sleep_for(100ms);
  }

  bool portBusy() {
    auto r = RunZvt(home_, {"status", "-json", "-addr", "127.0.0.1:" + port_}, env());
    return has(r.out, "\"running\":true");
  }

  std::vector<std::string> env(bool systemd = false) const {
    std::vector<std::string> e = {"PATH=" + bin_ + ":" + std::string(std::getenv("PATH")),
                                  "ZVT_PUBLIC_IP_URLS=http://127.0.0.1:1", "ZVT_AUTOSTART=1", "SUDO_USER="};
    if (systemd) e.push_back("ZVT_SYSTEMD_ROOT=" + sysroot_);
    else e.push_back("ZVT_SYSTEMD_ROOT=" + home_.path() + "/no-systemd");
    return e;
  }
  ZvtRun zvt(std::vector<std::string> args, bool systemd = false, std::string_view input = {}) {
    return RunZvt(home_, args, env(systemd), input);
  }
  std::string addr() const { return "127.0.0.1:" + port_; }
  // A start the test needs to succeed. On a machine loaded by other tests the sanitizer
  // build's server can take longer than start's 8 s to listen; start then says so and the
  // server goes on starting, so the test waits for it as the message advises.
  // `waited` tells such a start, whose output is then the slow start's.
  ZvtRun start(std::vector<std::string> args, const std::vector<std::string>& with_env, bool* waited = nullptr) {
    args.insert(args.begin(), "start");
    auto r = RunZvt(home_, args, with_env);
    const bool slow = r.code == 1 && has(r.err, "start: server did not come up within 8s");
    if (slow) {
      for (int i = 0; i < 300 && !portBusy(); ++i) std::this_thread::sleep_for(200ms);
      if (portBusy()) r.code = 0;
    }
    if (waited != nullptr) *waited = slow;
    return r;
  }
  ZvtRun start(std::vector<std::string> args, bool* waited = nullptr) { return start(std::move(args), env(), waited); }
  std::string calls() { return base::read_file(calls_).value_or(""); }
  std::string state(const std::string& f) const { return home_.state_dir() + "/" + f; }

  // A process of another program, ended at tear-down.
  pid_t spawnSleep() {
    base::ProcessSpec s;
    s.argv = {"sleep", "60"};
    s.out = s.err = base::Stdio::Null;
    auto p = base::Process::start(s);
    EXPECT_TRUE(p);
    extra_.push_back(p->pid());
    procs_.push_back(std::move(*p));
    return extra_.back();
  }

  testing::TempHome home_;
  std::string bin_, calls_, sysroot_, port_;
  std::vector<pid_t> extra_;
  std::vector<base::Process> procs_;
};

TEST_F(AdminE2E, StartStatusLogsStop) {
  bool waited = false;
  auto first = start({"-addr", addr(), "-pin-secret", "SECRET-X1"}, &waited);
  ASSERT_EQ(first.code, 0) << first.out << first.err << base::read_file(state("zvt.log")).value_or("");
  if (!waited) {
    EXPECT_TRUE(has(first.out, "✓ Quorrel started in the background (pid ")) << first.out;
    EXPECT_TRUE(has(first.out, "(autostart: pairing QR not shown — run  zvt qr  when you need it)"));
  }
  const pid_t pid = readPid(state("zvt.pid"));
  ASSERT_GT(pid, 0);
  // The secret is nowhere on the server's command line, which every local user can read.
  auto cmdline = base::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_FALSE(has(*cmdline, "SECRET-X1"));
  EXPECT_TRUE(has(*cmdline, addr()));

  auto again = zvt({"start"});
  EXPECT_EQ(again.code, 0);
  EXPECT_TRUE(has(again.out, "(reusing the previous start flags: -addr " + addr() + ")")) << again.out;
  EXPECT_TRUE(has(again.out, "Quorrel is already running (port " + port_ + "). Check status: zvt status, stop: zvt stop"))
      << again.out;

  auto json = zvt({"status", "-json"});
  EXPECT_EQ(json.out, "{\"log\":\"" + state("zvt.log") + "\",\"pid\":" + std::to_string(pid) + ",\"port\":\"" + port_ +
                          "\",\"running\":true}\n");
  auto human = zvt({"status"});
  EXPECT_TRUE(has(human.out, "● Running (port " + port_ + ", pid " + std::to_string(pid) + ").")) << human.out;

  auto logs = zvt({"logs"});
  EXPECT_EQ(logs.out.rfind("(" + state("zvt.log") + ")\n", 0), 0u) << logs.out;

  auto stop = zvt({"stop"});
  EXPECT_EQ(stop.out, "✓ Stopped Quorrel (pid " + std::to_string(pid) + ").\n") << stop.out;
  EXPECT_FALSE(std::filesystem::exists(state("zvt.pid")));
  EXPECT_EQ(zvt({"stop"}).out, "Quorrel is not running.\n");
  auto down = zvt({"status", "-json", "-addr", addr()});
  EXPECT_EQ(down.out, "{\"log\":\"" + state("zvt.log") + "\",\"port\":\"" + port_ + "\",\"running\":false}\n");
}

// A second start on another port fails at the first server's lock and says the child ended.
TEST_F(AdminE2E, StartReportsAChildThatExitsAtOnce) {
  ASSERT_EQ(start({"-addr", addr()}).code, 0);
  const pid_t live = readPid(state("zvt.pid"));  // written by the server at its lock
  ASSERT_GT(live, 0);
  const std::string other = testing::FreePort();
  auto clash = zvt({"start", "-addr", "127.0.0.1:" + other});
  EXPECT_EQ(clash.code, 1);
  auto log = [&] { return base::read_file(state("zvt.log")).value_or(""); };
  if (has(clash.err, "start: server did not come up within 8s")) {
    // A loaded machine: the second server had not reached the lock yet; it still ends there.
    for (int i = 0; i < 300 && !has(log(), "is already using the configuration directory"); ++i)
      std::this_thread::sleep_for(200ms);
  } else {
    EXPECT_EQ(clash.err, "start: server process exited right after launch (antivirus quarantine? see the log): " +
                             state("zvt.log") + "\n");
  }
  EXPECT_TRUE(has(log(), "is already using the configuration directory"));
  // The pid file still names the server that holds the lock.
  EXPECT_EQ(readPid(state("zvt.pid")), live);
  EXPECT_EQ(zvt({"stop"}).code, 0);
}

TEST_F(AdminE2E, StopRefusesWhatIsNotOurs) {
  ASSERT_TRUE(base::make_dirs(home_.state_dir(), 0700));
  // A pid file naming an ended process is dropped.
  {
    base::ProcessSpec s;
    s.argv = {"true"};
    auto p = base::Process::start(s);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->wait(base::Context::Background()));
    ASSERT_TRUE(writePidFile(state("zvt.pid"), p->pid()));
  }
  EXPECT_EQ(zvt({"stop", "-addr", addr()}).out, "Quorrel is not running.\n");
  EXPECT_FALSE(std::filesystem::exists(state("zvt.pid")));

  // A reused pid: another program is never signalled; only its stale pid file goes.
  const pid_t sleeper = spawnSleep();
  ASSERT_TRUE(writePidFile(state("zvt.pid"), sleeper));
  auto reuse = zvt({"stop", "-addr", addr()});
  EXPECT_EQ(reuse.out, "! pid " + std::to_string(sleeper) +
                           " from the pid file is not a Quorrel process (pid reuse?) — refusing to kill it; removing "
                           "the stale pid file.\n");
  EXPECT_TRUE(processAlive(sleeper));
  EXPECT_FALSE(std::filesystem::exists(state("zvt.pid")));

  // Something else on the control socket: nothing is signalled and the pid file stays.
  ASSERT_TRUE(writePidFile(state("zvt.pid"), sleeper));
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string sock = state("ctl.sock");
  std::memcpy(a.sun_path, sock.c_str(), sock.size());
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  std::atomic<bool> done{false};
  std::thread answer([lfd, &done] {
    while (!done) {
      pollfd p{lfd, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      int c = ::accept(lfd, nullptr, nullptr);
      if (c < 0) return;
      char buf[64];
      (void)::read(c, buf, sizeof buf);
      (void)::write(c, "hello \"x\"\n", 10);
      ::close(c);
    }
  });
  auto foreign = zvt({"stop", "-addr", addr()});
  done = true;
  answer.join();
  ::close(lfd);
  EXPECT_EQ(foreign.out, "! Something else answered on the control socket (\"hello \\\"x\\\"\") — refusing to kill pid " +
                             std::to_string(sleeper) + ".\n");
  EXPECT_TRUE(processAlive(sleeper));
  EXPECT_TRUE(std::filesystem::exists(state("zvt.pid")));
}

// Servers found only by their port: a long program name that the kernel cuts still passes the
// identity check, another program's listener is left alone.
TEST_F(AdminE2E, StopThroughThePortOwner) {
  auto run_as = [&](const std::string& name, const std::string& st, const std::string& port) {
    const std::string link = home_.path() + "/" + name;
    EXPECT_EQ(::symlink(testing::ZvtBinary().c_str(), link.c_str()), 0);
    base::ProcessSpec s;
    s.argv = {link, "-addr", "127.0.0.1:" + port, "-state", st + "/windows.json"};
    base::Environ e = base::Environ::from_list(env());
    e.set("HOME", home_.path());
    s.env = e;
    s.new_session = true;
    s.in = s.out = s.err = base::Stdio::Null;
    auto p = base::Process::start(s);
    EXPECT_TRUE(p);
    extra_.push_back(p->pid());
    procs_.push_back(std::move(*p));
    for (int i = 0; i < 200 && !has(zvt({"status", "-addr", "127.0.0.1:" + port}).out, "● Running"); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    ::unlink((st + "/zvt.pid").c_str());
    return extra_.back();
  };
  const pid_t ours = run_as("longname-abcdefgh", home_.state_dir(), port_);
  auto stop = zvt({"stop", "-addr", addr()});
  EXPECT_EQ(stop.out, "✓ Stopped the Quorrel on port " + port_ + " (pid " + std::to_string(ours) + ").\n") << stop.out;
  EXPECT_TRUE(has(calls(), "lsof -nP -ti tcp:" + port_ + " -sTCP:LISTEN"));

  const std::string other_port = testing::FreePort();
  const pid_t foreign = run_as("listener", home_.path() + "/elsewhere", other_port);
  auto refuse = zvt({"stop", "-addr", "127.0.0.1:" + other_port});
  EXPECT_EQ(refuse.out, "Port " + other_port + " is held by pid " + std::to_string(foreign) +
                            ", which does not look like a Quorrel process — refusing to kill it. If you're sure, stop "
                            "it manually:  kill " +
                            std::to_string(foreign) + "\n");
  EXPECT_TRUE(processAlive(foreign));
}

TEST_F(AdminE2E, StatusLogsAndOtherInstances) {
  ASSERT_TRUE(base::make_dirs(home_.state_dir() + "-work", 0700));
  ASSERT_TRUE(base::write_file_atomic(home_.state_dir() + "-work/daemon.json", R"({"addr":"0.0.0.0:7290"})"));
  ASSERT_TRUE(base::write_file_atomic(home_.path() + "/.kiln-gate-file", "not a folder"));
  auto st = zvt({"status", "-addr", addr()});
  EXPECT_EQ(st.out, "○ Not running. Start it with  zvt start.\n"
                    "  · instance work: ○ stopped (port 7290) — zvt status -instance work\n");
  auto other = zvt({"status", "-instance", "work"});
  EXPECT_TRUE(has(other.out, "○ Not running. Start it with  zvt start -instance work.\n")) << other.out;

  EXPECT_EQ(zvt({"logs"}).out, "No logs yet: " + state("zvt.log") + "\n");
  ASSERT_TRUE(base::make_dirs(home_.state_dir(), 0700));
  ASSERT_TRUE(base::write_file_atomic(state("zvt.log"), "one\ntwo\nthree\n"));
  EXPECT_EQ(zvt({"log"}).out, "(" + state("zvt.log") + ")\none\ntwo\nthree\n");
}

TEST_F(AdminE2E, ABadInstanceNameIsSaid) {
  for (const char* cmd : {"stop", "status", "logs", "restart"}) {
    auto r = zvt({cmd, "-instance", "a.b"});
    EXPECT_EQ(r.code, 2) << cmd;
    EXPECT_EQ(r.err, std::string(cmd) +
                         ": invalid arguments: -instance \"a.b\": use letters, digits, - and _ only (it becomes a "
                         "directory name)\n")
        << cmd;
  }
}

TEST_F(AdminE2E, DesktopAppServerIsLeftToTheApp) {
  auto env_app = env();
  env_app.push_back("ZVT_APP_MANAGED=1");
  ASSERT_EQ(start({"-addr", addr()}, env_app).code, 0);
  auto restart = zvt({"restart"});
  EXPECT_EQ(restart.code, 1);
  EXPECT_EQ(restart.err,
            "restart: This computer's Quorrel is run by the Orvane desktop app — use its menu bar icon instead (Start / "
            "Stop / Restart Service, Launch at Login).\n");
  auto up = zvt({"up"}, true);
  EXPECT_EQ(up.code, 1);
  EXPECT_FALSE(std::filesystem::exists(home_.path() + "/.config/systemd/user/zvt.service"));
  auto stop = zvt({"stop"});
  EXPECT_TRUE(has(stop.out, "✓ Stopped Quorrel. It is run by the Orvane desktop app")) << stop.out;
  EXPECT_FALSE(portBusy());
}

TEST_F(AdminE2E, RestartStopsAndStartsAgain) {
  ASSERT_EQ(start({"-addr", addr()}).code, 0);
  const pid_t before = readPid(state("zvt.pid"));
  auto r = zvt({"restart"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "✓ Stopped Quorrel (pid " + std::to_string(before) + ")."));
  EXPECT_TRUE(has(r.out, "✓ Quorrel started in the background"));
  EXPECT_NE(readPid(state("zvt.pid")), before);
}

TEST_F(AdminE2E, SystemdUserUnit) {
  const std::string unit = home_.path() + "/.config/systemd/user/zvt-work.service";
  // Without systemd nothing is installed.
  auto none = zvt({"up", "-instance", "work"});
  EXPECT_EQ(none.code, 1);
  EXPECT_TRUE(has(none.err, "systemd is not running on this machine"));
  EXPECT_FALSE(std::filesystem::exists(unit));

  ASSERT_TRUE(base::make_dirs(sysroot_ + "/run/systemd/system"));
  auto up = zvt({"up", "-instance", "work", "-addr", addr(), "-pin-secret", "SECRET-U"}, true);
  ASSERT_EQ(up.code, 0) << up.err;
  const std::string log = home_.state_dir() + "-work/zvt.log";
  EXPECT_TRUE(has(up.out, "✓ Started and registered for login start (systemd user unit zvt-work.service). Logs: " + log))
      << up.out;
  auto text = base::read_file(unit);
  ASSERT_TRUE(text);
  EXPECT_EQ(modeOf(unit), 0600u);
  EXPECT_TRUE(has(*text, "ExecStart=\"" + testing::ZvtBinary() + "\" \"-instance\" \"work\" \"-addr\" \"" + addr() + "\"\n"))
      << *text;
  EXPECT_FALSE(has(*text, "SECRET-U"));
  EXPECT_TRUE(has(*text, "StandardOutput=append:" + log + "\n"));
  const std::string envf = home_.state_dir() + "-work/service.env";
  EXPECT_TRUE(has(*text, "EnvironmentFile=" + envf + "\n"));
  EXPECT_EQ(base::read_file(envf).value_or(""), "KG_PIN_SECRET=\"SECRET-U\"\n");
  EXPECT_EQ(modeOf(envf), 0600u);
  EXPECT_TRUE(has(calls(), "systemctl --user daemon-reload\n"));
  EXPECT_TRUE(has(calls(), "systemctl --user enable --now zvt-work.service\n"));

  auto json = zvt({"status", "-json", "-instance", "work", "-addr", addr()}, true);
  EXPECT_EQ(json.out, "{\"log\":\"" + log + "\",\"port\":\"" + port_ +
                          "\",\"running\":false,\"service\":{\"kind\":\"systemd\",\"name\":\"zvt-work.service\"}}\n");
  auto st = zvt({"status", "-instance", "work"}, true);
  EXPECT_TRUE(has(st.out, "○ Not running, but the systemd service zvt-work.service is installed — it probably failed to start.\n"
                          "  See why:  zvt logs -instance work      Retry:  zvt restart -instance work\n"))
      << st.out;
  auto stop = zvt({"stop", "-instance", "work"}, true);
  EXPECT_TRUE(has(stop.out, "✓ Stopped Quorrel (systemd service zvt-work.service). It is still installed"));
  EXPECT_TRUE(has(calls(), "systemctl --user stop zvt-work.service\n"));
  auto restart = zvt({"restart", "-instance", "work", "-addr", addr()}, true);
  EXPECT_TRUE(has(calls(), "systemctl --user restart zvt-work.service\n"));
  EXPECT_TRUE(has(restart.out, "! Restarted the systemd service but nothing is listening on port " + port_ +
                                   " yet. Logs: zvt logs -instance work\n"));

  auto down = zvt({"down", "-instance", "work"}, true);
  EXPECT_EQ(down.code, 0);
  EXPECT_EQ(down.out, "✓ Stopped and removed start-on-boot (systemd user unit zvt-work.service).\n");
  EXPECT_TRUE(has(calls(), "systemctl --user disable --now zvt-work.service\n"));
  EXPECT_FALSE(std::filesystem::exists(unit));
  EXPECT_FALSE(std::filesystem::exists(envf));
  auto again = zvt({"down", "-instance", "work"}, true);
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, "No registered systemd user unit; if it is running in the background, try zvt stop.\n");
}

TEST_F(AdminE2E, UninstallAsksAndKeepsWhatItShould) {
  for (const std::string answer : {"no\n", "yes\n", ""}) {
    auto r = zvt({"uninstall"}, false, answer);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(has(r.out, "Continue? [y/N] Cancelled.\n")) << answer;
  }
  ASSERT_TRUE(base::make_dirs(sysroot_ + "/run/systemd/system"));
  const std::string unit = home_.path() + "/.config/systemd/user/zvt-work.service";
  ASSERT_TRUE(base::make_dirs(home_.path() + "/.config/systemd/user"));
  ASSERT_TRUE(base::write_file_atomic(unit, "[Service]\n"));
  ASSERT_TRUE(base::make_dirs(home_.state_dir() + "-work"));
  auto inst = zvt({"uninstall", "-instance", "work"}, true, "y\n");
  EXPECT_EQ(inst.out,
            "This will uninstall Quorrel instance work: stop its service and remove start-on-boot (the program and web "
            "assets stay for other instances). Continue? [y/N] ✓ Service stopped and start-on-boot removed\n"
            "· Kept pairing key/state " +
                home_.state_dir() +
                "-work (so a reinstall needs no re-pairing; use zvt uninstall -purge to wipe it)\n"
                "✓ Instance work uninstalled (the program and web assets were kept; other instances keep working).\n");
  EXPECT_TRUE(has(calls(), "systemctl --user disable --now zvt-work.service\n"));
  EXPECT_FALSE(std::filesystem::exists(unit));
  EXPECT_TRUE(std::filesystem::exists(home_.state_dir() + "-work"));
}

// The whole removal, run from a link to the program so that the program under test stays.
TEST_F(AdminE2E, UninstallPurgeNeverFollowsALink) {
  const std::string exe = home_.path() + "/zvt";
  if (::link(testing::ZvtBinary().c_str(), exe.c_str()) != 0) GTEST_SKIP() << "cannot link the program here";
  const std::string outside = home_.path() + "/keep";
  ASSERT_TRUE(base::make_dirs(outside));
  ASSERT_TRUE(base::write_file_atomic(outside + "/precious", "x"));
  ASSERT_TRUE(base::make_dirs(home_.path() + "/.local/share"));
  ASSERT_EQ(::symlink(outside.c_str(), (home_.path() + "/.local/share/zvt").c_str()), 0);
  ASSERT_TRUE(base::make_dirs(home_.state_dir()));
  ASSERT_EQ(::symlink(outside.c_str(), (home_.state_dir() + "/inside-link").c_str()), 0);

  base::ProcessSpec s;
  s.argv = {exe, "uninstall", "-y", "--purge"};
  base::Environ e = base::Environ::from_list(env());
  e.set("HOME", home_.path());
  s.env = e;
  auto r = base::run_process(base::Context::Background(), s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "! Not deleted (it is a symbolic link): " + home_.path() + "/.local/share/zvt\n" +
                        "✓ Deleted pairing key and state " + home_.state_dir() + "\n" + "✓ Deleted " + exe + "\n" +
                        "Uninstall complete.\n");
  EXPECT_TRUE(std::filesystem::exists(outside + "/precious"));
  EXPECT_FALSE(std::filesystem::exists(home_.state_dir()));
  EXPECT_FALSE(std::filesystem::exists(exe));
}

// As root for a sudo caller, the service is reached as that user, through sudo -n only.
TEST_F(AdminE2E, UninstallForTheSudoUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  const std::string uid = std::to_string(nobody->pw_uid);
  ASSERT_TRUE(base::make_dirs(sysroot_ + "/run/systemd/system"));
  auto e = env(true);
  e.push_back("SUDO_USER=nobody");
  auto r = RunZvt(home_, {"uninstall", "-y", "-instance", "work"}, e);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(has(calls(), "sudo -n -u nobody env XDG_RUNTIME_DIR=/run/user/" + uid +
                               " systemctl --user disable --now zvt-work.service\n"))
      << calls();
}

}  // namespace
}  // namespace zvt::cli
