// Creating, resizing and deleting the machine; the shared folder setting; reset.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/vm/fetch.hpp"
#include "server/vm/image.hpp"
#include "server/vm/manager.hpp"
#include "server/vm/provision.hpp"
#include "server/vm/reset.hpp"
#include "server/vm/share.hpp"

namespace zvt::vm {

namespace {

using namespace std::chrono_literals;

// Creates, resizes, resets and deletes one virtual machine whose files live in one directory.
// CreateFrom and Reset check the request, claim the machine under mu_ and leave the long work to a
// spawned task, runCreate or runReset. Both tasks build the disk under a temporary name through
// buildDiskInto and put it in place only when it is finished. phase_, step_, done_, total_ and
// cancelOp_ are shared with callers, so they are changed under mu_, and notify() is called once
// the lock is released. CancelCreate reaches either task through cancelOp_. Update and SetShare
// save vm.json before they change meta_.
int64_t neededGb(int64_t bytes) { return (bytes + (int64_t{1} << 30) - 1) >> 30; }

// The step a disk build begins with, and its total.
std::pair<std::string, int64_t> diskStep(const std::optional<importSource>& src, int64_t imageSize) {
  if (!src) return {"download", imageSize};
  return {src->Kind == importKind::qcow2 ? "convert" : "copy", src->Virtual};
}

// A bad checksum and a full disk get messages of their own; whatever else goes wrong counts as a
// network failure with its detail.
Problem fetchProblem(const base::Error& err) {
  if (err.is(errChecksumMismatch)) return {"下载的系统镜像校验不过,请再试一次", {}};
  if (err.is(base::ErrNoSpace)) return diskProblem(err);
  return {"系统镜像没有下载下来:%s", {netDetail(err)}};
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What a removal of the machine's files takes away; "cache" only when purging.
const char* const kMachineFiles[] = {"disk.raw",    "disk.raw.tmp", "reset.tmp",       "seed.iso",    "seed",
                                     "share",       "efi.vars",     "machine.id",      "run.json",    "status.json",
                                     "status.json.tmp", "lock",     "console.log",     "console.log.1", "helper.log",
                                     "egress.port", "egress.key"};

}  // namespace

// Success means only that the task was started; a later failure ends up in problem_. The image is
// probed before mu_ is taken, and the checks on the machine's state share one lock with the claim,
// so two calls cannot both pass.
OpResult Manager::CreateFrom(const protocol::VMSpec& spec, const std::string& imagePath) {
  if (!supported_) return Problem{"这台电脑上用不了内置虚拟机", {}};
  std::optional<importSource> src;
  int64_t need = 0;
  // A path of blanks counts as no path: src stays empty and the system image is downloaded.
  if (const std::string path(base::trim_space(imagePath)); !path.empty()) {
    probeResult r = probeImportWithin(path);
    if (r.P) return *r.P;
    if (ownsFile(r.Source->Path)) return Problem{"这个文件在虚拟机自己的目录里,先把它挪到别处再导入", {}};
    // Rounded up to whole GB: 10 GB plus one byte gives 11, exactly 10 GB stays 10.
    need = neededGb(r.Source->Virtual);
    src = std::move(r.Source);
  }
  const int64_t guestBytes = guest_->guestDownloadSize();
  const auto images = baseImages();
  const int64_t imageSize = images.count(arch_) ? images.at(arch_).Size : 0;
  const protocol::VMLimits limits = limitsFor(cfg_.Dir);
  auto [ctx, cancel] = base::Context::Background().with_cancel();
  {
    base::MutexLock l(mu_);
    // The context exists by now, so a refusal under the lock cancels it before returning.
    auto refuse = [&](Problem p) {
      cancel();
      return OpResult(std::move(p));
    };
    // meta_ is set only at the end of a creation, so phase_ is what shows one still under way.
    if (meta_ || phase_ != "none") return refuse({"虚拟机已经有了", {}});
    if (closed_) return refuse({"电脑端正在退出", {}});
    // The host's limit comes first, because advice to enlarge the disk is useless beyond it. With
    // need 30 and a limit of 20 this refuses; with a limit of 50 and a chosen disk of 20, the next
    // check asks for 30.
    if (src && need > limits.maxDiskGb)
      return refuse({"这份镜像有 %d GB,超过了虚拟机磁盘的上限 %d GB", {need, limits.maxDiskGb}});
    if (src && spec.diskGb < need)
      return refuse({"这份镜像装成磁盘有 %d GB,比选的磁盘(%d GB)大。把磁盘调到 %d GB 或者更大再创建",
                     {need, spec.diskGb, need}});
    // The empty spec stands for no earlier machine to compare with; Update passes the current one
    // instead.
    if (auto p = checkSpec(spec, protocol::VMSpec{}, limits)) return refuse(*p);
    cancelOp_ = cancel;
    creatingImage_ = src ? src->Name : "";
    phase_ = "creating";
    auto [step, total] = diskStep(src, imageSize);
    // The guest download runs before the disk is built, so it replaces the first step. runCreate
    // reads step_ back to learn whether that download is due.
    if (guestBytes > 0) step = "guest", total = guestBytes;
    step_ = step;
    done_ = 0;
    total_ = total;
    problem_.reset();
  }
  notify();
  // Everything but this is captured by copy, since the task runs on after this call has returned.
  spawnTask([this, ctx = ctx, spec, src, imageSize] { runCreate(ctx, spec, src, imageSize); });
  return {};
}

// Shared by creation and reset; words turns an error into the message that suits each. nullopt
// means the disk is at tmp. Nothing is removed on failure: that is left to the caller's fail.
std::optional<Problem> Manager::buildDiskInto(const base::Context& ctx, const std::optional<importSource>& src,
                                              const Image& image, const std::string& tmp, const DiskWords& words) {
  auto progress = [this](int64_t done, int64_t total) { setProgress(done, total); };
  if (src) {
    // Converted or copied, synced, and then held to the probed size.
    if (auto st = buildDisk(ctx, *src, tmp, progress); !st) return words.import(st.error());
    return std::nullopt;
  }
  const Transport transport = cfg_.Fetch ? cfg_.Fetch() : nullptr;
  // The download goes to the cache and only the conversion writes tmp, so removing tmp after a
  // failure does not cost the downloaded image.
  if (auto st = fetchFrom(ctx, imageMirrors(), cachePath(), transport, image.File, image.SHA256, image.Size, progress);
      !st)
    return words.fetch(st.error());
  setStep("convert", 0, 0);
  if (auto st = ConvertQcow2(ctx, cachePath(), tmp, progress); !st) return words.disk(st.error());
  return std::nullopt;
}

// The order matters: disk.raw gets its name before vm.json is written, and meta_ is set last, so a
// record is not stored ahead of its disk.
void Manager::runCreate(const base::Context& ctx, const protocol::VMSpec& spec,
                        const std::optional<importSource>& src, int64_t imageSize) {
  const std::string tmp = file("disk.raw.tmp"), disk = file("disk.raw"), record = file("vm.json");
  // Gives the claim back: the phase returns to "none" and a new creation may begin. It locks mu_
  // itself, so the caller must not hold it.
  auto fail = [&](std::optional<Problem> p) {
    ::unlink(tmp.c_str());
    base::CancelFunc c;
    {
      base::MutexLock l(mu_);
      phase_ = "none";
      step_.clear();
      done_ = total_ = 0;
      creatingImage_.clear();
      // The context is asked again under the lock, so a cancel that came after the failure still
      // leaves no problem to show.
      if (p && !ctx.done()) problem_ = std::move(p);
      // Moved to a local so that the cancel function runs after mu_ is released.
      c = std::move(cancelOp_);
      cancelOp_ = nullptr;
    }
    if (c) c();
    notify();
  };
  // A failure of a step that the cancel interrupted is no failure of its own.
  auto failed = [&](Problem p) { return fail(ctx.done() ? std::nullopt : std::optional(std::move(p))); };
  auto progress = [this](int64_t done, int64_t total) { setProgress(done, total); };

  if (auto st = base::make_dirs(cfg_.Dir, 0700); !st) return failed(diskProblem(st.error()));
  ::chmod(cfg_.Dir.c_str(), 0700);
  const auto images = baseImages();
  const Image image = images.count(arch_) ? images.at(arch_) : Image{};
  std::string step;
  {
    base::MutexLock l(mu_);
    step = step_;
  }
  // CreateFrom overwrote the disk's step and total with the guest's, so diskStep is asked for them
  // again afterwards.
  if (step == "guest") {
    if (auto got = guest_->ensureGuest(ctx, progress); !got) return failed(guestProblem(got.error()));
    auto [next, total] = diskStep(src, imageSize);
    setStep(next, 0, total);
  }
  if (auto p = buildDiskInto(ctx, src, image, tmp, {importProblem, fetchProblem, diskProblem})) return failed(*p);
  setStep("prepare", 0, 0);
  // The same id goes into the seed and into vm.json, which keeps the two in agreement.
  const std::string id = newInstanceID();
  if (auto st = writeShare(file("share"), cfg_.GuestArgs); !st) return failed(diskProblem(st.error()));
  if (auto st = writeSeed(ctx, cfg_.Dir, id); !st)
    return failed(Problem{"虚拟机没有建好:%s", {st.error().message()}});
  // Leftovers of an earlier machine must not be taken for the new one's. The files are usually
  // absent, so the result of unlink is ignored.
  for (const char* f : {"efi.vars", "machine.id", "status.json", "run.json", "console.log", "helper.log"})
    ::unlink(file(f).c_str());
  if (ctx.done()) return fail(std::nullopt);
  if (::rename(tmp.c_str(), disk.c_str()) != 0)
    return failed(diskProblem(base::ErrnoError("rename " + tmp, errno)));

  Meta m;
  m.version = 1;
  m.image = src ? src->Name : image.Name;
  m.release = src ? "" : image.Release;
  m.arch = arch_;
  m.spec = spec;
  m.imported = src.has_value();
  auto port = freePort();
  // Port 0 records that no free port was found; the creation goes on.
  m.port = port ? *port : 0;
  m.mac = newMAC();
  m.instanceId = id;
  m.createdAt = unixNow();
  // Size and modification time are kept beside the path so that a reset can tell whether the file
  // is still the one imported.
  if (src) m.origin = Origin{src->Path, src->Size, src->MTime};
  if (auto st = saveMeta(record, m); !st) {
    ::unlink(disk.c_str());
    return failed(diskProblem(st.error()));
  }
  base::CancelFunc c;
  {
    base::UniqueMutexLock l(mu_);
    // A cancel may have arrived after the rename, so both the disk and the record are taken back.
    // The lock is dropped first because fail takes it.
    if (ctx.done()) {
      l.unlock();
      ::unlink(disk.c_str());
      ::unlink(record.c_str());
      return fail(std::nullopt);
    }
    // A second save is needed only if the region changed m. Its failure is just logged, as the
    // first save has already succeeded.
    if (regionIntoNewMetaLocked(m)) {
      if (auto st = saveMeta(record, m); !st) base::logf("vm: {}", st.error().message());
    }
    meta_ = m;
    creatingImage_.clear();
    phase_ = "stopped";
    step_.clear();
    done_ = total_ = 0;
    c = std::move(cancelOp_);
    cancelOp_ = nullptr;
  }
  if (c) c();
  notify();
  (void)Start();
}

// Serves a reset as well as a creation. It only signals: the task cleans up when it notices, so
// the phase may still be "creating" on return.
OpResult Manager::CancelCreate() {
  base::CancelFunc c;
  {
    base::MutexLock l(mu_);
    if ((phase_ != "creating" && !resetting_) || !cancelOp_) return Problem{"现在没有在创建虚拟机", {}};
    c = cancelOp_;
  }
  c();
  return {};
}

// Changes the record alone; neither the disk nor a running machine is touched here.
OpResult Manager::Update(const protocol::VMSpec& spec) {
  if (!supported_) return Problem{"这台电脑上用不了内置虚拟机", {}};
  const protocol::VMLimits limits = limitsFor(cfg_.Dir);
  {
    base::MutexLock l(mu_);
    if (!meta_) return Problem{"还没有创建虚拟机", {}};
    if (auto p = checkSpec(spec, meta_->spec, limits)) return *p;
    // Worked on as a copy, so that a failed save leaves meta_ as it was.
    Meta next = *meta_;
    next.spec = spec;
    if (auto st = saveMeta(file("vm.json"), next); !st) return diskProblem(st.error());
    meta_ = std::move(next);
  }
  notify();
  return {};
}

// vm.json goes first, so a removal cut short leaves files without a record rather than a record
// without its disk.
OpResult Manager::Delete(bool purge) {
  if (!supported_) return Problem{"这台电脑上用不了内置虚拟机", {}};
  {
    base::MutexLock l(mu_);
    // Asked before the phase, because a reset also passes through "creating" and would get the
    // wrong message.
    if (resetting_) return Problem{"虚拟机正在重置,先取消再删", {}};
    if (phase_ == "creating") return Problem{"虚拟机还在创建,先取消再删", {}};
    if ((phase_ != "none" && phase_ != "stopped") || lockHeld(file("lock")))
      return Problem{"先把虚拟机关掉,再删除", {}};
    ::unlink(file("vm.json").c_str());
    // A name that is a link is removed itself; its target stays.
    for (const char* f : kMachineFiles) removeNoFollow(file(f));
    if (purge) removeNoFollow(file("cache"));
    meta_.reset();
    phase_ = "none";
    problem_.reset();
    ready_ = stale_ = false;
  }
  (void)syncEgress();
  notify();
  return {};
}

// No share, or a blank path, clears the setting. The folder is checked without the lock, so meta_
// is tested again afterwards in case the machine was deleted meanwhile.
OpResult Manager::SetShare(const std::optional<protocol::VMShare>& share) {
  if (!supported_) return Problem{"这台电脑上用不了内置虚拟机", {}};
  {
    base::MutexLock l(mu_);
    if (!meta_) return Problem{"还没有创建虚拟机", {}};
  }
  std::optional<protocol::VMShare> next;
  if (share && !base::trim_space(share->path).empty()) {
    shareCheck c = checkShareWithin(share->path, cfg_.Dir);
    if (c.P) return *c.P;
    next = protocol::VMShare{c.Path, share->readOnly};
  }
  {
    base::MutexLock l(mu_);
    if (!meta_) return Problem{"还没有创建虚拟机", {}};
    Meta m = *meta_;
    m.share = next;
    shareNote_.reset();
    if (auto st = saveMeta(file("vm.json"), m); !st) return diskProblem(st.error());
    meta_ = std::move(m);
  }
  notify();
  return {};
}

// The stored folder is checked anew at boot, since it may have vanished after SetShare accepted
// it; the note then tells why it is not mounted.
BootShare Manager::shareForBoot() {
  std::optional<protocol::VMShare> share;
  {
    base::MutexLock l(mu_);
    if (meta_) share = meta_->share;
  }
  bootShare b = checkBootShare(share, cfg_.Dir);
  // The guest reads data.env at boot to know whether to mount the host folder.
  if (auto st = writeDataEnv(file("share"), b.Share); !st) base::logf("vm: data.env: {}", st.error().message());
  return BootShare{b.Share, b.Real, b.Note};
}

// The caller holds mu_. Reset asks twice, because it lets go of the lock while probing the
// imported file.
std::optional<Problem> Manager::resetRefusalLocked() {
  if (!meta_) return Problem{"还没有创建虚拟机", {}};
  if (closed_) return Problem{"电脑端正在退出", {}};
  if (resetting_ || phase_ == "creating") return Problem{"虚拟机正在重置", {}};
  return std::nullopt;
}

OpResult Manager::Reset() {
  if (!supported_) return Problem{"这台电脑上用不了内置虚拟机", {}};
  bool imported = false;
  std::optional<importOrigin> origin;
  {
    base::MutexLock l(mu_);
    if (auto p = resetRefusalLocked()) return *p;
    imported = meta_->imported;
    if (meta_->origin) origin = importOrigin{meta_->origin->path, meta_->origin->size, meta_->origin->mtime};
  }
  std::optional<importSource> src;
  if (imported) {
    probeResult r = probeOriginWithin(origin);
    if (r.P) return *r.P;
    src = r.Source;
  }
  auto [ctx, cancel] = base::Context::Background().with_cancel();
  bool live = false;
  {
    base::MutexLock l(mu_);
    if (auto p = resetRefusalLocked()) {
      cancel();
      return *p;
    }
    cancelOp_ = cancel;
    resetting_ = true;
    problem_.reset();
    // A machine already stopping needs no second Stop(); runReset waits for it.
    live = phase_ == "starting" || phase_ == "running";
  }
  if (live) (void)Stop();
  notify();
  spawnTask([this, ctx = ctx, src] { runReset(ctx, src); });
  return {};
}

// The new disk and seed are built beside the old ones and swapped in at the end, so a failure or
// cancel before the swap leaves the old disk in place.
void Manager::runReset(const base::Context& ctx, const std::optional<importSource>& src) {
  const std::string tmp = file("disk.raw.tmp"), work = file("reset.tmp"), lock = file("lock");
  auto fail = [&](std::optional<Problem> p) {
    removeNoFollow(tmp);
    removeNoFollow(work);
    base::CancelFunc c;
    {
      base::MutexLock l(mu_);
      // While the task still waits for the machine to stop, the phase is not its own and must be
      // left alone.
      if (phase_ == "creating") {
        phase_ = "stopped";
        step_.clear();
        done_ = total_ = 0;
      }
      resetting_ = false;
      if (p && !ctx.done()) problem_ = std::move(p);
      c = std::move(cancelOp_);
      cancelOp_ = nullptr;
    }
    if (c) c();
    notify();
  };
  auto failed = [&](Problem p) { return fail(ctx.done() ? std::nullopt : std::optional(std::move(p))); };
  const Problem stillOn{"虚拟机还开着,没有重置", {}};

  for (;;) {
    {
      base::MutexLock l(mu_);
      if (phase_ == "stopped") break;
    }
    if (!ctx.sleep_for(300ms)) return fail(std::nullopt);
  }
  const auto images = baseImages();
  const Image image = images.count(arch_) ? images.at(arch_) : Image{};
  {
    base::MutexLock l(mu_);
    phase_ = "creating";
    done_ = 0;
    auto [step, total] = diskStep(src, image.Size);
    step_ = step;
    total_ = total;
  }
  notify();
  // The phase can read "stopped" while the helper still holds its lock. 100 waits of 50 ms allow
  // it about five seconds.
  for (int i = 0; lockHeld(lock); ++i) {
    if (i >= 100 || !ctx.sleep_for(50ms)) return fail(stillOn);
  }
  // Remains of an interrupted reset go first; mkdir would fail on an existing directory.
  removeNoFollow(tmp);
  removeNoFollow(work);
  if (::mkdir(work.c_str(), 0700) != 0) return failed(resetDiskProblem(base::ErrnoError("mkdir " + work, errno)));
  if (src) {
    // Reset probed the file before the wait for the stop, so it is compared again just before it
    // is read.
    if (auto p = originChanged({src->Path, src->Size, src->MTime})) return failed(*p);
  }
  if (auto p = buildDiskInto(ctx, src, image, tmp, {resetImportProblem, resetFetchProblem, resetDiskProblem}))
    return failed(*p);
  setStep("prepare", 0, 0);
  const std::string id = newInstanceID();
  if (auto st = writeSeed(ctx, work, id); !st) return failed(resetDiskProblem(st.error()));
  base::CancelFunc c;
  {
    base::UniqueMutexLock l(mu_);
    if (ctx.done()) {
      l.unlock();
      return fail(std::nullopt);
    }
    // Asked again after the long build: the disk must not be swapped under a helper that is using
    // it.
    if (lockHeld(lock)) {
      l.unlock();
      return fail(stillOn);
    }
    if (auto st = swapInResetDisk(cfg_.Dir, work, tmp); !st) {
      l.unlock();
      return failed(resetDiskProblem(st.error()));
    }
    if (meta_) {
      meta_->instanceId = id;
      // The image list may have moved on since the machine was made, so name and release follow
      // the image just used. Spec, port, MAC and share are kept.
      if (!src) {
        meta_->image = image.Name;
        meta_->release = image.Release;
      }
      // The new disk is already in place, so a failed save is logged and the reset still
      // completes.
      if (auto st = saveMeta(file("vm.json"), *meta_); !st)
        base::logf("vm: reset: could not save vm.json: {}", st.error().message());
    }
    phase_ = "stopped";
    step_.clear();
    done_ = total_ = 0;
    resetting_ = false;
    c = std::move(cancelOp_);
    cancelOp_ = nullptr;
  }
  if (c) c();
  removeNoFollow(work);
  notify();
  if (auto st = Start(); !st) base::logf("vm: start after reset: {}", st.text());
}

}  // namespace zvt::vm
