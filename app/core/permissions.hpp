// The app's one record of what remote desktop and the agents' file access need on this
// desktop. The remote-desktop rows are what the server reports in its status record, read
// by its desktop backend when it started; the app keeps no rule of its own about sessions.
// Loop thread only; the file-access reading runs in the background.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/core/daemonstatus.hpp"
#include "app/core/fulldisk.hpp"
#include "app/core/mainloop.hpp"

namespace orvane {

// One remote-desktop permission as the server reports it: `granted`, `missing`, or
// `notNeeded` where the server has nothing to check; `serviceOff` without a status and
// `notReported` from a server that says nothing of it (an older one, or one that cannot
// capture this session).
enum class Grant { serviceOff, notReported, granted, missing, notNeeded };

struct DesktopPermission {
  Grant state = Grant::serviceOff;
  bool operator==(const DesktopPermission&) const = default;
  // Nothing stands in the way: the feature works without the user doing anything.
  bool usable() const { return state == Grant::notNeeded || state == Grant::granted; }
};

struct DesktopAccess {
  DesktopPermission screenRecording;
  DesktopPermission accessibility;
};
// The two rows from the server's status record, or from none.
DesktopAccess desktopAccessFrom(const std::optional<DaemonStatus>& status);

// The row texts, in the interface language.
std::string grantText(const DesktopPermission& p, bool chinese);

class Permissions {
 public:
  // Takes one reading; blocking, run on the background pool.
  using FullDiskReader = std::function<FullDiskAccess::Reading()>;
  // The server's last status record, if any.
  using StatusSource = std::function<std::optional<DaemonStatus>()>;

  Permissions(MainLoop& loop, StatusSource status, FullDiskReader reader);
  ~Permissions();
  Permissions(const Permissions&) = delete;
  Permissions& operator=(const Permissions&) = delete;

  const DesktopPermission& screenRecording() const { return screenRecording_; }
  const DesktopPermission& accessibility() const { return accessibility_; }
  // A relaunch can help only while one of them is missing.
  bool anyMissing() const {
    return screenRecording_.state == Grant::missing || accessibility_.state == Grant::missing;
  }
  const FullDiskAccess::Reading& fullDisk() const { return fullDisk_; }
  bool readingFullDisk() const { return readingFullDisk_; }

  // Takes both remote-desktop permissions from the server's last status and tells the
  // observers, changed or not.
  void refresh();
  // Starts a file-access reading unless one is on its way; returns at once.
  void refreshFullDisk();
  // Takes a reading in the background; publishes it only when it differs, then hands it to
  // `then`. Does not check for a reading on its way.
  void readFullDisk(std::function<void(FullDiskAccess::Reading)> then = {});

  int observe(std::function<void()> fn);
  void unobserve(int id);

 private:
  void notify();

  MainLoop& loop_;
  StatusSource status_;
  FullDiskReader reader_;
  DesktopPermission screenRecording_;
  DesktopPermission accessibility_;
  FullDiskAccess::Reading fullDisk_;
  bool readingFullDisk_ = false;
  int nextObserver_ = 1;
  std::map<int, std::function<void()>> observers_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

// The file-access guide's refresh rules: a reading when shown and when the app becomes
// active, and every 2 s only while the user has opened the settings and access is missing.
class FileAccessGuideModel {
 public:
  FileAccessGuideModel(MainLoop& loop, Permissions& perms, std::function<bool()> openedSettings);
  ~FileAccessGuideModel();
  FileAccessGuideModel(const FileAccessGuideModel&) = delete;
  FileAccessGuideModel& operator=(const FileAccessGuideModel&) = delete;

  FullDiskAccess::Phase phase() const;
  void shown();
  void becameActive();
  void tick();

 private:
  MainLoop& loop_;
  Permissions& perms_;
  std::function<bool()> openedSettings_;
  WatchId timer_ = 0;
};

// The one-time offer at start-up: unless `skip` (developer arguments) or already offered,
// takes a reading, waits 0.6 s, and on `denied` marks the offer made and calls `show`.
// `offered` reads the stored flag, `markOffered` sets it.
void offerFileAccessOnce(MainLoop& loop, Permissions& perms, bool skip, std::function<bool()> offered,
                         std::function<void()> markOffered, std::function<void()> show);

}  // namespace orvane
