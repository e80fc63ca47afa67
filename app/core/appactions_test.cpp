#include "app/core/appactions.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/core/manualloop.hpp"
#include "app/core/overview.hpp"
#include "app/core/serverlog.hpp"
#include "app/core/statusfixture.hpp"
#include "base/file.hpp"
#include "testing/run/free_port.hpp"
#include "testing/run/zvt_run.hpp"

namespace orvane {
namespace {

namespace base = zvt::base;
using namespace std::chrono_literals;
using testing::st;

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string fakeZvt() {
  std::string zvt = zvt::testing::ZvtBinary();
  return zvt.substr(0, zvt.rfind('/')) + "/../testing/fakezvt/orvane-fakezvt";
}

testing::ManualLoop& newLoop() {
  // Never destroyed: a background step may post to one while the program exits.
  static auto& loops = *new std::deque<testing::ManualLoop>;
  return loops.emplace_back();
}

// Records what the core asks of the desktop side and answers alerts as told.
struct FakeShell : AppShell {
  std::vector<Alert> alerts;
  std::deque<bool> answers;  // empty: cancel
  std::vector<std::string> calls;
  std::function<void()> onTerminate;
  std::optional<bool> reply;

  bool ask(const Alert& a) override {
    alerts.push_back(a);
    if (answers.empty()) return false;
    bool yes = answers.front();
    answers.pop_front();
    return yes;
  }
  void dismissMenu() override { calls.push_back("dismissMenu"); }
  void showWindow(const WindowKind& k) override { calls.push_back("show " + k.id); }
  void showFileAccessGuide() override { calls.push_back("fileAccess"); }
  bool opens = true;  // whether the desktop has a handler for files and folders
  bool openFile(const std::string& p) override {
    calls.push_back("open " + p);
    return opens;
  }
  bool revealFolder(const std::string& p) override {
    calls.push_back("reveal " + p);
    return opens;
  }
  void terminate() override {
    calls.push_back("terminate");
    if (onTerminate) onTerminate();
  }
  void replyToTerminate(bool q) override { reply = q; }
};

// The app core over a supervised server on a temporary home.
struct Rig {
  zvt::testing::TempHome home;
  testing::ManualLoop& loop = newLoop();
  DaemonConfig config;
  DaemonSupervisor::Options options;
  std::unique_ptr<DaemonSupervisor> sup;
  MainWindowModel model;
  Updater updater;
  FakeShell shell;
  std::unique_ptr<AppDelegate> app;
  std::vector<pid_t> strays;

  explicit Rig(std::optional<std::string> script = std::nullopt) {
    config.home = home.path();
    config.stateDir = home.state_dir();
    std::vector<std::string> extra;
    if (script) {
      config.zvtURL = fakeZvt();
      writeFile(scriptPath(), *script);
      extra.push_back("ORVANE_FAKEZVT_SCRIPT=" + scriptPath());
    } else {
      config.zvtURL = zvt::testing::ZvtBinary();
      config.extraArgs = {"-addr", "127.0.0.1:" + zvt::testing::FreePort(), "-relay-url", "off"};
    }
    extra.push_back("ZVT_PUBLIC_IP_URLS=http://127.0.0.1:1");
    options.env.appEnv = envMap(zvt::testing::ZvtEnviron(home, extra));
    options.env.shell = "/bin/sh";
    options.env.lookup = [](const std::string&) { return std::optional<std::string>(); };
    sup = std::make_unique<DaemonSupervisor>(loop, config, options);
    app = std::make_unique<AppDelegate>(loop, *sup, model, updater, shell, false);
  }
  ~Rig() {
    pid_t child = sup ? sup->childPid() : 0;
    app.reset();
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
  bool running() {
    return pump([&] { return sup->phase().is(Phase::running) && sup->status(); });
  }
  pid_t startByHand() {
    base::ProcessSpec invocation;
    invocation.argv = {config.zvtURL};
    invocation.argv.insert(invocation.argv.end(), config.extraArgs.begin(), config.extraArgs.end());
    invocation.env = zvt::testing::ZvtEnviron(home, {"ZVT_PUBLIC_IP_URLS=http://127.0.0.1:1"});
    invocation.out = base::Stdio::Null;
    invocation.err = base::Stdio::Null;
    auto p = base::Process::start(invocation);
    EXPECT_TRUE(p);
    if (!p) return 0;
    strays.push_back(p->pid());
    for (int i = 0; i < 300; ++i) {
      auto s = fetchStatus(config.ctlSocket());
      if (s && s->ready) break;
      std::this_thread::sleep_for(50ms);
    }
    return p->pid();
  }
};

TEST(AppActions, BusyWarning) {
  EXPECT_EQ(busyWarning(1, false), "⚠️ 1 window(s) are working and will be interrupted.");
  EXPECT_EQ(busyWarning(12, true), "⚠️ 有 12 个窗口正在跑任务,会被中断。");
}

// Actions that ask only when windows work: no status or nothing running acts at once;
// with work in progress each asks with its own texts plus the warning, and a decline does
// nothing.
TEST(AppActions, AskOnlyWhenBusy) {
  Rig rig("{}");
  auto& app = *rig.app;
  bool installed = false;
  rig.updater.installNow = [&] { installed = true; };
  // No status held yet: no alert.
  EXPECT_TRUE(app.confirmIfBusy("t", "x"));
  app.installUpdate();
  EXPECT_TRUE(installed);
  EXPECT_TRUE(rig.shell.alerts.empty());

  rig.sup->boot();
  ASSERT_TRUE(rig.running());
  writeFile(rig.scriptPath(), R"({"running": 2})");
  ASSERT_TRUE(rig.pump([&] { return rig.sup->status()->running == 2; }));

  struct Case {
    std::function<void()> act;
    std::string title, text;
  };
  const std::string warn = "\n\n⚠️ 2 window(s) are working and will be interrupted.";
  const std::vector<Case> cases = {
      {[&] { app.stop(); }, "Stop the service?", "Your phone won't be able to reach this computer."},
      {[&] { app.restart(); }, "Restart the service?", "Your phone disconnects for a few seconds, then reconnects."},
      {[&] { app.installUpdate(); }, "Install the update now?", "Orvane restarts; your phone reconnects after a few seconds."},
      {[&] { app.relaunch(); }, "Relaunch Orvane?", "Your phone disconnects for a few seconds, then reconnects."},
  };
  installed = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    rig.shell.alerts.clear();
    rig.shell.calls.clear();
    c.act();  // declined
    ASSERT_EQ(rig.shell.alerts.size(), 1u);
    EXPECT_EQ(rig.shell.alerts[0], (Alert{c.title, c.text + warn, "Continue", "Cancel"}));
    EXPECT_EQ(std::count(rig.shell.calls.begin(), rig.shell.calls.end(), "terminate"), 0);
  }
  rig.pump([] { return false; }, 300ms);
  EXPECT_TRUE(rig.sup->phase().is(Phase::running));
  EXPECT_FALSE(installed);
  EXPECT_FALSE(app.quitWithoutAsking());

  // Confirmed: the supervisor stops the server.
  rig.shell.answers = {true};
  app.stop();
  ASSERT_TRUE(rig.pump([&] { return rig.sup->phase().is(Phase::stopped); })) << rig.sup->phase().text();
}

// Nothing running: stop acts without an alert; start brings it back.
TEST(AppActions, StopAndStartIdleServer) {
  Rig rig;
  rig.sup->boot();
  ASSERT_TRUE(rig.running());
  rig.app->stop();
  EXPECT_TRUE(rig.shell.alerts.empty());
  EXPECT_EQ(rig.shell.calls, std::vector<std::string>{"dismissMenu"});
  ASSERT_TRUE(rig.pump([&] { return rig.sup->phase().is(Phase::stopped); })) << rig.sup->phase().text();
  rig.app->startService();
  ASSERT_TRUE(rig.running());
}

// The take-over always asks; its text names the pid, the old unit file when there is one,
// and the pairing note. Outside the external phase it does nothing.
TEST(AppActions, TakeOverTexts) {
  Rig rig;
  rig.app->takeOver();
  EXPECT_TRUE(rig.shell.alerts.empty());

  const pid_t server = rig.startByHand();
  rig.sup->boot();
  ASSERT_TRUE(rig.pump([&] { return rig.sup->phase().is(Phase::external); })) << rig.sup->phase().text();
  const std::string pidText = "This stops the current zvt process (pid " + std::to_string(server) +
                              ", started from a terminal or IDE) and runs it from Orvane instead.";
  const std::string pairing = "Pairing and windows stay the same; your phone reconnects after a few seconds.";
  rig.app->takeOver();
  ASSERT_EQ(rig.shell.alerts.size(), 1u);
  EXPECT_EQ(rig.shell.alerts[0],
            (Alert{"Let Orvane manage the service?", pidText + "\n\n" + pairing, "Let Orvane Manage It", "Cancel"}));

  std::filesystem::create_directories(std::filesystem::path(rig.config.launchAgentPlist()).parent_path());
  writeFile(rig.config.launchAgentPlist(), "[Unit]\n");
  rig.app->takeOver();
  ASSERT_EQ(rig.shell.alerts.size(), 2u);
  EXPECT_EQ(rig.shell.alerts[1].text,
            pidText + "\n\nIt also removes the old login service installed with `zvt up` (unused now, but it would "
                      "compete with Orvane at the next login).\n\n" + pairing);
  rig.pump([] { return false; }, 300ms);
  EXPECT_TRUE(rig.sup->phase().is(Phase::external));

  // removeLaunchAgent asks even with nothing running.
  rig.app->removeLaunchAgent();
  ASSERT_EQ(rig.shell.alerts.size(), 3u);
  EXPECT_EQ(rig.shell.alerts[2].title, "Remove the old login service?");
  EXPECT_EQ(rig.shell.alerts[2].ok, "Remove");
  EXPECT_NE(rig.shell.alerts[2].text.find("~/.config/systemd/user/zvt.service"), std::string::npos);

  std::filesystem::remove(rig.config.launchAgentPlist());
  rig.shell.answers = {true};
  rig.app->takeOver();
  ASSERT_TRUE(rig.pump([&] { return rig.sup->phase().is(Phase::running) && rig.sup->childPid() > 0; }))
      << rig.sup->phase().text();
}

// The quit decision: nothing managed quits at once; the app's own quit asks (with the busy
// warning when windows work), a decline keeps everything; accepted, the server gets
// "shutdown" off the loop thread and a second quit is refused until the reply.
TEST(AppQuit, AsksThenStopsTheServer) {
  Rig rig("{}");
  auto& app = *rig.app;
  EXPECT_EQ(app.shouldTerminate(QuitReason::app), TerminateReply::now);  // nothing managed
  EXPECT_TRUE(rig.shell.alerts.empty());

  rig.sup->boot();
  ASSERT_TRUE(rig.running());
  writeFile(rig.scriptPath(), R"({"running": 1})");
  ASSERT_TRUE(rig.pump([&] { return rig.sup->status()->running == 1; }));
  const pid_t server = rig.sup->childPid();

  EXPECT_EQ(app.shouldTerminate(QuitReason::app), TerminateReply::cancel);
  ASSERT_EQ(rig.shell.alerts.size(), 1u);
  EXPECT_EQ(rig.shell.alerts[0],
            (Alert{"Quit Orvane?",
                   "Quitting stops the service on this computer and your phone can no longer reach it.\nTo just close "
                   "the window, use the window's close button — the service keeps running in the background.\n\n⚠️ 1 "
                   "window(s) are working and will be interrupted.",
                   "Quit", "Cancel", true}));
  {
    // The Chinese form: the close button is the window's own (not a corner's), the title's
    // question mark full-width.
    AppDelegate zh(rig.loop, *rig.sup, rig.model, rig.updater, rig.shell, true);
    EXPECT_EQ(zh.shouldTerminate(QuitReason::app), TerminateReply::cancel);
    ASSERT_EQ(rig.shell.alerts.size(), 2u);
    EXPECT_EQ(rig.shell.alerts[1].title, "退出 Orvane?");
    EXPECT_NE(rig.shell.alerts[1].text.find("点窗口的关闭按钮就行"), std::string::npos) << rig.shell.alerts[1].text;
    EXPECT_EQ(rig.shell.alerts[1].text.find("左上角"), std::string::npos);
    rig.shell.alerts.pop_back();
  }
  EXPECT_FALSE(app.quitting());
  EXPECT_TRUE(rig.sup->phase().is(Phase::running));

  std::thread::id ranOn;
  auto runner = app.runShutdown;
  app.runShutdown = [&](ShutdownJob job, std::function<void()> done) {
    EXPECT_EQ(job.pid, server);
    runner(std::move(job), [&, done] {
      ranOn = std::this_thread::get_id();
      done();
    });
  };
  rig.shell.answers = {true};
  EXPECT_EQ(app.shouldTerminate(QuitReason::app), TerminateReply::later);
  EXPECT_TRUE(app.quitting());
  EXPECT_EQ(app.shouldTerminate(QuitReason::app), TerminateReply::cancel);
  EXPECT_EQ(rig.shell.alerts.size(), 2u);  // the refused second quit does not ask
  ASSERT_TRUE(rig.pump([&] { return rig.shell.reply.has_value(); }));
  EXPECT_EQ(rig.shell.reply, true);
  EXPECT_EQ(ranOn, std::this_thread::get_id());  // the reply comes back on the loop
  int status = 0;
  EXPECT_TRUE(::waitpid(server, &status, WNOHANG) == server || (::kill(server, 0) != 0 && errno == ESRCH));
  EXPECT_FALSE(std::filesystem::exists(rig.config.lockFile()));
}

// SIGTERM and a session end never ask, and still stop the app-run server.
TEST(AppQuit, SignalAndSessionEndDoNotAsk) {
  for (auto reason : {QuitReason::signal, QuitReason::sessionEnd}) {
    Rig rig;
    rig.sup->boot();
    ASSERT_TRUE(rig.running());
    const pid_t server = rig.sup->childPid();
    TerminateReply answer = TerminateReply::now;
    if (reason == QuitReason::signal) {
      rig.shell.onTerminate = [&] { answer = rig.app->shouldTerminate(QuitReason::signal); };
      rig.app->terminateBySignal();
      EXPECT_TRUE(rig.app->quitWithoutAsking());
    } else {
      answer = rig.app->shouldTerminate(reason);
    }
    EXPECT_EQ(answer, TerminateReply::later);
    EXPECT_TRUE(rig.shell.alerts.empty());
    ASSERT_TRUE(rig.pump([&] { return rig.shell.reply.has_value(); }));
    int status = 0;
    EXPECT_TRUE(::waitpid(server, &status, WNOHANG) == server || (::kill(server, 0) != 0 && errno == ESRCH));
    EXPECT_FALSE(std::filesystem::exists(rig.config.lockFile()));
  }
}

// The loop ends before any quit decision (a session manager's Stop): the server is still
// stopped in order before the process goes. With a quit already under way, the end waits for
// that shutdown instead of starting another.
TEST(AppQuit, TheServerStopsWhenTheLoopEndsFirst) {
  for (bool quitFirst : {false, true}) {
    SCOPED_TRACE(quitFirst ? "quit under way" : "no quit");
    Rig rig;
    rig.sup->boot();
    ASSERT_TRUE(rig.running());
    const pid_t server = rig.sup->childPid();
    if (quitFirst) {
      EXPECT_EQ(rig.app->shouldTerminate(QuitReason::signal), TerminateReply::later);
    }
    rig.app->stopServerBeforeExit();  // the loop is not run again
    EXPECT_TRUE(rig.app->quitting());
    EXPECT_TRUE(rig.shell.alerts.empty());
    int status = 0;
    EXPECT_TRUE(::waitpid(server, &status, WNOHANG) == server || (::kill(server, 0) != 0 && errno == ESRCH));
    EXPECT_FALSE(std::filesystem::exists(rig.config.lockFile()));  // an orderly stop
    rig.app->stopServerBeforeExit();  // nothing left to do
  }
  Rig none;  // no app-run server: nothing to stop
  none.app->stopServerBeforeExit();
  EXPECT_FALSE(none.app->quitting());
}

// A hand-started server: the quit neither asks nor stops it.
TEST(AppQuit, LeavesAHandStartedServer) {
  Rig rig;
  const pid_t server = rig.startByHand();
  rig.sup->boot();
  ASSERT_TRUE(rig.pump([&] { return rig.sup->phase().is(Phase::external); }));
  EXPECT_EQ(rig.app->shouldTerminate(QuitReason::app), TerminateReply::now);
  EXPECT_TRUE(rig.shell.alerts.empty());
  EXPECT_EQ(::kill(server, 0), 0);
}

// The relaunch waits for the old pid, then runs the program; a path full of shell syntax
// is only ever $0.
TEST(AppActions, RelaunchCommand) {
  zvt::testing::TempHome home;
  const std::string marker = home.path() + "/ran";
  const std::string program = home.path() + "/a b'\"$(touch injected)`touch injected`;.sh";
  writeFile(program, "#!/bin/sh\necho \"$0\" > '" + marker + "'\n");
  ::chmod(program.c_str(), 0755);

  base::ProcessSpec waiter;
  waiter.argv = {"/bin/sleep", "0.5"};
  auto old = base::Process::start(waiter);
  ASSERT_TRUE(old);
  auto argv = relaunchCommand(old->pid(), program);
  ASSERT_EQ(argv.size(), 4u);
  EXPECT_EQ(argv[2].find(program), std::string::npos);
  base::ProcessSpec invocation;
  invocation.argv = argv;
  invocation.dir = home.path();
  auto sh = base::Process::start(invocation);
  ASSERT_TRUE(sh);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(std::filesystem::exists(marker));  // the old pid still runs
  ::waitpid(old->pid(), nullptr, 0);
  ::waitpid(sh->pid(), nullptr, 0);
  EXPECT_EQ(base::read_file(marker).value_or(""), program + "\n");
  EXPECT_FALSE(std::filesystem::exists(home.path() + "/injected"));

  // An old copy that ended but was not reaped (a launcher that never waits) is gone too.
  std::filesystem::remove(marker);
  pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  ASSERT_GT(zombie, 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
  invocation.argv = relaunchCommand(zombie, program);
  auto again = base::Process::start(invocation);
  ASSERT_TRUE(again);
  ::waitpid(again->pid(), nullptr, 0);
  EXPECT_EQ(base::read_file(marker).value_or(""), program + "\n");
  ::waitpid(zombie, nullptr, 0);
}

// relaunch confirmed: the next quit does not ask, the shell is started with our pid and
// the program; the window actions pick their windows and section.
TEST(AppActions, RelaunchAndWindows) {
  Rig rig;
  std::vector<std::string> started;
  rig.app->startDetached = [&](const std::vector<std::string>& a) { started = a; };
  rig.app->programPath = "/opt/orvane/bin/orvane";
  rig.app->relaunch();
  EXPECT_TRUE(rig.app->quitWithoutAsking());
  EXPECT_EQ(started, relaunchCommand(::getpid(), "/opt/orvane/bin/orvane"));
  EXPECT_EQ(rig.shell.calls, std::vector<std::string>{"terminate"});  // no dismissMenu

  rig.shell.calls.clear();
  rig.app->showMain(MainSection::pairing);
  rig.app->showMain(std::nullopt);
  rig.app->showChat();
  rig.app->quit();
  EXPECT_EQ(rig.model.section(), MainSection::pairing);
  EXPECT_EQ(rig.shell.calls, (std::vector<std::string>{"dismissMenu", "show main", "dismissMenu", "show main",
                                                       "dismissMenu", "show chat", "dismissMenu", "terminate"}));
}

// openLog: the log when there is one, else the state folder.
TEST(AppActions, OpenLog) {
  Rig rig;
  rig.app->openLog();
  EXPECT_EQ(rig.shell.calls.back(), "reveal " + rig.config.stateDir);
  std::filesystem::create_directories(rig.config.stateDir);
  writeFile(rig.config.logFile(), "x\n");
  rig.app->openLog();
  EXPECT_EQ(rig.shell.calls.back(), "open " + rig.config.logFile());
  EXPECT_TRUE(rig.shell.alerts.empty());

  // A desktop that opens neither: an alert says so and where the log is; the same for a folder.
  rig.shell.opens = false;
  rig.app->openLog();
  EXPECT_EQ(rig.shell.calls.back(), "reveal " + rig.config.stateDir);
  ASSERT_EQ(rig.shell.alerts.size(), 1u);
  EXPECT_EQ(rig.shell.alerts[0], (Alert{"Couldn't open the log",
                                        "No application on this computer opens it. The log is at:\n" +
                                            rig.config.logFile(),
                                        "OK", ""}));
  rig.app->showFolder("/srv/x");
  ASSERT_EQ(rig.shell.alerts.size(), 2u);
  EXPECT_EQ(rig.shell.alerts[1].title, "Couldn't show the folder");
  EXPECT_NE(rig.shell.alerts[1].text.find("/srv/x"), std::string::npos);
  rig.shell.opens = true;
  rig.app->showFolder("/srv/x");
  EXPECT_EQ(rig.shell.alerts.size(), 2u);
}

// The overview: buttons by phase, every notice at once in its order above the last error,
// the connection rows only with a status, and the versions' fallbacks.
TEST(Overview, Content) {
  using B = Overview::Buttons;
  const std::vector<std::pair<Phase, B>> buttons = {
      {Phase::of(Phase::idle), B::none},         {Phase::of(Phase::starting), B::restartStop},
      {Phase::of(Phase::running), B::restartStop}, {Phase::of(Phase::stopping), B::spinner},
      {Phase::of(Phase::stopped), B::start},      {Phase::makeFailed("x"), B::start},
      {Phase::of(Phase::missingBinary), B::none}, {Phase::makeExternal(3, false), B::none}};
  for (const auto& [phase, b] : buttons) {
    EXPECT_EQ(Overview::make(phase, std::nullopt, false, false, std::nullopt, std::nullopt, std::nullopt, false).buttons, b)
        << phase.text();
  }

  // Everything at once.
  auto all = Overview::make(Phase::makeExternal(3, true), std::nullopt, true, true, std::string("2.0"),
                            std::string("boom"), std::string("3.1"), false);
  ASSERT_EQ(all.notices.size(), 4u);
  EXPECT_EQ(all.notices[0].action, Overview::Action::takeOver);
  EXPECT_EQ(all.notices[0].text, "The service is currently run by the login service installed with `zvt up`. Handing "
                                 "it to Orvane removes that service; Orvane starts it at login instead.");
  EXPECT_EQ(all.notices[0].button, "Let Orvane Manage It…");
  EXPECT_EQ(all.notices[1], (Overview::Notice{Overview::Action::removeLaunchAgent,
                                              "An old `zvt up` login service would compete with Orvane at the next login.",
                                              "", "Remove…"}));
  EXPECT_EQ(all.notices[2], (Overview::Notice{Overview::Action::restart,
                                              "The running service is outdated; restart to switch to 2.0.", "",
                                              "Restart Service"}));
  EXPECT_EQ(all.notices[3].text, "Version 3.1 is downloaded and installs automatically when this computer is idle.");
  // A failed install says so, and offers a check instead of the install it will not retry.
  auto failed = Overview::make(Phase::of(Phase::running), std::nullopt, false, false, std::nullopt, std::nullopt,
                               std::string("3.1"), false, std::string("unpack: \"../x\": the name leads outside"));
  ASSERT_EQ(failed.notices.size(), 1u);
  EXPECT_EQ(failed.notices[0], (Overview::Notice{Overview::Action::checkForUpdates,
                                                 "Version 3.1 could not be installed: unpack: \"../x\": the name leads "
                                                 "outside. It is not tried again before the next update check.",
                                                 "", "Check for Updates…"}));
  EXPECT_EQ(Overview::make(Phase::of(Phase::running), std::nullopt, false, false, std::nullopt, std::nullopt,
                           std::string("3.1"), true, std::string("x"))
                .notices[0]
                .text,
            "新版本 3.1 没能安装:x。下次检查更新前不会再试。");
  EXPECT_EQ(all.lastError, "boom");
  EXPECT_TRUE(all.connection.empty());
  EXPECT_TRUE(all.windows.empty());
  EXPECT_EQ(all.versions[1], (Overview::Row{"zvt", "2.0"}));
  EXPECT_EQ(all.versions[0], (Overview::Row{"Orvane", appVersion() + " (" + appBuild() + ")"}));

  // Stale without a known bundled version: no outdated notice; no version at all: a dash.
  auto bare = Overview::make(Phase::makeExternal(3, false), std::nullopt, false, true, std::nullopt, std::nullopt,
                             std::nullopt, true);
  ASSERT_EQ(bare.notices.size(), 1u);
  EXPECT_EQ(bare.notices[0].text, "现在这台电脑的服务是终端或 IDE 里启动的 zvt 在跑。");
  EXPECT_EQ(bare.versions[1].value, "—");

  auto s = st(true, "", 0, 1);
  s.windows = 4;
  auto lan = Overview::make(Phase::of(Phase::running), s, false, false, std::string("2.0"), std::nullopt, std::nullopt,
                            false);
  EXPECT_EQ(lan.connection, (std::vector<Overview::Row>{{"Relay", "Off (LAN only)"}, {"Direct LAN", "Off"},
                                                         {"Connected devices", "0"}}));
  EXPECT_TRUE(lan.noPhone);
  EXPECT_EQ(lan.windows, (std::vector<Overview::Row>{{"Windows", "4"}, {"Working", "1"}}));
  EXPECT_EQ(lan.versions[1].value, "1.0");  // the running server's, not the bundled one
  s.clients = 1;
  s.relay = "online";
  s.lanAddr = "192.168.1.5:7000";
  auto zh = Overview::make(Phase::of(Phase::running), s, false, false, std::nullopt, std::nullopt, std::nullopt, true);
  EXPECT_FALSE(zh.noPhone);
  EXPECT_EQ(zh.connection, (std::vector<Overview::Row>{{"中转", "在线 · 在外面也能连"}, {"局域网直连", "192.168.1.5:7000"},
                                                        {"已连接的设备", "1"}}));
  // The direct row agrees with the summary's "Direct LAN only" and names the address the
  // server reports.
  struct DirectCase {
    const char* mode;
    const char* lanAddr;
    const char* en;
    const char* zh;
  };
  for (const auto& c : std::vector<DirectCase>{{"direct", "", "On · no LAN address found", "已开启 · 没找到局域网地址"},
                                               {"both", "", "On · no LAN address found", "已开启 · 没找到局域网地址"},
                                               {"direct", "10.0.0.2:7280", "10.0.0.2:7280", "10.0.0.2:7280"},
                                               {"relay", "", "Off", "未开启"},
                                               {"", "", "Off", "未开启"}}) {
    DaemonStatus d = st(true, "", 1, 0);
    d.mode = c.mode;
    d.lanAddr = c.lanAddr;
    EXPECT_EQ(directText(d, false), c.en) << c.mode << " " << c.lanAddr;
    EXPECT_EQ(directText(d, true), c.zh) << c.mode << " " << c.lanAddr;
    auto o = Overview::make(Phase::of(Phase::running), d, false, false, std::nullopt, std::nullopt, std::nullopt, false);
    EXPECT_EQ(o.connection[1].value, c.en);
  }
  s.relay = "offline";
  EXPECT_EQ(relayText(s, false), "Offline · same Wi-Fi only");
  s.relay = "Offline";
  EXPECT_EQ(relayText(s, true), "没开(只走局域网)");
}

}  // namespace
}  // namespace orvane
