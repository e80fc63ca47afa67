// The control socket ctl.sock: one request line per connection from local programs of the
// same user (the desktop app, the lead's MCP bridge, the administration commands).
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "server/protocol/inbound.hpp"
#include "server/protocol/outbound.hpp"
#include "zvt/config.hpp"

namespace zvt::cli {

struct daemonStatus {
  std::string version;
  int64_t pid = 0;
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
  bool updateIdle = false;
  std::string updateBlockedBy;
  std::string webrtcOff;  // why WebRTC is off, once the server has said so
  bool keepAwake = false;
  std::string awake;
  bool appManaged = false;
  bool updateRequested = false;
  // The remote-desktop permissions as the start-up check found them ("granted", "missing",
  // "n/a"); empty, and left out, without a desktop backend that can capture.
  std::string screenRecording;
  std::string accessibility;
};
std::string encodeDaemonStatus(const daemonStatus& s);
std::optional<daemonStatus> decodeDaemonStatus(const std::string& text);

using StatusFiller = std::function<void(daemonStatus&)>;
using OverviewFunc = std::function<std::string()>;  // the overview record as JSON
using CallFunc = std::function<std::vector<protocol::Outbound>(const protocol::Inbound&)>;
struct LeadReply {
  std::string text;
  bool isError = false;
};
using LeadCallFunc = std::function<LeadReply(const std::string& token, const std::string& tool, const std::string& args)>;
using LeadListFunc = std::function<base::Result<std::string>(const std::string& token)>;

void setCtlStatus(StatusFiller f);
void setCtlOverview(OverviewFunc f);
void setCtlCall(CallFunc f);
void setCtlLead(LeadCallFunc call, LeadListFunc list);

std::string ctlSocketPath(const Config& c);
// Removes a stale socket file, listens, and makes the file owner-only.
base::Result<int> listenCtl(const std::string& path);
// Serves connections on `listen_fd` in a task of its own until the listener is closed.
// "shutdown" calls `cancel`.
void serveCtl(int listen_fd, std::function<void()> cancel);
// One accepted connection: reads its request, answers and closes it.
void serveCtlConn(int fd, const std::function<void()>& cancel);

daemonStatus currentDaemonStatus();

// The client side: one request line, the reply line (trimmed) and whether one arrived.
std::pair<std::string, bool> ctlRequest(const std::string& path, const std::string& line);
bool appManagedDaemon(const Config& c);

// Time limits of one connection; tests shorten them.
struct CtlTimeouts {
  std::chrono::milliseconds first{5000};
  std::chrono::milliseconds call{90000};
  std::chrono::milliseconds lead{60000};
};
extern CtlTimeouts g_ctlTimeouts;

}  // namespace zvt::cli
