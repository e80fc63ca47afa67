#include "app/core/permissions.hpp"

#include <chrono>
#include <vector>

#include "app/core/runprocess.hpp"

namespace orvane {

namespace {

std::string get(const EnvMap& env, const char* name) {
  auto it = env.find(name);
  return it == env.end() ? "" : it->second;
}

}  // namespace

std::string sessionKind(const EnvMap& env) {
  if (!get(env, "WAYLAND_DISPLAY").empty() || get(env, "XDG_SESSION_TYPE") == "wayland") return "wayland";
  if (!get(env, "DISPLAY").empty()) return "x11";
  return "";
}

DesktopAccess decideDesktopAccess(DesktopProbes& probes) {
  const EnvMap env = probes.sessionEnvironment();
  if (sessionKind(env) != "x11") {
    const DesktopPermission no{Grant::unavailable, Unavailable::needsX11};
    return {no, no};
  }
  const auto xtest = probes.hasXTest(get(env, "DISPLAY"));
  if (!xtest) {
    const DesktopPermission no{Grant::unavailable, Unavailable::noXServer};
    return {no, no};
  }
  // Capture needs nothing beyond the X connection; input needs XTEST.
  DesktopAccess out;
  out.screenRecording = {Grant::notNeeded, Unavailable::none};
  out.accessibility = *xtest ? DesktopPermission{Grant::notNeeded, Unavailable::none}
                             : DesktopPermission{Grant::unavailable, Unavailable::noXTest};
  return out;
}

std::string grantText(const DesktopPermission& p, bool chinese) {
  auto pick = [chinese](const char* zh, const char* en) { return std::string(chinese ? zh : en); };
  switch (p.state) {
    case Grant::notNeeded: return pick("X11 下不需要授权", "Not needed on X11");
    case Grant::granted: return pick("已允许", "Allowed");
    case Grant::missing: return pick("用到时再问", "Asked on first use");
    case Grant::unavailable: break;
  }
  switch (p.reason) {
    case Unavailable::noXTest: return pick("这个 X 服务器没有 XTEST 扩展", "This X server has no XTEST extension");
    case Unavailable::noXServer: return pick("连不上这个 X 服务器", "This X server cannot be reached");
    case Unavailable::needsX11:
    case Unavailable::none: break;
  }
  return pick("远程桌面需要 X11 会话", "Remote desktop needs an X11 session");
}

Permissions::Permissions(MainLoop& loop, DesktopProbes& probes, FullDiskReader reader)
    : loop_(loop), probes_(probes), reader_(std::move(reader)) {}

Permissions::~Permissions() = default;

void Permissions::refresh() {
  const DesktopAccess a = decideDesktopAccess(probes_);
  screenRecording_ = a.screenRecording;
  accessibility_ = a.accessibility;
  notify();
}

void Permissions::refreshFullDisk() {
  if (readingFullDisk_) return;
  readingFullDisk_ = true;
  readFullDisk();
}

void Permissions::readFullDisk(std::function<void(FullDiskAccess::Reading)> then) {
  readingFullDisk_ = true;
  std::weak_ptr<int> life = life_;
  // The reader takes nothing from this object; only its result comes back to the loop.
  background(
      loop_, [reader = reader_] { return reader(); },
      [this, life, then = std::move(then)](FullDiskAccess::Reading r) {
        if (!life.lock()) return;
        readingFullDisk_ = false;
        if (r != fullDisk_) {
          fullDisk_ = r;
          notify();
        }
        if (then) then(r);
      });
}

int Permissions::observe(std::function<void()> fn) {
  const int id = nextObserver_++;
  observers_[id] = std::move(fn);
  return id;
}

void Permissions::unobserve(int id) { observers_.erase(id); }

void Permissions::notify() {
  // An observer may unobserve itself (a view going away) while being told.
  std::vector<int> ids;
  for (auto& [id, fn] : observers_) ids.push_back(id);
  for (int id : ids) {
    auto it = observers_.find(id);
    if (it != observers_.end()) {
      auto fn = it->second;
      fn();
    }
  }
}

FileAccessGuideModel::FileAccessGuideModel(MainLoop& loop, Permissions& perms, std::function<bool()> openedSettings)
    : loop_(loop), perms_(perms), openedSettings_(std::move(openedSettings)) {
  timer_ = loop_.every(std::chrono::seconds(2), [this] { tick(); });
}

FileAccessGuideModel::~FileAccessGuideModel() { loop_.cancel(timer_); }

FullDiskAccess::Phase FileAccessGuideModel::phase() const {
  return FullDiskAccess::phaseFor(perms_.fullDisk(), openedSettings_());
}

void FileAccessGuideModel::shown() { perms_.refreshFullDisk(); }
void FileAccessGuideModel::becameActive() { perms_.refreshFullDisk(); }

void FileAccessGuideModel::tick() {
  if (FullDiskAccess::tickReads(perms_.fullDisk(), openedSettings_())) perms_.refreshFullDisk();
}

void offerFileAccessOnce(MainLoop& loop, Permissions& perms, bool skip, std::function<bool()> offered,
                         std::function<void()> markOffered, std::function<void()> show) {
  if (skip || offered()) return;
  perms.readFullDisk([&loop, offered = std::move(offered), markOffered = std::move(markOffered),
                      show = std::move(show)](FullDiskAccess::Reading r) mutable {
    loop.after(std::chrono::milliseconds(600), [r, offered = std::move(offered), markOffered = std::move(markOffered),
                                                show = std::move(show)] {
      // Only a refusal is worth a window; not-needed, unknown and granted are not.
      if (r.status != FullDiskAccess::Status::denied || offered()) return;
      markOffered();
      show();
    });
  });
}

}  // namespace orvane
