// The newest release of this server: the version record, the version order and the two
// sources that name the newest release (the version service and the npm registry).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"

namespace zvt::window {

// The npm package this server is published as.
inline constexpr std::string_view kNpmPackage = "quorrel-cli";

struct Semver {
  bool ok = false;
  int64_t major = 0, minor = 0, patch = 0;
  std::string pre;
};
Semver parseSemver(std::string_view s);
bool preLess(std::string_view a, std::string_view b);
// (text before the trailing digits, their value, whether there were any).
struct PreSplit {
  std::string prefix;
  int64_t num = 0;
  bool has = false;
};
PreSplit splitPre(std::string_view s);
// a orders strictly before b; an unparseable version never orders.
bool semverLess(std::string_view a, std::string_view b);

// A duration text such as 90s, 15m or 1h30m (units ns, us, ms, s, m, h).
std::optional<std::chrono::nanoseconds> parseGoDuration(std::string_view s);
// ZVT_VERSION_CHECK_EVERY when it parses and is at least 10 seconds, else one hour.
std::chrono::nanoseconds updateCheckInterval();

// The running version, recorded once at start-up before any task runs; empty in a
// development build, which turns update checks and automatic updates off.
void setCurrentVersion(std::string v);
const std::string& currentVersion();

void SetUpdateChannel(std::string_view channel);

// The version service's request address: ZVT_VERSION_API or the built-in one, with the
// platform and the running version in its query.
std::string versionAPIRequestURL(std::string_view current);
// The registry npm uses: npm_config_registry, else what `npm config get registry` prints.
std::string npmRegistry();

struct ServiceAnswer {
  std::string version;
  bool ok = false;
};
ServiceAnswer fetchFromVersionAPI(const base::Context& ctx);
// The registry's latest release of the package; empty on any failure.
std::string fetchLatestVersion(const base::Context& ctx);
// Asks the sources and updates the record; whether the version service answered.
bool refreshVersions(const base::Context& ctx);
// Checks at once, then every updateCheckInterval, until ctx ends; nothing without a version.
void StartUpdateWatch(const base::Context& ctx);

struct UpdateInfo {
  std::string current;
  std::string latest;  // the newest version shown to users; empty until a source answered
  bool available = false;
};
UpdateInfo ServerUpdateInfo();

// What the automatic updater reads of the record, under its lock.
struct VersionRecord {
  bool npmChannel = false;
  bool serviceAnswered = false;
  std::string serviceVersion, npmVersion, shownLatest;
};
VersionRecord versionRecord();
// Tests only: back to the empty record, or a record the service answered.
void resetVersionRecord();
void setVersionRecordForTest(std::string serviceVersion, std::string npmVersion);

// One GET with a deadline: https with the certificate checked, plain http only to loopback.
// The body is capped at `max_bytes`; more counts as a failure.
struct HttpAnswer {
  long status = 0;
  std::string body;
};
base::Result<HttpAnswer> httpGet(const base::Context& ctx, const std::string& url,
                                 std::chrono::milliseconds deadline, size_t max_bytes = 1 << 20);
// http to 127.0.0.0/8, ::1 or localhost, or https anywhere.
bool urlAllowed(std::string_view url);

}  // namespace zvt::window
