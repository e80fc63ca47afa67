// Starting, watching and stopping the helper, and adopting one that outlived the server.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/file.hpp"
#include "base/log.hpp"
#include "server/i18n/format.hpp"
#include "server/vm/manager.hpp"
#include "server/vm/provision.hpp"

namespace zvt::vm {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kHelperLogMax = 1 << 20, kConsoleLogMax = 4 << 20;

Problem notStarted(const std::string& why) { return {"虚拟机没有开起来:%s", {why}}; }

const std::string& firstOf(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

}  // namespace

void Manager::signalHelper(int64_t pid, int sig) {
  // A status file may outlive its helper, and its pid may be another program's by now.
  if (pid <= 0 || !isHelperProcess(pid_t(pid), file("run.json"))) return;
  ::kill(pid_t(pid), sig);
}

OpResult Manager::Start() {
  if (!supported_) return Problem{"这台电脑上用不了内置虚拟机", {}};
  auto refuse = [](const char* key) { return OpResult(Problem{key, {}}); };
  {
    base::MutexLock l(mu_);
    if (!meta_) return refuse("还没有创建虚拟机");
    if (resetting_) return refuse("虚拟机正在重置");
    if (phase_ != "stopped") return refuse("虚拟机已经开着了");
    if (closed_) return refuse("电脑端正在退出");
    phase_ = "starting";
    ready_ = stale_ = restart_ = false;
    problem_.reset();
    meta_->wantRunning = true;
    saveLocked();
  }
  notify();
  spawnTask([this] { runStart(); });
  return {};
}

void Manager::startFailed(const Problem& p) {
  bool again = false;
  {
    base::MutexLock l(mu_);
    const bool stopping = phase_ == "stopping";
    again = stopping && restart_ && !closed_;
    restart_ = false;
    phase_ = "stopped";
    ready_ = false;
    if (stopping)
      problem_.reset();
    else
      problem_ = p;
  }
  base::logf("vm: the machine did not start: {}", i18n::format(p.Key, p.Args));
  notify();
  (void)syncEgress();
  if (again)
    if (auto st = Start(); !st) base::logf("vm: restart: {}", st.text());
}

void Manager::startWatchLocked() {
  if (watching_ || closed_) return;
  watching_ = true;
  spawnTask([this] { watch(); });
}

void Manager::runStart() {
  const auto& t = managerTuning();
  const std::string lock = file("lock"), status = file("status.json"), share = file("share");
  // 1-2: an old helper that is still exiting is waited for; one that stays is adopted.
  for (int i = 0; i < 100 && lockHeld(lock); ++i) {
    auto s = readStatus(status);
    if (!s || s->state != "stopped") break;
    std::this_thread::sleep_for(50ms);
  }
  if (lockHeld(lock)) {
    {
      base::MutexLock l(mu_);
      readyBy_ = Clock::now() + t.answerWithin;
      startWatchLocked();
    }
    notify();
    return;
  }
  // 3: the scripts and the key.
  if (auto st = writeShare(share, cfg_.GuestArgs); !st) return startFailed(diskProblem(st.error()));
  // 4: the guest server binary, or the one the share already holds.
  std::string guestSum;
  bool fellBack = false;
  {
    auto [ctx, cancel] = base::Context::Background().with_timeout(t.guestFetch);
    auto got = guest_->ensureGuest(ctx, nullptr);
    if (got) {
      auto sum = syncGuestZvt(ctx, *got, share);
      cancel();
      if (!sum) return startFailed(notStarted(sum.error().message()));
      guestSum = *sum;
    } else {
      cancel();
      struct stat st {};
      if (::stat((share + "/zvt").c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return startFailed(guestProblem(got.error()));
      base::logf("vm: the guest zvt for this version could not be fetched ({}); starting with the one already in the share",
                 got.error().message());
      fellBack = true;
      base::MutexLock l(mu_);
      if (meta_) guestSum = meta_->guestSum;
    }
  }
  // 5: what this boot uses.
  Meta m;
  {
    base::MutexLock l(mu_);
    if (!meta_) return startFailed(Problem{"还没有创建虚拟机", {}});
    m = *meta_;
  }
  // 6-7: the disk, grown to the asked size (never shrunk).
  const std::string disk = file("disk.raw");
  struct stat ds {};
  if (::stat(disk.c_str(), &ds) != 0) return startFailed(Problem{"虚拟机的磁盘文件不见了", {}});
  const off_t want = off_t(m.spec.diskGb) << 30;
  if (ds.st_size < want) {
    int rc;
    do rc = ::truncate(disk.c_str(), want);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return startFailed(diskProblem(base::ErrnoError("truncate " + disk, errno)));
  }
  // 8: the guest server's port.
  int port = int(m.port);
  if (port <= 0 || !portFree(port)) {
    auto p = freePort();
    if (!p) return startFailed(notStarted(p.error().message()));
    port = *p;
  }
  // 9-10: region and host folder for this boot.
  if (auto st = regionBeforeBoot(); !st) return startFailed(notStarted(st.error().message()));
  BootShare boot = shareForBoot();
  {
    base::MutexLock l(mu_);
    shareNote_ = boot.note;
  }
  // 11: run.json.
  HelperConfig hc;
  hc.cpus = m.spec.cpus;
  hc.memoryMB = m.spec.memoryMb;
  hc.disk = disk;
  hc.seed = file("seed.iso");
  hc.efiVars = file("efi.vars");
  hc.machineId = file("machine.id");
  hc.mac = m.mac;
  hc.share = share;
  hc.shareTag = std::string(kShareTag);
  hc.forwards.push_back({port, kGuestServerPort});
  hc.timePort = kClockPort;
  hc.awakePort = kAwakePort;
  if (boot.share) {
    hc.data = boot.realPath;
    hc.dataTag = "orvane-data";
    hc.dataReadOnly = boot.share->readOnly;
  }
  hc.console = file("console.log");
  hc.status = status;
  hc.lock = lock;
  withRegionChannels(hc);
  const std::string runJson = file("run.json");
  if (auto st = writeFileAtomic(runJson, encodeHelperConfig(hc), 0600, kHelperFileMax); !st)
    return startFailed(diskProblem(st.error()));
  // 12: a fresh status; logs kept small.
  ::unlink(status.c_str());
  trimLog(file("helper.log"), kHelperLogMax);
  trimLog(file("console.log"), kConsoleLogMax);
  // 13-14: the helper, until it reports running.
  auto sp = spawnHelper(cfg_.Helper, runJson, file("helper.log"));
  if (!sp) return startFailed(notStarted(sp.error().message()));
  std::optional<HelperStatus> running;
  const auto deadline = Clock::now() + t.runningWithin;
  auto stoppedProblem = [](const HelperStatus& s) { return notStarted(firstOf(s.error, s.why)); };
  for (;;) {
    auto s = readStatus(status);
    if (s && s->pid == sp->pid) {
      if (s->state == "running" || s->state == "stopping") {
        running = s;
        break;
      }
      if (s->state == "stopped") return startFailed(stoppedProblem(*s));
    }
    if (sp->exited->waitFor(100ms)) {
      auto again = readStatus(status);
      if (again && again->pid == sp->pid && again->state == "stopped") return startFailed(stoppedProblem(*again));
      const std::string line = lastLogLine(file("helper.log"));
      return startFailed(notStarted(line.empty() ? "exited" : line));
    }
    if (Clock::now() >= deadline) {
      // Our own child: its pid cannot have been reused while its waiter has not reaped it.
      ::kill(sp->pid, SIGKILL);
      return startFailed(notStarted("timeout"));
    }
  }
  // 15: running.
  {
    base::MutexLock l(mu_);
    if (meta_) {
      auto it = running->ports.find(std::to_string(kGuestServerPort));
      meta_->port = it != running->ports.end() && it->second > 0 ? it->second : port;
      meta_->applied = m.spec;
      meta_->startedAt = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
      meta_->guestSum = guestSum;
      meta_->shareApplied = boot.share;
      saveLocked();
    }
    stale_ = fellBack;
    readyBy_ = Clock::now() + t.answerWithin;
    if (phase_ == "stopping" && !sp->exited->waitFor(0ms)) ::kill(sp->pid, SIGTERM);
    startWatchLocked();
  }
  notify();
}

void Manager::watch() {
  const auto& t = managerTuning();
  const std::string lock = file("lock"), status = file("status.json");
  std::optional<Clock::time_point> lastPing;
  for (;;) {
    std::string phase;
    int port = 0;
    Clock::time_point readyBy, stopAt;
    bool imported = false;
    {
      base::MutexLock l(mu_);
      if (!meta_ || closed_) {
        watching_ = false;
        return;
      }
      phase = phase_;
      port = int(meta_->port);
      readyBy = readyBy_;
      stopAt = stopAt_;
      imported = meta_->imported;
    }
    if (!lockHeld(lock)) return helperGone();
    auto s = readStatus(status);
    if (phase == "running") {
      if (s && s->state == "stopping") {
        bool changed = false;
        {
          base::MutexLock l(mu_);
          if (phase_ == "running") {
            phase_ = "stopping";
            ready_ = false;
            stopAt_ = Clock::now();
            changed = true;
          }
        }
        if (changed) notify();
      } else if (!lastPing || Clock::now() - *lastPing >= t.pingEvery) {
        lastPing = Clock::now();
        const bool answer = pingGuest(port, t.pingTimeout);
        bool changed = false;
        {
          base::MutexLock l(mu_);
          if (phase_ == "running" && answer != ready_) {
            ready_ = answer;
            if (answer) problem_.reset();
            changed = true;
          }
        }
        if (changed) {
          notify();
          if (answer) regionAnswered();
        }
      }
    } else if (phase == "starting") {
      lastPing = Clock::now();
      if (pingGuest(port, t.pingTimeout)) {
        bool changed = false;
        {
          base::MutexLock l(mu_);
          if (phase_ == "starting") {
            phase_ = "running";
            ready_ = true;
            problem_.reset();
            changed = true;
          }
        }
        if (changed) {
          notify();
          regionAnswered();
        }
      } else if (Clock::now() >= readyBy) {
        bool changed = false;
        {
          base::MutexLock l(mu_);
          if (phase_ == "starting") {
            phase_ = "running";
            ready_ = false;
            problem_ = imported ? Problem{"虚拟机开着,但里面的 Orvane 一直没有应答。这台虚拟机用的是导入的镜像:它得是带 "
                                          "cloud-init 的 Linux 云镜像、和这台电脑同一种芯片,系统也不能太老(Ubuntu "
                                          "24.04、Debian 12 这样的可以)",
                                          {}}
                                : Problem{"虚拟机开着,但里面的 Orvane 一直没有应答。可以重启虚拟机试试", {}};
            changed = true;
          }
        }
        if (changed) notify();
      }
    } else if (phase == "stopping" && s && s->pid > 0) {
      if (Clock::now() - stopAt > t.killAfter)
        signalHelper(s->pid, SIGKILL);
      else if (s->state != "stopping" && s->state != "stopped")
        signalHelper(s->pid, SIGTERM);
    }
    std::this_thread::sleep_for(phase == "running" ? t.watchRunning : t.watchChanging);
  }
}

void Manager::helperGone() {
  auto s = readStatus(file("status.json"));
  bool again = false;
  {
    base::MutexLock l(mu_);
    watching_ = false;
    if (!meta_) return;
    const bool stopping = phase_ == "stopping";
    again = restart_ && !closed_;
    restart_ = false;
    phase_ = "stopped";
    ready_ = stale_ = false;
    cancelRegionOpLocked();
    if (!stopping) {
      if (s && s->state == "stopped" && s->why == "guest") {
        meta_->wantRunning = false;
        saveLocked();
        problem_.reset();
      } else {
        std::string why;
        if (s && s->state == "stopped") why = firstOf(s->error, s->why);
        if (why.empty()) why = lastLogLine(file("helper.log"));
        if (why.empty()) why = "unknown";
        problem_ = Problem{"虚拟机意外停了:%s", {why}};
      }
    }
  }
  notify();
  (void)syncEgress();
  if (again)
    if (auto st = Start(); !st) base::logf("vm: restart: {}", st.text());
}

OpResult Manager::stop(bool restart) {
  {
    base::MutexLock l(mu_);
    if (!meta_) return Problem{"还没有创建虚拟机", {}};
    if (phase_ != "starting" && phase_ != "running") return Problem{"虚拟机没有开着", {}};
    phase_ = "stopping";
    ready_ = false;
    stopAt_ = Clock::now();
    restart_ = restart;
    cancelRegionOpLocked();
    if (!restart) {
      meta_->wantRunning = false;
      saveLocked();
    }
  }
  // The pid itself, not its group: the helper shuts its guest down on SIGTERM.
  if (auto s = readStatus(file("status.json")); s && s->pid > 0 && lockHeld(file("lock")))
    signalHelper(s->pid, SIGTERM);
  notify();
  return {};
}

OpResult Manager::Stop() {
  if (!supported_) return Problem{"这台电脑上用不了内置虚拟机", {}};
  return stop(false);
}

OpResult Manager::Restart() {
  if (!supported_) return Problem{"这台电脑上用不了内置虚拟机", {}};
  bool stopped;
  {
    base::MutexLock l(mu_);
    stopped = meta_ && phase_ == "stopped";
  }
  return stopped ? Start() : stop(true);
}

void Manager::adopt() {
  std::error_code ec;
  std::filesystem::remove(file("disk.raw.tmp"), ec);
  std::filesystem::remove_all(file("reset.tmp"), ec);
  auto m = loadMeta(file("vm.json"));
  if (!m) {
    if (!m.error().is(base::ErrNotExist)) base::logf("vm: {}", m.error().message());
    return;
  }
  bool running = false;
  {
    base::MutexLock l(mu_);
    meta_ = std::move(*m);
    phase_ = "stopped";
    if (lockHeld(file("lock"))) {
      running = true;
      phase_ = "starting";
      readyBy_ = Clock::now() + managerTuning().answerWithin;
      if (auto s = readStatus(file("status.json")); s && s->state == "stopping") {
        phase_ = "stopping";
        stopAt_ = Clock::now();
      }
    }
  }
  if (!running) return;
  // A machine started by another version of the server gets this version's binary the next
  // time its service starts.
  auto [ctx, cancel] = base::Context::Background().with_timeout(managerTuning().guestFetch);
  const std::string want = guest_->guestTargetSum(ctx);
  std::string had;
  {
    base::MutexLock l(mu_);
    had = meta_->guestSum;
  }
  if (!want.empty() && !had.empty() && want != had) {
    {
      base::MutexLock l(mu_);
      stale_ = true;
    }
    if (auto local = guest_->guestLocal(ctx))
      if (writeShare(file("share"), cfg_.GuestArgs)) (void)syncGuestZvt(ctx, *local, file("share"));
  }
  cancel();
  if (auto st = syncEgress(); !st)
    base::logf("vm: the egress service could not start (will try again once the guest answers): {}",
               st.error().message());
  base::MutexLock l(mu_);
  startWatchLocked();
}

void Manager::AutoStart() {
  if (!supported_) return;
  bool want;
  {
    base::MutexLock l(mu_);
    want = meta_ && meta_->wantRunning && phase_ == "stopped";
  }
  if (!want) return;
  if (auto st = Start(); !st) base::logf("vm: could not start the virtual machine again: {}", st.text());
}

void Manager::Close() {
  base::CancelFunc cancel;
  {
    base::MutexLock l(mu_);
    closed_ = true;
    cancel = std::move(cancelOp_);
    cancelOp_ = nullptr;
    cancelRegionOpLocked();
  }
  if (cancel) cancel();
  (void)syncEgress();
}

}  // namespace zvt::vm
