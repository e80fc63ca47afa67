// The VM manager: the one machine of a state folder, its record (vm.json), its phase, the
// helper that runs it (orvane-vm) and the clients that watch it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/mutex.hpp"
#include "server/protocol/records.hpp"
#include "server/vm/guest.hpp"
#include "server/vm/image.hpp"
#include "server/vm/vm.hpp"

namespace zvt::vm {

// The imported image's file, as a reset finds it again.
struct Origin {
  std::string path;
  int64_t size = 0;
  int64_t mtime = 0;  // Unix nanoseconds
  bool operator==(const Origin&) const = default;
};

// The machine's record, kept in vm.json.
struct Meta {
  int64_t version = 1;
  std::string image;
  std::string release;
  std::string arch;
  protocol::VMSpec spec;
  int64_t port = 0;
  std::string mac;
  std::string instanceId;
  int64_t createdAt = 0;
  bool wantRunning = false;
  protocol::VMSpec applied;
  int64_t startedAt = 0;
  std::string guestSum;
  bool imported = false;
  std::optional<protocol::VMRegion> region;
  std::map<std::string, protocol::ProxyRoute> regionRoutes;
  std::optional<protocol::VMShare> share;
  std::optional<protocol::VMShare> shareApplied;
  std::optional<Origin> origin;
  bool operator==(const Meta&) const = default;
};

// vm.json's text: keys in record order, empty optional ones left out, two-space indent, no
// trailing newline.
std::string encodeMeta(const Meta& m);
// Fails with "vm.json is incomplete" for a record without a usable size.
base::Result<Meta> decodeMeta(std::string_view text);
base::Result<Meta> loadMeta(const std::string& path);
base::Status saveMeta(const std::string& path, const Meta& m);

bool isFile(const std::string& path);

// What the host offers, measured (or injected by tests).
struct HostSize {
  int64_t cpus = 0;
  int64_t memoryMb = 0;  // 0: unknown
};
HostSize hostSize();
// Whole GiB available to the user on the file system of dir (or its nearest existing parent,
// at most 8 folders up); 0 when none answers.
int64_t freeDiskGb(const std::string& dir);
protocol::VMLimits limitsFrom(const HostSize& host, int64_t freeGb);
protocol::VMLimits limitsFor(const std::string& dir);
std::optional<Problem> checkSpec(const protocol::VMSpec& want, const protocol::VMSpec& current,
                                 const protocol::VMLimits& limits);

// The timings and host facts of the manager, one process-wide setting each (tests shorten
// them and inject the host).
struct ManagerTuning {
  std::chrono::milliseconds guestFetch{90000};
  std::chrono::milliseconds runningWithin{30000};
  std::chrono::milliseconds answerWithin{180000};
  std::chrono::milliseconds watchChanging{300};
  std::chrono::milliseconds watchRunning{2000};
  std::chrono::milliseconds pingEvery{5000};
  std::chrono::milliseconds pingTimeout{2000};
  std::chrono::milliseconds killAfter{75000};
  std::chrono::milliseconds progressEvery{200};
  // Where Debian keeps what the helper runs the machine with.
  std::string qemu = "/usr/bin/qemu-system-x86_64";
  std::string firmware = "/usr/share/OVMF/OVMF_CODE_4M.fd";
  std::function<HostSize()> host;  // none: measured
};
ManagerTuning& managerTuning();

// What was read of status.json.
struct HelperStatus {
  std::string state;
  int64_t pid = 0;
  int64_t at = 0;
  std::map<std::string, int64_t> ports;
  std::string why;
  std::string error;
};

bool lockHeld(const std::string& path);
std::optional<HelperStatus> readStatus(const std::string& path);
std::string lastLogLine(const std::string& path);
void trimLog(const std::string& path, int64_t limit);
bool portFree(int port);
base::Result<int> freePort();
bool pingGuest(int port, std::chrono::milliseconds timeout);
// Whether pid is still a helper running "run" with this run.json.
bool isHelperProcess(pid_t pid, const std::string& runJson);

// The end of a spawned helper, signalled once by its waiter.
struct HelperExit {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Waits up to d; true once the process has ended.
  bool waitFor(std::chrono::milliseconds d);
};
struct Spawned {
  pid_t pid = -1;
  std::shared_ptr<HelperExit> exited;
};
base::Result<Spawned> spawnHelper(const std::string& helper, const std::string& runJson, const std::string& log);

// The values of run.json for one start.
struct HelperForward {
  int64_t hostPort = 0;
  int64_t guestPort = 0;
};
struct HelperConfig {
  int64_t cpus = 0;
  int64_t memoryMB = 0;
  std::string disk, seed, efiVars, machineId, mac, share, shareTag;
  std::vector<HelperForward> forwards;
  int64_t timePort = 0, awakePort = 0, egressPort = 0;
  std::string egressPortFile, egressKeyFile;
  std::string data, dataTag;
  bool dataReadOnly = false;
  std::string console, status, lock;
};
// Two-space indented JSON; empty values left out.
std::string encodeHelperConfig(const HelperConfig& c);

// What an operation reports: success, a Problem (the user-facing refusals and failures) or
// another error.
class OpResult {
 public:
  OpResult() = default;
  OpResult(Problem p) : problem_(std::move(p)), failed_(true) {}
  OpResult(base::Error e) : error_(std::move(e)), failed_(true) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::optional<Problem>& problem() const { return problem_; }
  std::string text() const { return problem_ ? problem_->Key : error_.message(); }

 private:
  std::optional<Problem> problem_;
  base::Error error_;
  bool failed_ = false;
};

// The region part of the manager, guarded by the manager's mutex.
struct regionState {
  std::optional<protocol::VMRegion> pending;
  std::map<std::string, protocol::ProxyRoute> pendingRoutes;
  std::optional<protocol::VMRegionNow> now;
  bool applying = false;
  bool onReady = false;  // apply once the guest server answers
  std::string busy;      // "apply", "status" or empty
  int64_t gen = 0;
  base::CancelFunc cancel;
  std::optional<Problem> problem;  // the last one region handling showed
};
class egressRunning;
struct ctlResult;
struct NormalRegion;

// A shared host folder chosen for one boot.
struct BootShare {
  std::optional<protocol::VMShare> share;  // what is mounted; none: nothing
  std::string realPath;
  std::optional<Problem> note;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  using Callback = std::function<void()>;

  // Detects support and adopts what the machine folder holds. Never fails.
  static std::shared_ptr<Manager> New(Config cfg);
  ~Manager();

  bool Supported() const { return supported_; }
  const std::string& Dir() const { return cfg_.Dir; }
  std::pair<protocol::VMState, std::optional<Problem>> Snapshot(bool withKey);
  std::function<void()> Subscribe(Callback cb);
  bool Creating();

  // Creation, size and removal of the machine; the shared folder; reset.
  OpResult CreateFrom(const protocol::VMSpec& spec, const std::string& imagePath);
  OpResult CancelCreate();
  OpResult Update(const protocol::VMSpec& spec);
  OpResult Delete(bool purge);
  OpResult SetShare(const std::optional<protocol::VMShare>& share);
  OpResult Reset();

  OpResult Start();
  OpResult Stop();
  OpResult Restart();
  // Validates, stores and (on a running guest) applies the country, time zone and route.
  OpResult SetRegion(const std::string& country, const std::string& timezone,
                     const std::optional<protocol::ProxyRoute>& route);
  void AutoStart();
  void Close();
  // Waits for the background tasks (tests; after Close).
  void Wait();

  std::string cachePath() const;
  bool ownsFile(const std::string& path) const;
  std::string file(const std::string& name) const { return cfg_.Dir + "/" + name; }

 private:
  explicit Manager(Config cfg);

  void notify();
  void setProgress(int64_t done, int64_t total);
  void setStep(std::string step, int64_t done, int64_t total);
  void saveLocked() REQUIRES(mu_);

  void adopt();
  OpResult stop(bool restart);
  void runStart();
  void startFailed(const Problem& p);
  void startWatchLocked() REQUIRES(mu_);
  void watch();
  void helperGone();
  // Signals the pid of a status only while it is still this machine's helper.
  void signalHelper(int64_t pid, int sig);
  void spawnTask(std::function<void()> fn);
  void taskDone();

  void runCreate(const base::Context& ctx, const protocol::VMSpec& spec, const std::optional<importSource>& src,
                 int64_t imageSize);
  void runReset(const base::Context& ctx, const std::optional<importSource>& src);
  // How a disk build's failures read: a creation and a reset word them apart.
  struct DiskWords {
    Problem (*import)(const base::Error&);
    Problem (*fetch)(const base::Error&);
    Problem (*disk)(const base::Error&);
  };
  // The disk built into `tmp`: the import converted or copied, or the base image fetched
  // and converted; the problem when that failed.
  std::optional<Problem> buildDiskInto(const base::Context& ctx, const std::optional<importSource>& src,
                                       const Image& image, const std::string& tmp, const DiskWords& words);
  std::optional<Problem> resetRefusalLocked() REQUIRES(mu_);

  // Seams the region and shared-folder parts fill.
  base::Status regionBeforeBoot();
  base::Status syncEgress();
  void regionAnswered();
  void cancelRegionOpLocked() REQUIRES(mu_);
  BootShare shareForBoot();
  // Moves the region chosen while there was no machine into a new record; true when it did.
  bool regionIntoNewMetaLocked(Meta& m) REQUIRES(mu_);
  void withRegionChannels(HelperConfig& c) const;

  std::optional<Problem> checkRoute(const NormalRegion& r);
  void regionSnapshotLocked(protocol::VMState& s) REQUIRES(mu_);
  base::Result<std::optional<egress::Upstream>> resolveEgress();
  bool egressWantedLocked() REQUIRES(mu_);
  std::pair<base::Context, int64_t> beginOpLocked(const std::string& kind) REQUIRES(mu_);
  bool endOpLocked(int64_t gen) REQUIRES(mu_);
  void regionStoppedLocked() REQUIRES(mu_);
  void setRegionProblemLocked(Problem p) REQUIRES(mu_);
  void regionResultLocked(bool applied, const ctlResult& r) REQUIRES(mu_);
  std::optional<Problem> liveRouteProblem();
  void refreshRegion();
  void runApply(base::Context ctx, int64_t gen);
  void runStatus(base::Context ctx, int64_t gen);
  void applyByRestart(int64_t gen);
  void waitGuestRestart(const base::Context& ctx, int64_t gen);
  void applyReady(int64_t gen, bool ready);
  int ctlPort();

  Config cfg_;
  std::string arch_;
  bool supported_ = false;
  std::unique_ptr<GuestSource> guest_;

  base::Mutex mu_;
  std::optional<Meta> meta_ GUARDED_BY(mu_);
  std::string phase_ GUARDED_BY(mu_) = "none";
  std::string step_ GUARDED_BY(mu_);
  int64_t done_ GUARDED_BY(mu_) = 0, total_ GUARDED_BY(mu_) = 0;
  bool ready_ GUARDED_BY(mu_) = false;
  bool stale_ GUARDED_BY(mu_) = false;
  std::optional<Problem> problem_ GUARDED_BY(mu_);
  base::CancelFunc cancelOp_ GUARDED_BY(mu_);
  std::string creatingImage_ GUARDED_BY(mu_);  // the imported file's name while a creation imports it
  bool restart_ GUARDED_BY(mu_) = false;
  bool watching_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point readyBy_ GUARDED_BY(mu_){};
  std::chrono::steady_clock::time_point stopAt_ GUARDED_BY(mu_){};
  std::chrono::steady_clock::time_point lastNote_ GUARDED_BY(mu_){};
  bool closed_ GUARDED_BY(mu_) = false;
  regionState region_ GUARDED_BY(mu_);
  // Taken before mu_, never while holding it.
  base::Mutex egressMu_;
  std::unique_ptr<egressRunning> egress_ GUARDED_BY(egressMu_);
  std::map<int64_t, std::shared_ptr<Callback>> subs_ GUARDED_BY(mu_);
  int64_t nextSub_ GUARDED_BY(mu_) = 0;
  bool resetting_ GUARDED_BY(mu_) = false;
  std::optional<Problem> shareNote_ GUARDED_BY(mu_);

  std::mutex wgMu_;
  std::condition_variable wgCv_;
  int wg_ = 0;
};

}  // namespace zvt::vm
