#include "server/vm/reset.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "base/file.hpp"
#include "base/workers.hpp"
#include "server/vm/fetch.hpp"

namespace zvt::vm {

std::optional<Problem> originChanged(const importOrigin& o) {
  struct stat st {};
  if (::stat(o.path.c_str(), &st) != 0) {
    if (errno == EACCES) return Problem{"没有权限读原来导入的镜像文件(%s),没法重置", {o.path}};
    return Problem{"原来导入的镜像文件(%s)不在了,没法重置。只能删掉这台虚拟机、重新创建", {o.path}};
  }
  const int64_t mtime = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  if (S_ISREG(st.st_mode) && st.st_size == o.size && mtime == o.mtime) return std::nullopt;
  return Problem{"原来导入的镜像文件(%s)变了,和创建时的不是同一份,没法重置。只能删掉这台虚拟机、重新创建", {o.path}};
}

probeResult probeOriginWithin(const std::optional<importOrigin>& origin) {
  if (!origin || origin->path.empty())
    return {std::nullopt,
            Problem{"这台虚拟机是用导入的镜像建的,当初没有记下那个文件在哪,没法重置。只能删掉重新创建", {}}};
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<probeResult> r;
  };
  auto slot = std::make_shared<Slot>();
  // No thread to read it aside: answered as a file that cannot be read in time.
  const bool aside = base::try_go([slot, o = *origin] {
    probeResult r;
    if (auto p = originChanged(o))
      r.P = std::move(p);
    else
      r = probeImport(o.path);
    std::lock_guard lk(slot->mu);
    slot->r = std::move(r);
    slot->cv.notify_all();
  });
  std::unique_lock lk(slot->mu);
  if (!aside || !slot->cv.wait_for(lk, probeLimit(), [&] { return slot->r.has_value(); }))
    return {std::nullopt, Problem{"这个镜像文件半天读不出来。它是不是在云盘里、还没下载到这台电脑上?", {}}};
  return std::move(*slot->r);
}

void removeNoFollow(const std::string& path) {
  // remove_all takes a link for what it is and does not descend through links inside.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

base::Status swapInResetDisk(const std::string& machine, const std::string& work, const std::string& newDisk) {
  const std::string seedISO = base::path_join(machine, "seed.iso");
  const std::string prev = base::path_join(work, "prev.iso");
  int rc;
  do {
    rc = ::link(seedISO.c_str(), prev.c_str());
  } while (rc != 0 && errno == EINTR);
  const bool kept = rc == 0;
  if (::rename(base::path_join(work, "seed.iso").c_str(), seedISO.c_str()) != 0)
    return base::Fail(base::ErrnoError("move the new seed image", errno));
  if (::rename(newDisk.c_str(), base::path_join(machine, "disk.raw").c_str()) != 0) {
    const base::Error err = base::ErrnoError("move the new disk", errno);
    if (kept) (void)::rename(prev.c_str(), seedISO.c_str());
    return base::Fail(err);
  }
  removeNoFollow(base::path_join(machine, "seed"));
  (void)::rename(base::path_join(work, "seed").c_str(), base::path_join(machine, "seed").c_str());
  ::unlink(base::path_join(machine, "efi.vars").c_str());
  return base::Ok();
}

Problem resetDiskProblem(const base::Error& err) {
  if (err.is(base::ErrNoSpace)) return {"这台电脑的磁盘满了,虚拟机没有重置好。原来的系统盘没有动", {}};
  return {"虚拟机没有重置好:%s。原来的系统盘没有动", {err.message()}};
}

Problem resetFetchProblem(const base::Error& err) {
  if (err.is(errChecksumMismatch)) return {"下载的系统镜像校验不过,请再试一次", {}};
  if (err.is(base::ErrNoSpace)) return resetDiskProblem(err);
  return {"系统镜像没有下载下来:%s", {netDetail(err)}};
}

Problem resetImportProblem(const base::Error& err) {
  if (err.is(base::ErrNoSpace)) return resetDiskProblem(err);
  return importProblem(err);
}

}  // namespace zvt::vm
