// What the app's views may ask for, and the app's answers: which alert with which texts,
// then what the supervisor does; the quit decision and the shutdown that stops an app-run
// server before the process ends. The desktop side only shows what `AppShell` asks for, so
// every decision here runs headless.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/mainloop.hpp"
#include "app/core/mainmodel.hpp"
#include "app/core/shutdownjob.hpp"
#include "app/core/supervisor.hpp"
#include "app/core/updater.hpp"
#include "app/core/windows.hpp"

namespace orvane {

// The operations views call, on the loop thread.
class AppActions {
 public:
  virtual ~AppActions() = default;
  virtual void showMain(std::optional<MainSection> section) = 0;
  virtual void showChat() = 0;
  virtual void showFileAccess() = 0;
  virtual void openLog() = 0;
  virtual void startService() = 0;
  virtual void stop() = 0;
  virtual void restart() = 0;
  virtual void takeOver() = 0;
  virtual void removeLaunchAgent() = 0;
  virtual void installUpdate() = 0;
  virtual void relaunch() = 0;
  virtual void checkForUpdatesNow() = 0;
  virtual void quit() = 0;
};

// A modal alert: the first button confirms, the second cancels.
struct Alert {
  std::string title;
  std::string text;
  std::string ok;
  std::string cancel;
  // The first button ends something the phone relies on (quitting stops the service).
  bool destructive = false;
  bool operator==(const Alert&) const = default;
};

// The desktop side's part.
class AppShell {
 public:
  virtual ~AppShell() = default;
  // Shows the alert modally; true when the first button was chosen.
  virtual bool ask(const Alert& alert) = 0;
  // Closes the panel that may be open over the app's windows.
  virtual void dismissMenu() = 0;
  // Shows (or brings back) the window of that kind.
  virtual void showWindow(const WindowKind& kind) = 0;
  virtual void showFileAccessGuide() = 0;
  // The file in its default application; false when no handler took it.
  virtual bool openFile(const std::string& path) = 0;
  // The folder shown (selected) in the file manager, else opened; false when nothing took it.
  virtual bool revealFolder(const std::string& path) = 0;
  // Asks the application to end; it calls AppDelegate::shouldTerminate.
  virtual void terminate() = 0;
  // The deferred answer to a terminate that was answered `later`.
  virtual void replyToTerminate(bool quit) = 0;
  // The user's update check with its small dialog.
  virtual void showUpdateCheck() {}
};

enum class QuitReason {
  app,         // the app's own Quit (Ctrl+Q, the "quit" action): asks
  signal,      // SIGTERM: never asks
  sessionEnd,  // the session ends: never asks
};
enum class TerminateReply { now, cancel, later };

// "⚠️ 2 window(s) are working and will be interrupted."
std::string busyWarning(int64_t running, bool chinese);

// The relaunch: waits for `pid` to end, then runs the program. The program's path reaches
// the shell as $0, never as part of the script.
std::vector<std::string> relaunchCommand(pid_t pid, const std::string& program);

// The app's delegate, without a toolkit: owns the flags of the quit path.
class AppDelegate : public AppActions {
 public:
  // Runs a shutdown off the loop thread; `done` is then posted to the loop.
  using ShutdownRunner = std::function<void(ShutdownJob job, std::function<void()> done)>;

  AppDelegate(MainLoop& loop, DaemonSupervisor& supervisor, MainWindowModel& mainModel, Updater& updater,
              AppShell& shell, bool chinese);
  ~AppDelegate() override;

  DaemonSupervisor& supervisor() { return supervisor_; }
  MainWindowModel& mainModel() { return mainModel_; }
  Updater& updater() { return updater_; }
  bool chinese() const { return chinese_; }

  bool quitting() const { return quitting_; }
  bool quitWithoutAsking() const { return quitWithoutAsking_; }
  // SIGTERM and installing an update: the next quit does not ask.
  void setQuitWithoutAsking() { quitWithoutAsking_ = true; }

  // The quit decision; a `later` is answered through AppShell::replyToTerminate(true).
  TerminateReply shouldTerminate(QuitReason reason);
  bool confirmQuit();
  // The terminate signal: no question, the full shutdown.
  void terminateBySignal();
  // The process is about to end, perhaps by a way that skipped the quit decision (a session
  // manager's Stop ends the toolkit's loop at once). Blocking: an app-run server is stopped
  // here first, or the shutdown already under way is waited for.
  void stopServerBeforeExit();

  bool confirm(const std::string& title, const std::string& text, std::optional<std::string> ok = std::nullopt,
               bool destructive = false);
  bool confirmIfBusy(const std::string& title, const std::string& text);

  // Tests replace how the shutdown runs and how the relaunch starts.
  ShutdownRunner runShutdown;
  std::function<void(const std::vector<std::string>&)> startDetached;
  // The program relaunch starts again (default: /proc/self/exe's path).
  std::string programPath;

  void showMain(std::optional<MainSection> section) override;
  void showChat() override;
  void showFileAccess() override;
  void openLog() override;
  // The folder in the file manager; when the desktop cannot show it, an alert says so and
  // where it is.
  void showFolder(const std::string& path);
  void startService() override;
  void stop() override;
  void restart() override;
  void takeOver() override;
  void removeLaunchAgent() override;
  void installUpdate() override;
  void relaunch() override;
  void checkForUpdatesNow() override;
  void quit() override;

 private:
  const char* pick(const char* zh, const char* en) const { return chinese_ ? zh : en; }
  std::optional<int64_t> runningCount() const;

  MainLoop& loop_;
  DaemonSupervisor& supervisor_;
  MainWindowModel& mainModel_;
  Updater& updater_;
  AppShell& shell_;
  bool chinese_;
  bool quitting_ = false;
  bool quitWithoutAsking_ = false;
  std::optional<ShutdownJob> exiting_;  // a handle on the server the accepted quit stops
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace orvane
