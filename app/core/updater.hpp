// The app's own self-update for a portable folder: a signed JSON feed named in the folder's
// update.json, checked 8 s after start and then daily; a newer archive is downloaded to
// $XDG_CACHE_HOME/orvane/updates/, and only once its SHA-256 and its Ed25519 signature by the
// configured key hold does `readyVersion` appear. `installNow` unpacks it beside the folder,
// checks that the new programs answer their version, swaps the folders by rename and hands
// over to the quit sequence, which starts the new copy once this process is gone.
// Loop thread only; the network and disk work runs on the background pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/mainloop.hpp"
#include "app/core/observers.hpp"
#include "base/error.hpp"

namespace orvane {

// update.json of a portable folder (a folder holding the ".orvane-portable" marker).
struct UpdateBundleInfo {
  std::string feed;       // the feed's address
  std::string publicKey;  // base64 of the raw 32-byte Ed25519 key, or a PEM public key
  std::string folder;     // the portable folder; empty when the program is not in one

  // The program's folder: update.json is read only beside the marker, never for the
  // package's /usr/bin (the package manager owns it). Absent or unreadable gives nothing.
  static UpdateBundleInfo read(const std::string& programDir);
};

// One feed document.
struct FeedEntry {
  std::string version;
  std::string archive;    // the archive's address, absolute or relative to the feed's
  std::string sha256;     // hex
  std::string signature;  // base64 of the Ed25519 signature over the archive bytes
};

namespace update {

inline constexpr size_t kMaxFeedBytes = 64 * 1024;
inline constexpr size_t kMaxArchiveBytes = size_t{512} << 20;

zvt::base::Result<FeedEntry> parseFeed(std::string_view json);
// Dotted numeric versions: true when `candidate` is above `current` ("1.10" > "1.9").
bool isNewer(const std::string& candidate, const std::string& current);
// https, or http to a loopback address only.
bool allowedURL(const std::string& url);
// `ref` against the feed's address.
std::string resolveURL(const std::string& base, const std::string& ref);
// The archive's SHA-256 matches and the signature verifies with the key.
zvt::base::Status verifyArchive(std::string_view data, const std::string& sha256Hex, const std::string& signatureB64,
                                const std::string& publicKey);
// A key the updater can use (not empty, not an unexpanded "$(" placeholder, decodes to a key).
bool usableKey(const std::string& publicKey);

}  // namespace update

class Updater {
 public:
  // Fetches an address with a size cap; runs on the background pool.
  using Fetch = std::function<zvt::base::Result<std::string>(const std::string& url, size_t maxBytes)>;
  // Writes what an address gives into the open file `fd` as it arrives, with a size cap and a
  // time limit for the whole transfer, and returns the SHA-256 (hex) of what it wrote; runs on
  // the background pool.
  using Download = std::function<zvt::base::Result<std::string>(const std::string& url, size_t maxBytes, int fd,
                                                                double seconds)>;
  // Runs a program with arguments and returns its output (the version checks of a new
  // folder); runs on the background pool.
  using Probe = std::function<std::optional<std::string>(const std::string& program)>;

  struct Options {
    UpdateBundleInfo info;
    std::string appVersion;
    std::string cacheDir;  // $XDG_CACHE_HOME/orvane/updates
    Fetch fetch;           // default: libcurl
    Download download;     // the archive; default: libcurl
    size_t maxArchiveBytes = update::kMaxArchiveBytes;
    double downloadSeconds = 3600;  // the archive's whole transfer
    Probe probe;           // default: "<program> --version" with a timeout
    std::chrono::seconds firstCheck{8};
    std::chrono::hours every{24};
  };

  // What a user-initiated check found.
  struct CheckOutcome {
    enum Kind { upToDate, ready, failed } kind = upToDate;
    std::string version;  // ready
    std::string error;    // failed
  };

  // Not configured: never enabled (no loop needed).
  Updater();
  Updater(MainLoop& loop, Options options);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Published state; every change reaches the observers.
  bool enabled = false;
  std::optional<std::string> readyVersion;
  // Called once the new folder is in place, right before the relaunch: only then may the
  // quit stop go without asking.
  std::function<void()> onInstalled;
  std::optional<std::string> feedOverride;
  // Installs the downloaded update now; empty while none waits.
  std::function<void()> installNow;
  // Install as soon as a downloaded update is verified.
  bool installWhenReady = false;
  // Set by the app: quit through the quit sequence without asking, then start `program`
  // once this process is gone.
  std::function<void(const std::string& program)> relaunchInto;
  // The last failure of a check, a download or an install (logs, the check dialog).
  std::optional<std::string> lastError;
  // The downloaded version whose install failed. It is not tried again until the next
  // check, which fetches it afresh.
  std::optional<std::string> failedVersion;
  bool installFailed() const { return failedVersion && failedVersion == readyVersion; }

  // The folder has a feed and a usable key.
  static bool configured(const UpdateBundleInfo& info);
  bool configured() const { return configured(options_.info); }

  // Starts once: the first background check after 8 s, then daily.
  void start(std::optional<std::string> feedOverride);
  // Started (the app's "controller" of updates).
  bool hasController() const { return started_; }
  // A check without a window: downloads and verifies a newer version.
  void checkInBackground();
  // The user's check; `done` on the loop thread.
  void checkNow(std::function<void(CheckOutcome)> done);
  // The verified archive waiting to be installed (tests, logs).
  const std::string& readyArchive() const { return readyArchive_; }

  // Removes "<folder>.old" left by the update that started this copy.
  static void removeOldFolder(const std::string& folder);

  int observe(std::function<void()> fn);
  void unobserve(int id);

 private:
  struct Found;
  void check(std::function<void(CheckOutcome)> done);
  void becomeReady(const std::string& version, const std::string& archivePath);
  void install();
  void notify();
  std::string feedURL() const;

  MainLoop* loop_ = nullptr;
  Options options_;
  bool started_ = false;
  bool checking_ = false;
  bool installing_ = false;
  std::vector<std::function<void(CheckOutcome)>> pendingChecks_;
  WatchId firstTimer_ = 0;
  WatchId dailyTimer_ = 0;
  std::string readyArchive_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  Observers<> observers_;
};

}  // namespace orvane
