#include "app/core/appactions.hpp"

#include <limits.h>
#include <unistd.h>

#include <thread>

#include "app/core/files.hpp"
#include "base/log.hpp"
#include "base/process.hpp"

namespace orvane {

namespace base = zvt::base;

std::string busyWarning(int64_t running, bool zh) {
  return zh ? "⚠️ 有 " + std::to_string(running) + " 个窗口正在跑任务,会被中断。"
            : "⚠️ " + std::to_string(running) + " window(s) are working and will be interrupted.";
}

std::vector<std::string> relaunchCommand(pid_t pid, const std::string& program) {
  // An ended process that its parent has not reaped still answers kill -0; its state in
  // /proc ("Z" after the last ") ") says it is gone.
  return {"/bin/sh", "-c",
          "p=" + std::to_string(pid) +
              "; while kill -0 $p 2>/dev/null; do s=$(cat /proc/$p/stat 2>/dev/null) || break; "
              "s=${s##*\") \"}; [ \"${s%% *}\" = Z ] && break; sleep 0.2; done; exec \"$0\"",
          program};
}

namespace {

bool exists(const std::string& path) { return !path.empty() && ::access(path.c_str(), F_OK) == 0; }

}  // namespace

AppDelegate::AppDelegate(MainLoop& loop, DaemonSupervisor& supervisor, MainWindowModel& mainModel, Updater& updater,
                         AppShell& shell, bool chinese)
    : loop_(loop), supervisor_(supervisor), mainModel_(mainModel), updater_(updater), shell_(shell), chinese_(chinese) {
  runShutdown = [&loop](ShutdownJob job, std::function<void()> done) {
    // The waits block for up to 22 s; the loop stays free to answer the desktop meanwhile.
    std::thread([&loop, job = std::move(job), done = std::move(done)]() mutable {
      job.run();
      loop.post(std::move(done));
    }).detach();
  };
  startDetached = [](const std::vector<std::string>& argv) {
    base::ProcessSpec invocation;
    invocation.argv = argv;
    invocation.program = argv.front();
    invocation.new_session = true;
    invocation.in = base::Stdio::Null;
    invocation.out = base::Stdio::Null;
    invocation.err = base::Stdio::Null;
    if (!base::Process::start(invocation)) base::logf("relaunch: could not start /bin/sh");
  };
  programPath = runningProgram();
}

AppDelegate::~AppDelegate() = default;

std::optional<int64_t> AppDelegate::runningCount() const {
  if (!supervisor_.status()) return std::nullopt;
  return supervisor_.status()->running;
}

bool AppDelegate::confirm(const std::string& title, const std::string& text, std::optional<std::string> ok,
                          bool destructive) {
  return shell_.ask(Alert{title, text, ok ? *ok : pick("继续", "Continue"), pick("取消", "Cancel"), destructive});
}

bool AppDelegate::confirmIfBusy(const std::string& title, const std::string& text) {
  auto n = runningCount();
  if (!n || *n <= 0) return true;
  return confirm(title, text + "\n\n" + busyWarning(*n, chinese_));
}

bool AppDelegate::confirmQuit() {
  std::string text = chinese_ ? std::string("退出后这台电脑上的服务会停掉,手机就连不上了。\n"
                                            "只想关掉窗口的话,点窗口的关闭按钮就行,服务会继续在后台运行。")
                              : std::string("Quitting stops the service on this computer and your phone can no longer reach it.\n"
                                            "To just close the window, use the window's close button — the service keeps "
                                            "running in the background.");
  if (auto n = runningCount(); n && *n >= 1) text += "\n\n" + busyWarning(*n, chinese_);
  return confirm(pick("退出 Orvane?", "Quit Orvane?"), text, std::string(pick("退出", "Quit")), true);
}

TerminateReply AppDelegate::shouldTerminate(QuitReason reason) {
  if (quitting_) return TerminateReply::cancel;  // the server is being stopped already
  // No app-run server (an external one, or none): nothing to ask or stop.
  if (supervisor_.childPid() <= 0 && supervisor_.adoptedPid() <= 0) return TerminateReply::now;
  if (!quitWithoutAsking_ && reason == QuitReason::app && !confirmQuit()) return TerminateReply::cancel;
  auto job = supervisor_.prepareForExit();
  if (!job || job->pid <= 0) return TerminateReply::now;
  quitting_ = true;
  base::logf("quit: stopping the server (pid {})", job->pid);
  exiting_ = ShutdownJob{job->pid, job->socketPath, job->process.dup()};
  std::weak_ptr<int> life = life_;
  runShutdown(std::move(*job), [this, life] {
    if (life.lock()) shell_.replyToTerminate(true);
  });
  return TerminateReply::later;
}

void AppDelegate::stopServerBeforeExit() {
  if (quitting_) {
    // The shutdown's own waits end within 22 s of its start; a little more for the request.
    if (exiting_ && !exiting_->waitGone(25)) base::logf("quit: the server (pid {}) outlived the app", exiting_->pid);
    return;
  }
  auto job = supervisor_.prepareForExit();
  if (!job || job->pid <= 0) return;
  quitting_ = true;
  base::logf("quit: stopping the server (pid {})", job->pid);
  job->run();
}

void AppDelegate::terminateBySignal() {
  quitWithoutAsking_ = true;
  shell_.terminate();
}

void AppDelegate::showMain(std::optional<MainSection> section) {
  if (section) mainModel_.setSection(*section);
  shell_.dismissMenu();
  shell_.showWindow(mainWindowKind(chinese_));
}

void AppDelegate::showChat() {
  shell_.dismissMenu();
  shell_.showWindow(chatWindowKind());
}

void AppDelegate::showFileAccess() {
  shell_.dismissMenu();
  shell_.showFileAccessGuide();
}

void AppDelegate::openLog() {
  shell_.dismissMenu();
  const auto& config = supervisor_.config();
  const std::string log = config.logFile();
  if (exists(log) && shell_.openFile(log)) return;
  if (shell_.revealFolder(config.stateDir)) return;
  // Nothing on this desktop opens either: say so, and where they are.
  shell_.ask(Alert{pick("打不开日志", "Couldn't open the log"),
                   std::string(pick("这台电脑上没有能打开它的程序。日志在:\n", "No application on this computer opens it. The log is at:\n")) +
                       log,
                   pick("好", "OK"), ""});
}

void AppDelegate::showFolder(const std::string& path) {
  if (shell_.revealFolder(path)) return;
  shell_.ask(Alert{pick("打不开文件夹", "Couldn't show the folder"),
                   std::string(pick("这台电脑上没有文件管理器能打开它。文件夹在:\n",
                                    "No file manager on this computer opens it. The folder is at:\n")) +
                       path,
                   pick("好", "OK"), ""});
}

void AppDelegate::startService() { supervisor_.start(); }

void AppDelegate::stop() {
  shell_.dismissMenu();
  if (!confirmIfBusy(pick("停止服务?", "Stop the service?"),
                     pick("停止后手机就连不上这台电脑了。", "Your phone won't be able to reach this computer.")))
    return;
  std::weak_ptr<int> life = life_;
  loop_.post([this, life] {
    if (life.lock()) supervisor_.stop();
  });
}

void AppDelegate::restart() {
  shell_.dismissMenu();
  if (!confirmIfBusy(pick("重启服务?", "Restart the service?"),
                     pick("手机会断开几秒钟,然后自动重连。", "Your phone disconnects for a few seconds, then reconnects.")))
    return;
  std::weak_ptr<int> life = life_;
  loop_.post([this, life] {
    if (life.lock()) supervisor_.restart();
  });
}

void AppDelegate::takeOver() {
  shell_.dismissMenu();
  const Phase phase = supervisor_.phase();
  if (!phase.is(Phase::external)) return;
  std::string text;
  if (phase.launchAgent) {
    text = pick("会停掉并移除 `zvt up` 装的开机服务,改由 Orvane 运行、在登录时启动。",
                "This stops and removes the login service installed with `zvt up`; Orvane runs it and starts it at "
                "login instead.");
  } else {
    text = chinese_ ? "会停掉现在这个 zvt 进程(pid " + std::to_string(phase.pid) + ",终端或 IDE 里启动的),改由 Orvane 运行。"
                    : "This stops the current zvt process (pid " + std::to_string(phase.pid) +
                          ", started from a terminal or IDE) and runs it from Orvane instead.";
    if (exists(supervisor_.config().launchAgentPlist())) {
      text += "\n\n";
      text += pick("另外会移除以前 `zvt up` 装过的开机服务(现在没在用,但下次开机会和 Orvane 抢着启动)。",
                   "It also removes the old login service installed with `zvt up` (unused now, but it would compete "
                   "with Orvane at the next login).");
    }
  }
  text += "\n\n";
  text += pick("配对和窗口都不变,手机会断开几秒钟后自动重连。",
               "Pairing and windows stay the same; your phone reconnects after a few seconds.");
  if (auto n = runningCount(); n && *n >= 1) text += "\n\n" + busyWarning(*n, chinese_);
  if (!confirm(pick("交给 Orvane 管理?", "Let Orvane manage the service?"), text,
               std::string(pick("交给 Orvane", "Let Orvane Manage It"))))
    return;
  std::weak_ptr<int> life = life_;
  loop_.post([this, life] {
    if (life.lock()) supervisor_.takeOver();
  });
}

void AppDelegate::removeLaunchAgent() {
  shell_.dismissMenu();
  if (!confirm(pick("移除旧的开机服务?", "Remove the old login service?"),
               pick("以前用 `zvt up` 装过开机服务(~/.config/systemd/user/zvt.service)。下次开机它会和 Orvane "
                    "抢着启动,建议移除;移除后由 Orvane 负责开机启动。",
                    "An old login service from `zvt up` (~/.config/systemd/user/zvt.service) would compete with "
                    "Orvane at the next login. Remove it and let Orvane start the service at login."),
               std::string(pick("移除", "Remove"))))
    return;
  std::weak_ptr<int> life = life_;
  loop_.post([this, life] {
    if (life.lock()) supervisor_.removeLaunchAgent();
  });
}

void AppDelegate::installUpdate() {
  shell_.dismissMenu();
  if (!confirmIfBusy(pick("现在安装更新?", "Install the update now?"),
                     pick("Orvane 会重启,手机断开几秒后自动重连。", "Orvane restarts; your phone reconnects after a few seconds.")))
    return;
  if (updater_.installNow) updater_.installNow();
}

void AppDelegate::relaunch() {
  if (!confirmIfBusy(pick("重新打开 Orvane?", "Relaunch Orvane?"),
                     pick("手机会断开几秒钟,然后自动重连。", "Your phone disconnects for a few seconds, then reconnects.")))
    return;
  quitWithoutAsking_ = true;
  if (!programPath.empty()) startDetached(relaunchCommand(::getpid(), programPath));
  shell_.terminate();
}

void AppDelegate::checkForUpdatesNow() {
  shell_.dismissMenu();
  // Without a started update framework there is nothing to check with.
  if (!updater_.hasController()) return;
  shell_.showUpdateCheck();
}

void AppDelegate::quit() {
  shell_.dismissMenu();
  shell_.terminate();
}

}  // namespace orvane
