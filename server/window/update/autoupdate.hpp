// The automatic updater: when a newer release is known and nothing has been in use for a
// while, it starts the program's own update command, at most once a day per target.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"

namespace zvt::window {

using SysTime = std::chrono::system_clock::time_point;

struct AutoUpdate {
  std::string Channel{};  // "npm", "installer", or empty when automatic update is off
  std::string Why{};      // why it is off
  std::string StateDir{};
  std::function<std::string(SysTime)> Blocked{};
  std::function<std::pair<std::string, bool>()> Recheck{};  // (version to install, service answered)
  std::function<base::Status()> Spawn{};
  std::function<void(const std::string&)> Announce{};
};

// The version to install on this channel, empty for none.
std::string autoTarget(const std::string& channel);

struct autoAttempt {
  std::string target, from;
  int64_t at = 0;
};

class autoUpdater {
 public:
  explicit autoUpdater(AutoUpdate cfg) : cfg_(std::move(cfg)) {}
  // One decision; the outcome word ("off", "uptodate", "started", "backoff", "busy",
  // "unconfirmed", "waiting", "changed", "spawn-failed", "fired").
  std::string step(SysTime now, const std::string& from, const std::string& target);
  std::optional<autoAttempt> loadAttempt() const;
  void saveAttempt(const std::string& target, const std::string& from, int64_t at) const;

 private:
  AutoUpdate cfg_;
  SysTime idleSince{};
  std::string fired;
  SysTime firedAt{};
  std::string noted;
  SysTime holdUntil{};
};

// Logs the updater's state and, with a channel, starts its 30-second task.
void StartAutoUpdate(const base::Context& ctx, AutoUpdate cfg);

}  // namespace zvt::window
