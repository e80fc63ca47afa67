/*
 * Sets up the store and the transfer folder in init: with a store path both sit in that path's
 * folder, without one the store is in memory and the first TransferDir call makes the folder. init
 * must run before store(), which dereferences the pointer it sets. mu_ covers the folder name and
 * the probe map; resolveInTransferDir takes it only through TransferDir and does its path work
 * unlocked.
 */
#include "server/remotes/state.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/file.hpp"
#include "base/safe_path.hpp"

namespace zvt::remotes {

namespace {

constexpr char kOutside[] = "not in the transfer directory";

base::Result<std::string> realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return base::Fail(base::ErrnoError("resolve " + p, errno));
  return std::string(buf);
}

std::string tempRoot() {
  const char* t = ::getenv("TMPDIR");
  return t != nullptr && *t != 0 ? t : "/tmp";
}

}  // namespace

void State::init(const std::string& storePath, std::shared_ptr<security::CredentialStore> creds) {
  if (storePath.empty()) {
    store_ = NewStore("", nullptr);
    return;
  }
  const std::string folder = base::dir_name(storePath);
  if (!creds) creds = security::NewSecretService({folder, "remote"});
  store_ = NewStore(base::path_join(folder, "remotes.json"), std::move(creds));
  base::MutexLock l(mu_);
  dir_ = base::path_join(folder, "transfers");
}

std::string State::TransferDir() {
  base::MutexLock l(mu_);
  if (dir_.empty()) {
    std::string tmpl = base::path_join(tempRoot(), "orvane-transfers-XXXXXX");
    // mkdtemp writes the final name into tmpl; dir_ is set only on success, so a failed call is
    // tried again next time.
    if (::mkdtemp(tmpl.data()) == nullptr) return "";
    dir_ = tmpl;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (!ec) ::chmod(dir_.c_str(), 0700);
  return dir_;
}

std::function<void()> State::AddProbe(Probe probe) {
  base::MutexLock l(mu_);
  const int64_t id = nextID_++;
  probes_[id] = std::move(probe);
  // The remover holds `this`, so the State must outlive it. Ids are not reused, so a second call
  // erases nothing.
  return [this, id] {
    base::MutexLock l(mu_);
    probes_.erase(id);
  };
}

int64_t State::InUse(std::chrono::system_clock::time_point now) {
  std::vector<Probe> copy;
  {
    // Copied first so that a probe may itself use this State without deadlocking on mu_.
    base::MutexLock l(mu_);
    for (const auto& [id, p] : probes_) copy.push_back(p);
  }
  int64_t sum = 0;
  for (const auto& p : copy) sum += p(now);
  return sum;
}

base::Result<std::string> State::resolveInTransferDir(const std::string& path) {
  const std::string dir = TransferDir();
  if (dir.empty() || path.empty() || path[0] != '/') return base::Failf(kOutside);
  const std::string root = ZVT_TRY(realPath(dir));
  const std::string clean = base::clean_path(path);
  // The longest leading part that exists, a final link itself counting as existing.
  std::string part = clean;
  // For /s/transfers/new/sub/file with only /s/transfers present, part ends as /s/transfers and
  // rest below as new/sub/file. lstat stops at a dangling link, which realPath then refuses.
  while (true) {
    struct stat st {};
    if (::lstat(part.c_str(), &st) == 0) break;
    if (part == "/") break;
    part = base::dir_name(part);
  }
  const std::string resolved = ZVT_TRY(realPath(part));
  std::string candidate = resolved;
  if (clean.size() > part.size()) {
    std::string rest = clean.substr(part == "/" ? 1 : part.size() + 1);
    candidate = base::path_join(resolved, rest);
  }
  // The slash after the root keeps a sibling such as /s/transfers2 out; the length check refuses
  // the root itself.
  if (candidate.size() <= root.size() + 1 || candidate.compare(0, root.size(), root) != 0 ||
      candidate[root.size()] != '/')
    return base::Failf(kOutside);
  return candidate;
}

}  // namespace zvt::remotes
