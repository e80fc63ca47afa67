#include "app/core/supervisor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "app/core/ctlclient.hpp"
#include "app/core/files.hpp"
#include "app/core/l10n.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"

namespace orvane {

namespace base = zvt::base;

namespace {

const char* kindName(Phase::Kind k) {
  switch (k) {
    case Phase::external: return "external";
    case Phase::failed: return "failed";
    case Phase::idle: return "idle";
    case Phase::starting: return "starting";
    case Phase::running: return "running";
    case Phase::stopping: return "stopping";
    case Phase::stopped: return "stopped";
    case Phase::missingBinary: return "missingBinary";
  }
  return "?";
}

}  // namespace

bool Phase::operator==(const Phase& o) const {
  if (kind != o.kind) return false;
  if (kind == external) return pid == o.pid && launchAgent == o.launchAgent;
  if (kind == failed) return message == o.message;
  return true;
}

std::string Phase::text() const {
  if (kind == external) return fmt::format("external(pid: {}, launchAgent: {})", pid, launchAgent);
  if (kind == failed) return fmt::format("failed(\"{}\")", message);
  return kindName(kind);
}

std::string keepsExitingText(bool chinese) { return chinese ? "服务反复退出。" : "The service keeps exiting."; }
std::string couldNotStartPrefix(bool chinese) { return chinese ? "无法启动服务:" : "Could not start the service: "; }
std::string takeOverFailedText(bool chinese) {
  return chinese ? "原来的服务没有退出,接管没成功。" : "The existing service did not exit, so the takeover failed.";
}

DaemonSupervisor::DaemonSupervisor(MainLoop& loop, DaemonConfig config, Options options)
    : loop_(loop), config_(std::move(config)), options_(std::move(options)) {}

DaemonSupervisor::~DaemonSupervisor() {
  life_.reset();
  loop_.cancel(pollTimer_);
  loop_.cancel(restartTimer_);
  loop_.cancel(childWatch_);
}

// --- published state ---

int DaemonSupervisor::observe(std::function<void()> fn) { return observers_.add(std::move(fn)); }

void DaemonSupervisor::unobserve(int id) { observers_.remove(id); }

void DaemonSupervisor::notify() { observers_.notify(); }

void DaemonSupervisor::setPhase(Phase p) {
  if (!(p == phase_)) {
    base::logf("supervisor: phase {} → {}", phase_.text(), p.text());
    phase_ = std::move(p);
  }
  notify();
}

void DaemonSupervisor::setStatus(std::optional<DaemonStatus> s) {
  status_ = std::move(s);
  notify();
}

bool DaemonSupervisor::isStale() const {
  return status_ && bundledVersion_ && status_->appManaged && status_->version != *bundledVersion_;
}

std::function<void()> DaemonSupervisor::guarded(std::function<void()> fn) {
  std::weak_ptr<int> life = life_;
  return [life, fn = std::move(fn)] {
    if (life.lock() && fn) fn();
  };
}

// --- start-up, evaluation, adoption, polling ---

EarlyStatus requestStatusEarly(const DaemonConfig& config) {
  // A promise's future, unlike std::async's, never waits for the request when dropped.
  auto reply = std::make_shared<std::promise<EarlyReply>>();
  EarlyStatus first = reply->get_future().share();
  runInBackground([reply, sock = config.ctlSocket(), lock = config.lockFile()] {
    EarlyReply r{fetchStatus(sock), {}};
    if (r.status) r.holder = PidFd::openHolder(r.status->pid, lock);
    reply->set_value(std::move(r));
  });
  return first;
}

void DaemonSupervisor::boot(EarlyStatus first) {
  if (!phase_.is(Phase::idle)) return;
  // Only the views read the version (isStale, the version lines); the status decides what
  // runs and what the chat window shows, so neither waits for the other.
  loadBundledVersion([] {});
  evaluate(true, [this] { startPolling(); }, std::move(first));
}

void DaemonSupervisor::refresh() {
  loop_.post(guarded([this] { poll(); }));
}

void DaemonSupervisor::loadBundledVersion(Done done) {
  if (!isExecutableFile(config_.zvtURL)) return done();
  const std::string zvt = config_.zvtURL;
  background(
      loop_, [zvt] { return runProcess(zvt, {"version"}, base::Environ::current(), 10); },
      guarded1<std::optional<CLIResult>>([this, done](std::optional<CLIResult> r) {
        if (r && !r->signaled && r->status == 0) {
          std::string text(base::trim_space(base::to_valid_utf8(r->out)));
          if (text.starts_with("zvt ")) text.erase(0, 4);
          bundledVersion_ = text;
          notify();
        }
        done();
      }));
}

void DaemonSupervisor::requestStatus(std::function<void(std::optional<DaemonStatus>)> then, EarlyStatus first) {
  if (first.valid()) {
    auto take = [this, then](const EarlyReply& r) {
      earlyHolder_ = r.holder.dup();
      then(r.status);
    };
    if (first.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return take(first.get());
    background(
        loop_, [first] { return first.get().status.has_value(); },
        guarded1<bool>([first, take](bool) { take(first.get()); }));
    return;
  }
  const std::string sock = ctlSocket();
  background(loop_, [sock] { return fetchStatus(sock); }, guarded1<std::optional<DaemonStatus>>(std::move(then)));
}

PidFd DaemonSupervisor::openHolder(int32_t pid) {
  PidFd early = std::move(earlyHolder_);
  if (early.valid() && early.pid() == pid && early.alive()) return early;
  return PidFd::openHolder(pid, lockPath());
}

void DaemonSupervisor::holdExternal(int32_t pid) {
  if (external_.valid() && external_.pid() == pid && external_.alive()) return;
  external_ = openHolder(pid);
}

void DaemonSupervisor::becomeExternal(int32_t pid, Done done) {
  holdExternal(pid);
  isLaunchAgentProcess(loop_, config_, pid, guarded1<bool>([this, pid, done](bool agent) {
    setPhase(Phase::makeExternal(pid, agent));
    refreshStaleLaunchAgent();
    if (done) done();
  }));
}

void DaemonSupervisor::evaluate(bool startIfFree, Done done, EarlyStatus first) {
  if (!done) done = [] {};
  if (!isExecutableFile(config_.zvtURL)) {
    setPhase(Phase::of(Phase::missingBinary));
    return done();
  }
  requestStatus([this, startIfFree, done](std::optional<DaemonStatus> s) {
    if (s) {
      absorb(*s);
      refreshStaleLaunchAgent();
      return done();
    }
    const std::string lock = lockPath();
    background(
        loop_, [lock] { return InstanceLock::holder(lock); },
        guarded1<std::optional<int32_t>>([this, startIfFree, done](std::optional<int32_t> holder) {
          if (holder) {
            setStatus(std::nullopt);
            return becomeExternal(*holder, [this, done] {
              refreshStaleLaunchAgent();
              done();
            });
          }
          if (startIfFree) launch();
          else setPhase(Phase::of(Phase::stopped));
          refreshStaleLaunchAgent();
          done();
        }));
  }, std::move(first));
}

void DaemonSupervisor::absorb(const DaemonStatus& s) {
  setStatus(s);
  if (!s.appManaged) {
    adoptedPid_ = 0;
    adopted_ = PidFd();
    cancelRestart();
    if (phase_.is(Phase::external) && phase_.pid == s.pid) return;
    becomeExternal(s.pid);
    return;
  }
  if (!child_ || child_->pid() != s.pid) {
    if (adoptedPid_ != s.pid || !adopted_.valid()) {
      PidFd held = openHolder(s.pid);
      if (!held.valid()) {
        // A pid that does not hold the lock (a stranger's, this app's own, or none at all)
        // is no server the app may stop or wait for: shown as one it does not manage.
        if (!(phase_.is(Phase::external) && phase_.pid == s.pid))
          base::logf("supervisor: status names pid {}, which does not hold the lock; not adopted", s.pid);
        DaemonStatus shown = s;
        shown.appManaged = false;
        return absorb(shown);
      }
      adoptedPid_ = s.pid;
      adopted_ = std::move(held);
    }
  }
  setPhase(Phase::of(s.ready ? Phase::running : Phase::starting));
  if (s.updateRequested) {
    acknowledgeUpdateRequest();
    if (onUpdateRequested) onUpdateRequested();
  }
}

void DaemonSupervisor::acknowledgeUpdateRequest() {
  const std::string sock = ctlSocket();
  runInBackground([sock] { (void)CtlClient::request("update-ack", sock, 3); });
}

void DaemonSupervisor::startPolling() {
  loop_.cancel(pollTimer_);
  polling_ = true;
  pollTimer_ = loop_.after(options_.pollEvery, guarded([this] {
    pollTimer_ = 0;
    if (!polling_) return;
    poll(guarded([this] {
      if (polling_) startPolling();
    }));
  }));
}

void DaemonSupervisor::poll(Done done) {
  if (!done) done = [] {};
  if (transitioning_) return done();
  requestStatus([this, done](std::optional<DaemonStatus> s) {
    if (transitioning_) return done();
    missedPolls_ = s ? 0 : missedPolls_ + 1;
    switch (phase_.kind) {
      case Phase::starting:
      case Phase::running:
        if (s) absorb(*s);
        else if (adoptedPid_ != 0 && !child_ && !adopted_.alive()) {
          adoptedPid_ = 0;
          adopted_ = PidFd();
          setStatus(std::nullopt);
          setPhase(Phase::of(Phase::stopped));
        } else if (phase_.is(Phase::starting) || missedPolls_ > 2) {
          if (status_) setStatus(std::nullopt);
        }
        break;
      case Phase::external:
        if (s) {
          absorb(*s);
          break;
        }
        {
          const std::string lock = lockPath();
          background(
              loop_, [lock] { return InstanceLock::holder(lock); },
              guarded1<std::optional<int32_t>>([this, done](std::optional<int32_t> holder) {
                if (!holder && phase_.is(Phase::external)) {
                  external_ = PidFd();
                  setStatus(std::nullopt);
                  setPhase(Phase::of(Phase::stopped));
                }
                refreshStaleLaunchAgent();
                done();
              }));
        }
        return;
      case Phase::stopped:
        if (s) absorb(*s);
        break;
      default:
        break;
    }
    refreshStaleLaunchAgent();
    done();
  });
}

void DaemonSupervisor::refreshStaleLaunchAgent() {
  bool stale = !phase_.is(Phase::external) && isFile(config_.launchAgentPlist());
  if (stale == staleLaunchAgent_) return;
  staleLaunchAgent_ = stale;
  notify();
}

void DaemonSupervisor::cancelRestart() {
  loop_.cancel(restartTimer_);
  restartTimer_ = 0;
}

// --- the environment and the command line ---

void DaemonSupervisor::environment(std::function<void(EnvMap)> then) {
  if (cachedEnv_) return then(*cachedEnv_);
  DaemonConfig config = config_;
  EnvSources sources = options_.env;
  background(
      loop_, [config, sources] { return buildServerEnvironment(config, sources); },
      guarded1<EnvMap>([this, then](EnvMap env) {
        cachedEnv_ = env;
        then(std::move(env));
      }));
}

void DaemonSupervisor::runZvt(std::vector<std::string> args, double timeout,
                              std::function<void(std::optional<CLIResult>)> then) {
  environment([this, args = std::move(args), timeout, then = std::move(then)](EnvMap env) {
    const std::string zvt = config_.zvtURL;
    background(
        loop_, [zvt, args, env, timeout] { return runProcess(zvt, args, toEnviron(env), timeout); },
        guarded1<std::optional<CLIResult>>(then));
  });
}

// --- user operations ---

void DaemonSupervisor::start() {
  lastError_.reset();
  crashTimes_.clear();
  notify();
  if (phase_.is(Phase::failed) || phase_.is(Phase::stopped)) {
    loop_.post(guarded([this] { evaluate(true); }));
  }
}

void DaemonSupervisor::escalate(const PidFd& procRef, std::function<void()> done) {
  auto proc = std::make_shared<PidFd>(procRef.dup());
  waitGone(loop_, *proc, 15, guarded1<bool>([this, proc, done](bool gone) {
    if (gone) return done();
    proc->signal(SIGTERM);
    waitGone(loop_, *proc, 5, guarded1<bool>([this, proc, done](bool gone) {
      if (gone) return done();
      proc->signal(SIGKILL);
      waitGone(loop_, *proc, 2, guarded1<bool>([proc, done](bool) { done(); }));
    }));
  }));
}

void DaemonSupervisor::stop(Done done) {
  if (!done) done = [] {};
  cancelRestart();
  stopRequested_ = true;
  if (!child_ && adoptedPid_ == 0) {
    if (phase_.is(Phase::starting)) setPhase(Phase::of(Phase::stopped));
    return done();
  }
  transitioning_ = true;
  setPhase(Phase::of(Phase::stopping));
  const pid_t pid = child_ ? child_->pid() : adoptedPid_;
  auto finish = [this, pid, done] {
    if (child_ && child_->pid() == pid) {
      loop_.cancel(childWatch_);
      childWatch_ = 0;
      child_.reset();
    }
    adoptedPid_ = 0;
    adopted_ = PidFd();
    setStatus(std::nullopt);
    setPhase(Phase::of(Phase::stopped));
    transitioning_ = false;
    done();
  };
  if (pid <= 0) return finish();
  auto proc = std::make_shared<PidFd>(child_ ? PidFd(pid, ::fcntl(child_->pidfd(), F_DUPFD_CLOEXEC, 0))
                                             : adopted_.dup());
  const std::string sock = ctlSocket();
  background(
      loop_, [sock] { (void)CtlClient::request("shutdown", sock, 3); },
      guarded([this, proc, finish] { escalate(*proc, finish); }));
}

void DaemonSupervisor::restart(Done done) {
  stop([this, done] {
    crashTimes_.clear();
    launch();
    if (done) done();
  });
}

void DaemonSupervisor::takeOver(Done done) {
  if (!done) done = [] {};
  if (!phase_.is(Phase::external)) return done();
  const int32_t pid = phase_.pid;
  transitioning_ = true;
  lastError_.reset();
  setPhase(Phase::of(Phase::stopping));

  auto afterDown = [this, pid, done] {
    const std::string lock = lockPath();
    const std::string sock = ctlSocket();
    background(
        loop_,
        [lock, sock] {
          if (InstanceLock::holder(lock)) (void)CtlClient::request("shutdown", sock, 3);
        },
        guarded([this, pid, done] {
          waitForLockRelease(loop_, lockPath(), 15, guarded1<bool>([this, pid, done](bool released) {
            if (released) return finishTakeOver(true, pid, done);
            if (pid <= 0) {
              refreshStaleLaunchAgent();
              return finishTakeOver(false, pid, done);
            }
            if (external_.valid() && external_.pid() == pid) external_.signal(SIGTERM);
            waitForLockRelease(loop_, lockPath(), 5, guarded1<bool>([this, pid, done](bool released) {
              refreshStaleLaunchAgent();
              finishTakeOver(released, pid, done);
            }));
          }));
        }));
  };
  if (isFile(config_.launchAgentPlist())) {
    std::vector<std::string> args{"down"};
    args.insert(args.end(), config_.extraArgs.begin(), config_.extraArgs.end());
    runZvt(std::move(args), 20, [afterDown](std::optional<CLIResult>) { afterDown(); });
  } else {
    afterDown();
  }
}

void DaemonSupervisor::finishTakeOver(bool released, int32_t pid, Done done) {
  if (released) {
    refreshStaleLaunchAgent();
    stopRequested_ = false;
    crashTimes_.clear();
    external_ = PidFd();
    launch();
    transitioning_ = false;
    return done();
  }
  becomeExternal(pid, [this, done] {
    lastError_ = takeOverFailedText(L10n::isChinese());
    transitioning_ = false;
    notify();
    done();
  });
}

void DaemonSupervisor::removeLaunchAgent(Done done) {
  std::vector<std::string> args{"down"};
  args.insert(args.end(), config_.extraArgs.begin(), config_.extraArgs.end());
  runZvt(std::move(args), 20, [this, done](std::optional<CLIResult>) {
    refreshStaleLaunchAgent();
    if (done) done();
  });
}

void DaemonSupervisor::setKeepAwake(bool on) {
  if (status_) {
    DaemonStatus s = *status_;
    s.keepAwake = on;
    setStatus(std::move(s));
  }
  const std::string sock = ctlSocket();
  background(
      loop_, [sock, on] { (void)CtlClient::request(keepAwakeCall(on), sock, 3); }, guarded([this] { poll(); }));
}

std::optional<ShutdownJob> DaemonSupervisor::prepareForExit() {
  const pid_t pid = child_ ? child_->pid() : adoptedPid_;
  if (pid < 1) return std::nullopt;
  cancelRestart();
  loop_.cancel(pollTimer_);
  pollTimer_ = 0;
  polling_ = false;
  stopRequested_ = true;
  transitioning_ = true;
  ShutdownJob job;
  job.pid = pid;
  job.socketPath = ctlSocket();
  job.process = child_ ? PidFd(pid, ::fcntl(child_->pidfd(), F_DUPFD_CLOEXEC, 0)) : adopted_.dup();
  return job;
}

}  // namespace orvane
