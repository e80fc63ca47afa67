// The app's one record of what remote desktop and the agents' file access need on this
// desktop. Remote desktop here is X11 capture plus XTEST input: on an X11 session nothing
// needs granting, a Wayland session (or none) cannot be served, and an X server without
// XTEST cannot take input. The platform queries sit behind DesktopProbes; the decision is
// here. Loop thread only; the file-access reading runs in the background.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/core/fulldisk.hpp"
#include "app/core/mainloop.hpp"
#include "app/core/serverenv.hpp"

namespace orvane {

// One remote-desktop permission as this session has it. `granted`/`missing` are for a
// platform that gates it; none does here.
enum class Grant { notNeeded, unavailable, granted, missing };

// Why a permission cannot be served.
enum class Unavailable { none, needsX11, noXTest, noXServer };

struct DesktopPermission {
  Grant state = Grant::unavailable;
  Unavailable reason = Unavailable::none;
  bool operator==(const DesktopPermission&) const = default;
  // Nothing stands in the way: the feature works without the user doing anything.
  bool usable() const { return state == Grant::notNeeded || state == Grant::granted; }
};

// What the decision asks of the desktop.
class DesktopProbes {
 public:
  virtual ~DesktopProbes() = default;
  // The environment the server runs with (the app's own until one was built).
  virtual EnvMap sessionEnvironment() = 0;
  // Whether the X server on `display` has the XTEST extension; nothing when it cannot be reached.
  virtual std::optional<bool> hasXTest(const std::string& display) = 0;
};

// The server's own rule: a Wayland display or session type is Wayland (an X server beside
// it shows only its own clients), else a DISPLAY is X11, else there is no session.
std::string sessionKind(const EnvMap& env);

struct DesktopAccess {
  DesktopPermission screenRecording;
  DesktopPermission accessibility;
};
DesktopAccess decideDesktopAccess(DesktopProbes& probes);

// The row texts, in the interface language.
std::string grantText(const DesktopPermission& p, bool chinese);

class Permissions {
 public:
  // Takes one reading; blocking, run on the background pool.
  using FullDiskReader = std::function<FullDiskAccess::Reading()>;

  Permissions(MainLoop& loop, DesktopProbes& probes, FullDiskReader reader);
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

  // Re-reads both remote-desktop permissions and tells the observers, changed or not.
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
  DesktopProbes& probes_;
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
