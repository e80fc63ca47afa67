// The server's status record as the app reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

struct DaemonStatus {
  std::string version;
  int32_t pid = 0;
  int64_t startedAt = 0;
  bool ready = false;
  std::string mode;
  std::string addr;
  std::string lanAddr;
  std::string relay;
  int64_t clients = 0;
  int64_t windows = 0;
  int64_t running = 0;
  int64_t bgWindows = 0;
  bool appManaged = false;
  bool updateRequested = false;
  std::optional<bool> keepAwake;
  std::string awake;
  std::optional<bool> updateIdle;
  std::string updateBlockedBy;
  // The remote-desktop permissions the server's desktop backend found: "granted",
  // "missing" or "n/a"; empty from a server that does not report them.
  std::string screenRecording;
  std::string accessibility;

  bool operator==(const DaemonStatus&) const = default;

  // Strict: "version" and "pid" must be there, and a known key of the wrong type fails
  // the whole record; unknown keys are ignored, null reads as absent.
  static std::optional<DaemonStatus> decode(std::string_view json);
};

// "status" over the socket (3 s); nothing without a reply or a valid record.
std::optional<DaemonStatus> fetchStatus(const std::string& socketPath);

// A fresh random UUID in upper-case 8-4-4-4-12 form.
std::string newRequestId();
// call {"type":"setKeepAwake","reqId":"<uuid>","enabled":true|false}
std::string keepAwakeCall(bool on);

}  // namespace orvane
