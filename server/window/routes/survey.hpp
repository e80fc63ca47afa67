// The local port survey for strict mode: which loopback ports carry traffic out of this
// computer (proxy programs, tunnels, SSH dynamic forwards, the user's configured proxies)
// and which Unix sockets are in use. Both surveys are cached and fail closed.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/error.hpp"
#include "server/window/routes/resolve.hpp"

namespace zvt::window::routes {

inline constexpr base::ErrorId ErrCannotSurvey{"cannot list the listening ports and local sockets of this computer"};

struct listener {
  int port = 0;
  pid_t pid = 0;     // 0 when the listing names no owner
  std::string name;  // the process name, may be empty
  bool ownerHidden = false;  // the socket's owner could not be read (another user's)
};

// The configured proxy ports plus the well-known ones; cached 30 s; never fails.
std::set<int> localProxyPorts();
// The carrying ports and the socket paths; cached 3 s (successes only).
base::Result<portSurvey> lookAround();

// Where the survey reads the process table ("/proc"), and whose home it searches (the
// server's HOME); tests point them elsewhere.
std::string& surveyProcRoot();
std::function<std::string()>& surveyHome();
// Forgets both cached surveys.
void resetSurveyCaches();

// ---- pure readers ----
std::vector<int> proxyPortsIn(std::string_view text, bool everyLine);
bool runsAProxy(std::string_view arg);
bool carriesOut(std::string name, std::string_view cmdline);
std::set<int> carriersOut(const std::vector<listener>& ls,
                          const std::function<std::map<pid_t, std::string>(const std::vector<pid_t>&)>& lookup);
// The text listings of other systems' tools.
std::vector<listener> parseListeners(std::string_view netstat);
std::vector<std::string> parseUnixSockets(std::string_view netstat);
std::vector<int> parseScutilProxy(std::string_view scutil);

// ---- the Linux process table ----
// Listening TCP sockets of <root>/net/tcp and tcp6 with their owners; an error when
// neither listing can be read or recognised.
base::Result<std::vector<listener>> procListeners(const std::string& root);
// Socket paths of <root>/net/unix, first seen first.
base::Result<std::vector<std::string>> procUnixSockets(const std::string& root);
// Command lines of the pids, arguments joined by blanks.
std::map<pid_t, std::string> procCommandLines(const std::string& root, const std::vector<pid_t>& pids);

}  // namespace zvt::window::routes
