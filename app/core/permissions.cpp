/*
 * Turns the server's status record into the two remote-desktop rows and their texts, and keeps the
 * latest file-access reading. Readings are taken on a background thread and come back to the loop,
 * where they are stored, announced to the observers if they differ, and handed to whoever asked.
 * The guide model and the one-time offer hold no reading of their own: both start theirs through
 * Permissions and so share its result and its in-progress flag.
 */
#include "app/core/permissions.hpp"

#include <chrono>
#include <vector>

#include "app/core/runprocess.hpp"

namespace orvane {

namespace {

// An empty word and an unknown one both end as notReported, so a server with a new vocabulary
// never looks granted.
DesktopPermission reported(const std::string& word) {
  if (word == "granted") return {Grant::granted};
  if (word == "missing") return {Grant::missing};
  if (word == "n/a") return {Grant::notNeeded};
  return {Grant::notReported};
}

}  // namespace

DesktopAccess desktopAccessFrom(const std::optional<DaemonStatus>& status) {
  if (!status) return {{Grant::serviceOff}, {Grant::serviceOff}};
  return {reported(status->screenRecording), reported(status->accessibility)};
}

std::string grantText(const DesktopPermission& p, bool chinese) {
  auto pick = [chinese](const char* zh, const char* en) { return std::string(chinese ? zh : en); };
  switch (p.state) {
    case Grant::granted: return pick("已允许", "Allowed");
    case Grant::missing: return pick("未获准,原因见服务日志", "Not granted — the service's log says why");
    case Grant::notNeeded: return pick("不需要授权", "Not needed");
    case Grant::notReported: return pick("服务没有报告", "Not reported by the service");
    // Leaves the switch for the return below, so a value outside the list also gets a text.
    case Grant::serviceOff: break;
  }
  return pick("服务运行后显示", "Shown once the service runs");
}

Permissions::Permissions(MainLoop& loop, StatusSource status, FullDiskReader reader)
    : loop_(loop), status_(std::move(status)), reader_(std::move(reader)) {}

Permissions::~Permissions() = default;

void Permissions::refresh() {
  // An empty source function counts as no status, which sets both rows to serviceOff.
  const DesktopAccess a = desktopAccessFrom(status_ ? status_() : std::nullopt);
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
        // Must come before any use of `this`: the object may have been destroyed while the reader
        // ran.
        if (!life.lock()) return;
        // Lowered before the observers run, so one of them may start the next reading.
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
  // The ids are copied first because an observer may change the map. One removed during the round
  // is skipped by the lookup below; one added is not told until the next round.
  for (auto& [id, fn] : observers_) ids.push_back(id);
  for (int id : ids) {
    auto it = observers_.find(id);
    if (it != observers_.end()) {
      // The call runs on a copy, since an observer that removes itself would otherwise destroy the
      // function being executed.
      auto fn = it->second;
      fn();
    }
  }
}

FileAccessGuideModel::FileAccessGuideModel(MainLoop& loop, Permissions& perms, std::function<bool()> openedSettings)
    : loop_(loop), perms_(perms), openedSettings_(std::move(openedSettings)) {
  timer_ = loop_.every(std::chrono::seconds(2), [this] { tick(); });
}

// The timer's callback holds `this`, so it must not outlive the model.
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
  // Uses readFullDisk because the result is needed even when it equals the stored one, which
  // observers would not hear about.
  perms.readFullDisk([&loop, offered = std::move(offered), markOffered = std::move(markOffered),
                      show = std::move(show)](FullDiskAccess::Reading r) mutable {
    loop.after(std::chrono::milliseconds(600), [r, offered = std::move(offered), markOffered = std::move(markOffered),
                                                show = std::move(show)] {
      // Only a refusal is worth a window; not-needed, unknown and granted are not.
      if (r.status != FullDiskAccess::Status::denied || offered()) return;
      // The flag was read again just above, as another offer may have been made during the reading
      // or the pause. It is set before the window opens, so anything `show` sets off already finds
      // the offer made.
      markOffered();
      show();
    });
  });
}

}  // namespace orvane
