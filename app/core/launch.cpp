// Launching the server as the app's own child, and what its exit leads to.
#include <signal.h>

#include <cmath>

#include "app/core/l10n.hpp"
#include "app/core/serverlog.hpp"
#include "app/core/supervisor.hpp"
#include "base/file.hpp"

namespace orvane {

namespace base = zvt::base;

namespace {
// Five exits within this window stop the relaunches.
constexpr auto kCrashWindow = std::chrono::seconds(120);
constexpr size_t kCrashLimit = 5;
}  // namespace

void DaemonSupervisor::launch() {
  if (child_) return;
  cancelRestart();
  stopRequested_ = false;
  setPhase(Phase::of(Phase::starting));
  DaemonConfig config = config_;
  EnvSources sources = options_.env;
  // Built afresh for every launch, so a changed shell profile reaches the next server.
  background(
      loop_, [config, sources] { return buildServerEnvironment(config, sources); },
      guarded1<EnvMap>([this](EnvMap env) {
        cachedEnv_ = env;
        if (stopRequested_ || child_ || !phase_.is(Phase::starting)) return;
        if (auto st = spawn(env); !st) {
          setPhase(Phase::makeFailed(couldNotStartPrefix(L10n::isChinese()) + st.error().message()));
        }
      }));
}

base::Status DaemonSupervisor::spawn(const EnvMap& env) {
  // An instance name the server refuses has no folder; the server's own words say why.
  if (config_.stateDir.empty()) return base::Failf("{}", config_.argsError);
  if (auto st = base::make_dirs(config_.stateDir, 0700); !st) return st;
  auto log = openLog(config_.logFile());
  if (!log) return base::Fail(log.error());
  const std::string banner = startBanner(L10n::isChinese(), std::chrono::system_clock::now());
  (void)base::write_no_sigpipe(log->get(), banner.data(), banner.size());

  base::ProcessSpec invocation;
  invocation.program = config_.zvtURL;
  invocation.argv.push_back(config_.zvtURL);
  invocation.argv.insert(invocation.argv.end(), config_.extraArgs.begin(), config_.extraArgs.end());
  invocation.env = toEnviron(env);
  invocation.dir = config_.home;
  invocation.in = base::Stdio::Null;
  invocation.out = base::Stdio::Fd;
  invocation.err = base::Stdio::Fd;
  invocation.out_fd = log->get();
  invocation.err_fd = log->get();
  auto started = base::Process::start(invocation);
  // The log's descriptor closes here; the child writes through its own copies.
  if (!started) return base::Fail(started.error());
  child_ = std::make_unique<base::Process>(std::move(*started));
  adoptedPid_ = 0;
  adopted_ = PidFd();
  watchChild();
  return {};
}

void DaemonSupervisor::watchChild() {
  base::Process* proc = child_.get();
  auto onExit = [this, proc](unsigned) {
    if (child_.get() != proc) return false;
    auto st = proc->try_wait();
    if (!st) return true;  // not reapable yet: keep watching
    childWatch_ = 0;
    childExited(*st);
    return false;
  };
  if (proc->pidfd() >= 0) {
    childWatch_ = loop_.watchFd(proc->pidfd(), kFdRead, onExit);
  } else {
    // No pidfd from this kernel: look for the exit a few times a second instead.
    childWatch_ = loop_.every(std::chrono::milliseconds(200), [this, onExit] {
      if (!onExit(0)) {
        loop_.cancel(childWatch_);
        childWatch_ = 0;
      }
    });
  }
}

void DaemonSupervisor::childExited(const base::ExitStatus& st) {
  child_.reset();
  setStatus(std::nullopt);
  if (stopRequested_ || phase_.is(Phase::stopping) || (st.signal == 0 && st.code == 0)) {
    setPhase(Phase::of(Phase::stopped));
    return;
  }
  // Another server took the instance: show it, and let a fresh look decide the rest.
  if (auto holder = InstanceLock::holder(lockPath())) {
    holdExternal(*holder);
    setPhase(Phase::makeExternal(*holder, false));
    loop_.post(guarded([this] { evaluate(false); }));
    return;
  }
  const auto now = loop_.now();
  std::vector<Clock::time_point> recent;
  for (auto t : crashTimes_) {
    if (now - t < kCrashWindow) recent.push_back(t);
  }
  recent.push_back(now);
  crashTimes_ = std::move(recent);
  const size_t n = crashTimes_.size();
  if (n < kCrashLimit) {
    setPhase(Phase::of(Phase::starting));
    cancelRestart();
    restartTimer_ = loop_.after(std::chrono::seconds(1 << (n - 1)), guarded([this] {
      restartTimer_ = 0;
      if (!stopRequested_) launch();
    }));
    return;
  }
  auto line = lastLogLine(config_.logFile());
  setPhase(Phase::makeFailed(line ? *line : keepsExitingText(L10n::isChinese())));
}

}  // namespace orvane
