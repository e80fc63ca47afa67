// The program's side of the WebRTC module: finds it beside the running program (else in the
// installed package's folder), checks who may have written it, and loads it on the first peer.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/program_dir.hpp"
#include "base/strings.hpp"
#include "server/rtc/module.hpp"

namespace zvt::rtc {

PeerTuning& peerTuning() {
  static PeerTuning* t = new PeerTuning();
  return *t;
}

namespace {

struct moduleState {
  std::mutex mu;
  int fd = -1;
  std::string openErr;  // why the file could not be opened
  bool loaded = false;
  const ModuleEntry* entry = nullptr;
  std::string loadErr;
  bool reported = false;  // "WebRTC: off" is said once per process
  std::string offReason;
};
moduleState& state() {
  static moduleState* s = new moduleState();
  return *s;
}

const ModuleEntry* checked(void* sym, std::string& err) {
  using EntryFn = const ModuleEntry* (*)();
  const ModuleEntry* e = reinterpret_cast<EntryFn>(sym)();
  if (!EntryMatches(e, kModuleAbi) || e->newPeer == nullptr) {
    err = "the module was built from other sources than this program";
    return nullptr;
  }
  return e;
}

void openLocked(moduleState& s) {
  if (s.fd >= 0 || !s.openErr.empty()) return;
  auto fd = OpenProgramModule();
  if (!fd) {
    s.openErr = fd.error().message();
    return;
  }
  s.fd = *fd;
}

const ModuleEntry* loadLocked(moduleState& s) {
  if (s.loaded) return s.entry;
  s.loaded = true;
  // A program that links the module (the WebRTC tests) already has it.
  if (void* sym = ::dlsym(RTLD_DEFAULT, kModuleEntry)) {
    s.entry = checked(sym, s.loadErr);
    return s.entry;
  }
  openLocked(s);
  if (s.fd < 0) {
    s.loadErr = s.openErr;
    return nullptr;
  }
  auto e = LoadModule(s.fd);
  if (!e) {
    s.loadErr = e.error().message();
    return nullptr;
  }
  s.entry = *e;
  return s.entry;
}

}  // namespace

// The module runs with the server's rights, so it is taken only from the program's own
// folder and only when nobody but its owner (root or this user) could have changed it.
base::Result<int> OpenModuleIn(const std::string& dir, const char* file) {
  const std::string path = dir + "/" + file;
  auto placed = base::open_placed(path);
  if (!placed && placed.error().is(base::ErrNotRegular))
    return base::Failf("{} is not a file only its owner (root or this user) can write", path);
  if (!placed) return base::Fail(placed.error());
  int fd = placed->fd.release();
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    return base::Failf("{} is not a file only its owner (root or this user) can write", path);
  }
  return fd;
}

// A module missing from one folder is looked for in the next; one that is there but refused
// ends the search, so a file someone else could write never gives way to another.
base::Result<int> OpenModuleFrom(const std::vector<std::string>& dirs, const char* file) {
  std::string missing;
  int gone = 0;
  for (const auto& dir : dirs) {
    if (dir.empty()) continue;
    const std::string path = dir + "/" + file;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
      missing += missing.empty() ? path : " nor " + path;
      ++gone;
      continue;
    }
    return OpenModuleIn(dir, file);
  }
  if (missing.empty()) return base::Failf("no folder to look for {} in", file);
  if (gone == 1) return base::Failf("{} does not exist", missing);
  return base::Failf("neither {} exists", missing);
}

base::Result<int> OpenProgramModule(const char* file) {
  const std::string dir = base::program_dir();
  if (dir.empty()) return base::Failf("the program's folder is unknown");
  return OpenModuleFrom({dir, kSystemModuleDir}, file);
}

base::Result<void*> OpenLibrary(int fd) {
  // Only one thread at a time between dlopen and dlerror, so the text is this call's.
  static std::mutex mu;
  std::lock_guard lk(mu);
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  void* h = ::dlopen(self.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* e = ::dlerror();
    return base::Failf("{}", e ? e : "dlopen failed");
  }
  return h;
}

base::Result<const ModuleEntry*> LoadModule(int fd) {
  auto opened = OpenLibrary(fd);
  if (!opened) return base::Fail(opened.error());
  void* h = *opened;
  void* sym = ::dlsym(h, kModuleEntry);
  if (sym == nullptr) {
    ::dlclose(h);
    return base::Failf("no {} in the module", kModuleEntry);
  }
  std::string err;
  const ModuleEntry* e = checked(sym, err);
  if (e == nullptr) return base::Failf("{}", err);
  return e;
}

namespace {

void reportOffLocked(moduleState& s, const std::string& reason) {
  if (s.reported) return;
  s.reported = true;
  s.offReason = reason;
  base::logf("WebRTC: off — {}", reason);
}

}  // namespace

void OpenModule() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  openLocked(s);
  if (s.fd < 0 && !s.openErr.empty() && ::dlsym(RTLD_DEFAULT, kModuleEntry) == nullptr) reportOffLocked(s, s.openErr);
}

std::string WebRTCOffReason() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  return s.offReason;
}

base::Result<std::shared_ptr<SignalPeer>> NewPeer(const std::string& id, const std::vector<protocol::ICEServer>& ice,
                                                  SignalSender sendSig, Resolvers res) {
  auto& s = state();
  const ModuleEntry* e;
  {
    std::lock_guard lk(s.mu);
    const bool first = !s.loaded;
    e = loadLocked(s);
    if (first && e == nullptr) reportOffLocked(s, s.loadErr);
    if (e == nullptr) return base::Failf("WebRTC: off — {}", s.loadErr);
  }
  return e->newPeer(id, ice, std::move(sendSig), std::move(res));
}

}  // namespace zvt::rtc
