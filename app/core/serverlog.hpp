// The server log zvt.log: rotation, the start banner and its last meaningful line; and the
// app's own version texts.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/safe_path.hpp"

namespace orvane {

// A log above this size is moved to "<log>.1" when it is opened.
inline constexpr uint64_t kLogRotateSize = 20971520;

// Rotates the log if needed and opens it for appending (0600 when new, close-on-exec).
zvt::base::Result<zvt::base::Fd> openLog(const std::string& path);
// The last line that is neither empty nor a banner, cut to 240 characters; nothing when none.
std::optional<std::string> lastLogLine(const std::string& path);
// "\n──── Orvane <version> · starting the service · 2026-12-28 08:49:00 +0000 ────\n"
std::string startBanner(bool chinese, std::chrono::system_clock::time_point now);
// The time as the banner writes it, in UTC.
std::string bannerTime(std::chrono::system_clock::time_point t);

// The app's version (the same text `zvt version` prints of this build) and its revision;
// "?" when the build carries none.
std::string appVersion();
std::string appBuild();

}  // namespace orvane
