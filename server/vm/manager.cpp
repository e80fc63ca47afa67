// The manager's record, limits, snapshot and announcements.
#include "server/vm/manager.hpp"
#include "server/vm/hostegress.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <boost/json.hpp>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/workers.hpp"
#include "server/vm/fetch.hpp"
#include "server/vm/jsonindent.hpp"
#include "server/vm/provision.hpp"

namespace zvt::vm {

namespace json = boost::json;

namespace {

// Turns the machine's record into JSON and back, derives the permitted sizes from the host, and
// carries the manager's state, announcements and task count. Decoding accepts whatever encoding
// leaves out, so the two must change together. The manager's state is guarded by mu_, which has to
// be released before notify(), because a callback may take a snapshot and that locks mu_ again.
// Background tasks are counted under a lock of their own, so waiting for them does not hold up
// snapshots.
void indentInto(std::string& out, const json::value& v, int depth) {
  auto pad = [&](int d) { out.append(size_t(d) * 2, ' '); };
  if (v.is_object()) {
    const auto& o = v.get_object();
    // Empty objects and arrays stay on one line. The cast to void lets the append and the return
    // share a statement.
    if (o.empty()) return void(out += "{}");
    out += "{\n";
    bool first = true;
    for (const auto& kv : o) {
      // The comma goes before each member but the first, so none is left trailing.
      if (!first) out += ",\n";
      first = false;
      pad(depth + 1);
      // The key passes through the serializer to be quoted and escaped.
      out += json::serialize(json::value(kv.key()));
      out += ": ";
      indentInto(out, kv.value(), depth + 1);
    }
    out += "\n";
    pad(depth);
    out += "}";
  } else if (v.is_array()) {
    const auto& a = v.get_array();
    if (a.empty()) return void(out += "[]");
    out += "[\n";
    for (size_t i = 0; i < a.size(); ++i) {
      if (i) out += ",\n";
      pad(depth + 1);
      indentInto(out, a[i], depth + 1);
    }
    out += "\n";
    pad(depth);
    out += "]";
  } else {
    out += json::serialize(v);
  }
}

json::object specJSON(const protocol::VMSpec& s) {
  return {{"cpus", s.cpus}, {"memoryMb", s.memoryMb}, {"diskGb", s.diskGb}};
}

// An empty proxyId is left out, and routeFrom reads a missing one as empty, so a round trip
// changes nothing.
json::object routeJSON(const protocol::ProxyRoute& r) {
  json::object o{{"mode", r.mode}};
  if (!r.proxyId.empty()) o["proxyId"] = r.proxyId;
  return o;
}

json::object shareJSON(const protocol::VMShare& s) {
  json::object o{{"path", s.path}};
  if (s.readOnly) o["readOnly"] = true;
  return o;
}

const json::value* member(const json::object& o, std::string_view k) { return o.if_contains(k); }

// A missing key and a value of another type both read as empty, so one odd field does not stop the
// record from loading. num and flag likewise fall back to 0 and false.
std::string str(const json::object& o, std::string_view k) {
  auto v = member(o, k);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Numbers written with a fraction are accepted and cut toward zero, so 2.9 reads as 2.
int64_t num(const json::object& o, std::string_view k) {
  auto v = member(o, k);
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return int64_t(v->get_uint64());
  if (v->is_double()) return int64_t(v->get_double());
  return 0;
}

bool flag(const json::object& o, std::string_view k) {
  auto v = member(o, k);
  return v && v->is_bool() && v->get_bool();
}

const json::object* obj(const json::object& o, std::string_view k) {
  auto v = member(o, k);
  return v && v->is_object() ? &v->get_object() : nullptr;
}

// A missing object gives a default spec, while a key missing from an object that is there reads as
// 0.
protocol::VMSpec specFrom(const json::object* o) {
  protocol::VMSpec s;
  if (!o) return s;
  s.cpus = num(*o, "cpus");
  s.memoryMb = num(*o, "memoryMb");
  s.diskGb = num(*o, "diskGb");
  return s;
}

protocol::ProxyRoute routeFrom(const json::object& o) {
  protocol::ProxyRoute r;
  r.mode = str(o, "mode");
  r.proxyId = str(o, "proxyId");
  return r;
}

protocol::VMShare shareFrom(const json::object& o) {
  protocol::VMShare s;
  s.path = str(o, "path");
  s.readOnly = flag(o, "readOnly");
  return s;
}

}  // namespace

std::string indentJSON(const json::value& v) {
  std::string out;
  indentInto(out, v, 0);
  return out;
}

// Optional fields are written only when they hold something: no start time when it is 0, no
// "imported" when it is false. A key added here needs its counterpart in decodeMeta, or it is lost
// at the next load and save.
std::string encodeMeta(const Meta& m) {
  json::object o;
  o["version"] = m.version;
  o["image"] = m.image;
  o["release"] = m.release;
  o["arch"] = m.arch;
  o["spec"] = specJSON(m.spec);
  o["port"] = m.port;
  o["mac"] = m.mac;
  o["instanceId"] = m.instanceId;
  o["createdAt"] = m.createdAt;
  o["wantRunning"] = m.wantRunning;
  o["applied"] = specJSON(m.applied);
  if (m.startedAt) o["startedAt"] = m.startedAt;
  if (!m.guestSum.empty()) o["guestSum"] = m.guestSum;
  if (m.imported) o["imported"] = true;
  if (m.region) {
    json::object r;
    if (!m.region->country.empty()) r["country"] = m.region->country;
    if (!m.region->timezone.empty()) r["timezone"] = m.region->timezone;
    if (m.region->route) r["route"] = routeJSON(*m.region->route);
    o["region"] = std::move(r);
  }
  if (!m.regionRoutes.empty()) {
    json::object rr;
    for (const auto& [k, v] : m.regionRoutes) rr[k] = routeJSON(v);
    o["regionRoutes"] = std::move(rr);
  }
  if (m.share) o["share"] = shareJSON(*m.share);
  if (m.shareApplied) o["shareApplied"] = shareJSON(*m.shareApplied);
  if (m.origin) o["origin"] = json::object{{"path", m.origin->path}, {"size", m.origin->size}, {"mtime", m.origin->mtime}};
  return indentJSON(o);
}

base::Result<Meta> decodeMeta(std::string_view text) {
  boost::system::error_code ec;
  // The overload with an error code reports malformed text through ec instead of throwing.
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return base::Failf("vm.json: {}", ec ? ec.message() : "not an object");
  const auto& o = v.get_object();
  Meta m;
  m.version = num(o, "version");
  m.image = str(o, "image");
  m.release = str(o, "release");
  m.arch = str(o, "arch");
  m.spec = specFrom(obj(o, "spec"));
  // These three numbers are the only required fields. A spec of 2 cores and 2048 MB with no diskGb
  // reads as 0 GB and is refused, while a missing mac or port merely stays empty or 0.
  if (m.spec.cpus <= 0 || m.spec.memoryMb <= 0 || m.spec.diskGb <= 0) return base::Failf("vm.json is incomplete");
  m.port = num(o, "port");
  m.mac = str(o, "mac");
  m.instanceId = str(o, "instanceId");
  m.createdAt = num(o, "createdAt");
  m.wantRunning = flag(o, "wantRunning");
  m.applied = specFrom(obj(o, "applied"));
  m.startedAt = num(o, "startedAt");
  m.guestSum = str(o, "guestSum");
  m.imported = flag(o, "imported");
  if (auto r = obj(o, "region")) {
    protocol::VMRegion reg;
    reg.country = str(*r, "country");
    reg.timezone = str(*r, "timezone");
    if (auto rt = obj(*r, "route")) reg.route = routeFrom(*rt);
    m.region = std::move(reg);
  }
  if (auto rr = obj(o, "regionRoutes"))
    for (const auto& kv : *rr)
      if (kv.value().is_object()) m.regionRoutes[std::string(kv.key())] = routeFrom(kv.value().get_object());
  if (auto s = obj(o, "share")) m.share = shareFrom(*s);
  if (auto s = obj(o, "shareApplied")) m.shareApplied = shareFrom(*s);
  if (auto g = obj(o, "origin")) m.origin = Origin{str(*g, "path"), num(*g, "size"), num(*g, "mtime")};
  return m;
}

// The read is limited to kStateFileMax. Reading and decoding errors come back the same way, so a
// caller cannot tell them apart by type.
base::Result<Meta> loadMeta(const std::string& path) {
  auto text = base::read_placed(path, base::kStateFileMax);
  if (!text) return base::Fail(text.error());
  return decodeMeta(*text);
}

// Mode 0600 lets only the owner read or write the record.
base::Status saveMeta(const std::string& path, const Meta& m) { return writeFileAtomic(path, encodeMeta(m), 0600); }

// stat follows links, so a link to a regular file counts; a folder, a missing file or an empty
// path does not.
bool isFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// One object for the whole process, created on first use and handed out by reference. Nothing here
// locks it, so it should only be changed while no manager is working.
ManagerTuning& managerTuning() {
  static ManagerTuning t;
  return t;
}

HostSize hostSize() {
  if (managerTuning().host) return managerTuning().host();
  HostSize h;
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 when it cannot tell; one core is then assumed.
  h.cpus = n > 0 ? n : 1;
  struct sysinfo si {};
  // totalram is counted in units of mem_unit bytes. The product is formed in 64 bits and shifted
  // down to MiB.
  if (::sysinfo(&si) == 0) h.memoryMb = int64_t((uint64_t(si.totalram) * si.mem_unit) >> 20);
  return h;
}

// The folder may not exist yet, so the search climbs to the nearest parent that can be measured,
// in at most eight tries. The result is rounded down to whole GiB: 1.9 gives 1. If nothing could
// be measured it is 0.
int64_t freeDiskGb(const std::string& dir) {
  std::filesystem::path p = std::filesystem::path(dir).lexically_normal();
  for (int i = 0; i < 8 && !p.empty(); ++i) {
    struct statvfs sv {};
    // f_bavail is the space open to ordinary users, without the blocks reserved for root.
    if (::statvfs(p.c_str(), &sv) == 0) return int64_t((uint64_t(sv.f_bavail) * sv.f_frsize) >> 30);
    if (p == p.root_path() || !p.has_parent_path()) break;
    p = p.parent_path();
  }
  return 0;
}

protocol::VMLimits limitsFrom(const HostSize& host, int64_t freeGb) {
  protocol::VMLimits l;
  const int64_t cpus = std::max<int64_t>(host.cpus, 1);
  const int64_t mem = host.memoryMb > 0 ? host.memoryMb : 0;
  l.minCpus = 1;
  l.maxCpus = cpus;
  l.hostCpus = cpus;
  l.minMemoryMb = 1024;
  // When the host's memory is unknown, 8192 MB is assumed for the calculation, while hostMemoryMb
  // still reports 0.
  const int64_t memFor = mem ? mem : 8192;
  // Three quarters of memory, rounded down to whole GB and never below 1024. 16384 gives 12288;
  // 6000 gives 4500, which becomes 4096. The integer divisions do the rounding, so their order
  // matters.
  l.maxMemoryMb = std::max<int64_t>(memFor * 3 / 4 / 1024 * 1024, 1024);
  l.minDiskGb = 10;
  l.maxDiskGb = 512;
  // A quarter of the cores, but at least 2 where the host has them and at most 4: 1 core gives 1,
  // 4 give 2, 12 give 3 and 32 give 4.
  l.default_.cpus = std::min<int64_t>(4, std::max(std::min<int64_t>(2, cpus), cpus / 4));
  // Capped by the maximum, so that a small host is not offered a default that checkSpec would
  // refuse.
  l.default_.memoryMb = std::min<int64_t>(memFor < 16384 ? 2048 : 4096, l.maxMemoryMb);
  l.default_.diskGb = 30;
  l.hostMemoryMb = mem;
  l.freeDiskGb = freeGb;
  return l;
}

protocol::VMLimits limitsFor(const std::string& dir) { return limitsFrom(hostSize(), freeDiskGb(dir)); }

// The first broken rule is the one reported: range checks come first, then shrinking, then free
// space. A current spec with a 0 GB disk passes the shrink check and makes the whole disk count as
// growth.
std::optional<Problem> checkSpec(const protocol::VMSpec& want, const protocol::VMSpec& current,
                                 const protocol::VMLimits& l) {
  if (want.cpus < l.minCpus || want.cpus > l.maxCpus) return Problem{"处理器要在 %d 到 %d 核之间", {l.minCpus, l.maxCpus}};
  if (want.memoryMb < l.minMemoryMb || want.memoryMb > l.maxMemoryMb)
    return Problem{"内存要在 %d 到 %d GB 之间", {l.minMemoryMb / 1024, l.maxMemoryMb / 1024}};
  if (want.diskGb < l.minDiskGb || want.diskGb > l.maxDiskGb)
    return Problem{"磁盘要在 %d 到 %d GB 之间", {l.minDiskGb, l.maxDiskGb}};
  if (want.diskGb < current.diskGb) return Problem{"磁盘只能改大,不能改小(现在是 %d GB)", {current.diskGb}};
  // Only the added size has to fit. Going from 12 to 30 GB needs 18, so 15 GB free is refused and
  // 20 is enough. A free size of 0 skips the check.
  const int64_t grow = want.diskGb - current.diskGb;
  if (grow > 0 && l.freeDiskGb > 0 && l.freeDiskGb < grow)
    return Problem{"这台电脑的磁盘只剩 %d GB,放不下这么大的虚拟机磁盘", {l.freeDiskGb}};
  return std::nullopt;
}

// arch_ is worked out from the member, since the parameter has been moved from by then. Members
// are initialised in the order of their declaration, so cfg_ must be declared before arch_.
Manager::Manager(Config cfg) : cfg_(std::move(cfg)), arch_(configArch(cfg_)) {}

Manager::~Manager() = default;

std::shared_ptr<Manager> Manager::New(Config cfg) {
  std::shared_ptr<Manager> m(new Manager(std::move(cfg)));
  m->guest_ = std::make_unique<GuestSource>(m->cfg_);
  const auto images = baseImages();
  const auto& t = managerTuning();
  // Linux has no processor translation to rule out; QEMU and its firmware stand for the
  // platform's virtualization.
  m->supported_ = images.count(m->arch_) && !m->cfg_.Dir.empty() && isFile(m->cfg_.Helper) && isFile(t.qemu) &&
                  isFile(t.firmware) && (isFile(m->cfg_.GuestZvt) || m->guest_->entry().has_value());
  // Comes after construction because tasks call shared_from_this(), which works only once a
  // shared_ptr owns the manager. An unsupported manager adopts nothing.
  if (m->supported_) m->adopt();
  return m;
}

// Returns the function that ends the subscription. It holds the manager weakly, so keeping it does
// not keep the manager alive, and calling it twice or after the manager is gone does nothing.
std::function<void()> Manager::Subscribe(Callback cb) {
  int64_t id;
  {
    base::MutexLock l(mu_);
    id = nextSub_++;
    subs_[id] = std::make_shared<Callback>(std::move(cb));
  }
  std::weak_ptr<Manager> weak = weak_from_this();
  return [weak, id] {
    if (auto m = weak.lock()) {
      base::MutexLock l(m->mu_);
      m->subs_.erase(id);
    }
  };
}

// The list is copied under the lock and called without it, on the caller's thread, so a callback
// may take snapshots or unsubscribe. The shared pointers keep a callback alive if it is removed
// meanwhile; it may then still be called once more.
void Manager::notify() {
  std::vector<std::shared_ptr<Callback>> cbs;
  {
    base::MutexLock l(mu_);
    for (const auto& [id, cb] : subs_) cbs.push_back(cb);
  }
  for (const auto& cb : cbs) (*cb)();
}

void Manager::setProgress(int64_t done, int64_t total) {
  {
    base::MutexLock l(mu_);
    done_ = done;
    total_ = total;
    auto now = std::chrono::steady_clock::now();
    // The numbers are already stored, so a skipped announcement loses nothing that the next
    // snapshot would show. Once done reaches total it is always announced: 50 of 100 may pass
    // silently, 100 of 100 never does.
    if (done < total && now - lastNote_ < managerTuning().progressEvery) return;
    lastNote_ = now;
  }
  notify();
}

void Manager::setStep(std::string step, int64_t done, int64_t total) {
  {
    base::MutexLock l(mu_);
    step_ = std::move(step);
    done_ = done;
    total_ = total;
    // A new step is always announced, and it restarts the interval for the progress that follows.
    lastNote_ = std::chrono::steady_clock::now();
  }
  notify();
}

bool Manager::Creating() {
  if (!supported_) return false;
  base::MutexLock l(mu_);
  return phase_ == "creating";
}

// An architecture without an image gives only the cache folder with a closing slash, which isFile
// rejects.
std::string Manager::cachePath() const {
  auto images = baseImages();
  auto it = images.find(arch_);
  return file("cache") + "/" + (it == images.end() ? std::string() : it->second.File);
}

// True for files the manager keeps for itself, with the cache as the exception. With Dir /v,
// /v/disk.raw is owned, while /v/cache/a.img and /v itself are not.
bool Manager::ownsFile(const std::string& path) const {
  namespace fs = std::filesystem;
  auto real = [](const std::string& p) {
    std::error_code ec;
    // Resolves links and dots, so another spelling of the path gives the same answer. canonical
    // fails on a path that does not exist, which is then only tidied as text.
    fs::path r = fs::canonical(p, ec);
    return ec ? fs::path(p).lexically_normal() : r;
  };
  auto inside = [](const fs::path& p, const fs::path& dir) {
    // Compares whole path parts rather than text: /v2/x relative to /v is ../v2/x and so lies
    // outside, although the strings begin alike.
    auto rel = p.lexically_relative(dir);
    return !rel.empty() && *rel.begin() != ".." && rel != ".";
  };
  if (cfg_.Dir.empty()) return false;
  const fs::path dir = real(cfg_.Dir), p = real(path);
  return inside(p, dir) && !inside(p, dir / "cache") && p != dir / "cache";
}

std::pair<protocol::VMState, std::optional<Problem>> Manager::Snapshot(bool withKey) {
  protocol::VMState s;
  s.phase = "none";
  if (!supported_) return {s, std::nullopt};
  s.supported = true;
  auto images = baseImages();
  if (auto it = images.find(arch_); it != images.end()) {
    s.image = it->second.Name;
    s.imageSize = it->second.Size;
  }
  s.arch = arch_;
  s.imageCached = isFile(cachePath());
  s.limits = limitsFor(cfg_.Dir);
  // Read outside the lock: the key comes from the share folder on every call.
  std::string key;
  if (withKey) {
    auto t = readToken(file("share"));
    if (t) key = *t;
  }
  struct stat st {};
  // Measured before the lock is taken, so file access does not hold up other threads.
  const bool diskRead = ::stat(file("disk.raw").c_str(), &st) == 0;
  const int64_t guestBytes = guest_->guestDownloadSize();

  base::MutexLock l(mu_);
  s.phase = phase_;
  s.step = step_;
  s.done = done_;
  s.total = total_;
  if (phase_ == "none") s.guestDownload = guestBytes;
  // While an import is being created there may be no record yet, so the image's name comes from
  // here; once there is a record, its values replace these.
  if (!creatingImage_.empty()) {
    s.imported = true;
    s.guestImage = creatingImage_;
  }
  const bool live = phase_ == "starting" || phase_ == "running" || phase_ == "stopping";
  if (meta_) {
    s.imported = meta_->imported;
    s.guestImage = meta_->image;
    s.spec = meta_->spec;
    // Space really taken, in blocks of 512 bytes, which for a sparse disk is far less than its
    // nominal size.
    s.diskUsed = diskRead ? int64_t(st.st_blocks) * 512 : 0;
    if (live) {
      s.applied = meta_->applied;
      s.startedAt = meta_->startedAt;
      s.ready = ready_;
      s.stale = stale_;
    }
    if (withKey && !key.empty()) {
      s.addr = "127.0.0.1:" + std::to_string(meta_->port);
      s.key = key;
    }
    s.share = meta_->share;
    if (live) s.shareApplied = meta_->shareApplied;
  }
  s.reset = resetting_;
  regionSnapshotLocked(s);
  std::optional<Problem> p = problem_;
  // A real problem takes precedence; the note about the share appears only while the machine is
  // live.
  if (!p && live) p = shareNote_;
  return {s, p};
}

// The caller must hold mu_. A failed write is only logged, so the state in memory stays in force
// and may be newer than the file.
void Manager::saveLocked() {
  if (!meta_) return;
  if (auto st = saveMeta(file("vm.json"), *meta_); !st) base::logf("vm: {}", st.error().message());
}

void Manager::spawnTask(std::function<void()> fn) {
  {
    std::lock_guard l(wgMu_);
    // Counted before the thread starts, so a Wait() called straight after this cannot miss the
    // task. The captured shared pointer keeps the manager alive until taskDone has run.
    ++wg_;
  }
  // At the thread limit the task waits for a thread rather than being lost.
  base::go([self = shared_from_this(), fn = std::move(fn)] {
    fn();
    self->taskDone();
  });
}

void Manager::taskDone() {
  std::lock_guard l(wgMu_);
  if (--wg_ == 0) wgCv_.notify_all();
}

// Waits for the tasks but does not tell them to stop. A task must not call it, as its own count
// would never reach zero.
void Manager::Wait() {
  std::unique_lock l(wgMu_);
  wgCv_.wait(l, [&] { return wg_ == 0; });
}

}  // namespace zvt::vm
