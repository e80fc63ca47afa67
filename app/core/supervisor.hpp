// The one owner of the app's relation to the local server: finds its version, adopts a
// server that runs, shows one started elsewhere, launches one, polls it every 2 s, relaunches
// it after crashes, stops it and takes one over. Loop thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/daemonconfig.hpp"
#include "app/core/daemonstatus.hpp"
#include "app/core/mainloop.hpp"
#include "app/core/observers.hpp"
#include "app/core/runprocess.hpp"
#include "app/core/serverenv.hpp"
#include "app/core/shutdownjob.hpp"
#include "base/process.hpp"

namespace orvane {

struct Phase {
  enum Kind { external, failed, idle, starting, running, stopping, stopped, missingBinary };
  Kind kind = idle;
  int32_t pid = 0;           // external
  bool launchAgent = false;  // external
  std::string message;       // failed

  static Phase of(Kind k) { return Phase{k, 0, false, {}}; }
  static Phase makeExternal(int32_t pid, bool launchAgent) { return Phase{external, pid, launchAgent, {}}; }
  static Phase makeFailed(std::string message) { return Phase{failed, 0, false, std::move(message)}; }

  bool is(Kind k) const { return kind == k; }
  bool operator==(const Phase& o) const;
  // "starting", "external(pid: 4242, launchAgent: true)", "failed(\"fatal: boom\")".
  std::string text() const;
};

// A status request already on its way, sent before the supervisor was made: the app sends
// it before its toolkit starts, so the reply is usually in when the chat window opens. The
// replying server's handle is opened and checked against the lock there too (reading the
// kernel's lock table can take tens of milliseconds).
struct EarlyReply {
  std::optional<DaemonStatus> status;
  PidFd holder;  // the status pid's handle, when that process holds the lock
};
using EarlyStatus = std::shared_future<EarlyReply>;
EarlyStatus requestStatusEarly(const DaemonConfig& config);

class DaemonSupervisor {
 public:
  using Clock = MainLoop::Clock;
  using Done = std::function<void()>;

  // What the tests vary; the defaults are the app's.
  struct Options {
    EnvSources env;
    std::chrono::seconds pollEvery{2};
  };

  DaemonSupervisor(MainLoop& loop, DaemonConfig config, Options options);
  DaemonSupervisor(MainLoop& loop, DaemonConfig config) : DaemonSupervisor(loop, std::move(config), Options{}) {}
  ~DaemonSupervisor();
  DaemonSupervisor(const DaemonSupervisor&) = delete;
  DaemonSupervisor& operator=(const DaemonSupervisor&) = delete;

  // Published state; every change of one of these reaches the observers.
  const Phase& phase() const { return phase_; }
  const std::optional<DaemonStatus>& status() const { return status_; }
  const std::optional<std::string>& bundledVersion() const { return bundledVersion_; }
  const std::optional<std::string>& lastError() const { return lastError_; }
  bool staleLaunchAgent() const { return staleLaunchAgent_; }
  bool isStale() const;
  const DaemonConfig& config() const { return config_; }

  // The views' one way to hear of changes.
  int observe(std::function<void()> fn);
  void unobserve(int id);

  // Called (after "update-ack" went out) for each status that asks for an update.
  std::function<void()> onUpdateRequested;

  // `first`, when given, stands for evaluate's status request; a reply already in is
  // taken at once, so what it shows is known before boot returns.
  void boot(EarlyStatus first = {});
  void refresh();
  void start();
  void stop(Done done = {});
  void restart(Done done = {});
  void takeOver(Done done = {});
  void removeLaunchAgent(Done done = {});
  void setKeepAwake(bool on);
  std::optional<ShutdownJob> prepareForExit();
  // The server's command line with the server's environment, in the background.
  void runZvt(std::vector<std::string> args, double timeout, std::function<void(std::optional<CLIResult>)> then);

  // The own child's pid, 0 when none (for the views' diagnostics and the tests).
  pid_t childPid() const { return child_ ? child_->pid() : 0; }
  // An app-managed server that is not the own child, 0 when none.
  int32_t adoptedPid() const { return adoptedPid_; }
  // The environment of the last launch (or runZvt's build).
  const std::optional<EnvMap>& cachedEnv() const { return cachedEnv_; }

 private:
  void setPhase(Phase p);
  void setStatus(std::optional<DaemonStatus> s);
  void notify();
  std::function<void()> guarded(std::function<void()> fn);
  template <class T>
  std::function<void(T)> guarded1(std::function<void(T)> fn) {
    std::weak_ptr<int> life = life_;
    return [life, fn = std::move(fn)](T v) {
      if (life.lock()) fn(std::move(v));
    };
  }

  std::string ctlSocket() const { return config_.ctlSocket(); }
  std::string lockPath() const { return config_.lockFile(); }

  void loadBundledVersion(Done done);
  void evaluate(bool startIfFree, Done done = {}, EarlyStatus first = {});
  void absorb(const DaemonStatus& s);
  void startPolling();
  void poll(Done done = {});
  void refreshStaleLaunchAgent();
  void acknowledgeUpdateRequest();
  void requestStatus(std::function<void(std::optional<DaemonStatus>)> then, EarlyStatus first = {});
  void becomeExternal(int32_t pid, Done done = {});
  // A handle on the external server, opened when its pid is first seen.
  void holdExternal(int32_t pid);
  // The checked handle of pid: the one opened beside the first status, else a new one.
  PidFd openHolder(int32_t pid);
  void environment(std::function<void(EnvMap)> then);
  void cancelRestart();

  // Launching and the crash policy.
  void launch();
  zvt::base::Status spawn(const EnvMap& env);
  void childExited(const zvt::base::ExitStatus& st);
  void watchChild();

  // Stopping: the escalation through a handle.
  void escalate(const PidFd& proc, std::function<void()> done);
  void finishTakeOver(bool released, int32_t pid, Done done);

  MainLoop& loop_;
  DaemonConfig config_;
  Options options_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);

  Phase phase_;
  std::optional<DaemonStatus> status_;
  std::optional<std::string> bundledVersion_;
  std::optional<std::string> lastError_;
  bool staleLaunchAgent_ = false;

  std::unique_ptr<zvt::base::Process> child_;
  WatchId childWatch_ = 0;
  int32_t adoptedPid_ = 0;  // an app-managed server that is not the own child
  PidFd adopted_;           // its handle, opened when first seen
  PidFd external_;  // the external server, for the take-over's SIGTERM
  PidFd earlyHolder_;  // opened beside the first status, until an adoption takes it
  bool stopRequested_ = false;
  bool transitioning_ = false;
  std::vector<Clock::time_point> crashTimes_;
  WatchId restartTimer_ = 0;
  WatchId pollTimer_ = 0;
  bool polling_ = false;
  std::optional<EnvMap> cachedEnv_;
  int missedPolls_ = 0;

  Observers<> observers_;
};

// The failure texts, in the interface language.
std::string keepsExitingText(bool chinese);
std::string couldNotStartPrefix(bool chinese);
std::string takeOverFailedText(bool chinese);

}  // namespace orvane
