// Strict mode: an engine's process may be confined so that it reaches nothing but its
// account's proxy and a few loopback ports. On macOS that is a sandbox-exec profile; on
// Linux the same profile is carried out with bubblewrap in a network namespace of its own
// whose loopback ports are forwarded to the host's through one Unix socket.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"

namespace zvt::executor {

// True only when ORVANE_STRICT is set and the sandbox refuses a UDP socket to
// 192.0.2.1:9 ("operation not permitted", or on Linux a network that is loopback only).
bool Confined();

// Whether this computer can confine processes (checked once by a trial run on Linux).
bool StrictAvailable();
// Why not, in English; empty when it can.
std::string StrictUnavailableReason();

// The sandbox profile of a strict engine: outbound network denied except to Unix sockets
// and loopback TCP on `ports`, with `state_dir` and the route environment files shielded
// (`sockets`, Unix sockets already open there, stay reachable).
std::string StrictProfile(const std::vector<int>& ports, const std::string& state_dir,
                          const std::vector<std::string>& sockets);

// What a profile allows, read back from StrictProfile's text.
struct StrictRules {
  std::vector<int> ports;
  std::string state_dir;
  std::vector<std::string> sockets;
};
std::optional<StrictRules> ParseStrictProfile(std::string_view profile);

// The words to put before a command so that it runs confined by `profile`, with what must
// live as long as the process (the port forwarder); `release` is never empty. `env` and
// `dir` are the process's environment and working folder: folders it is handed inside
// the shielded state folder stay visible to it.
struct Confinement {
  std::vector<std::string> prefix;
  std::function<void()> release;
};
base::Result<Confinement> Confine(const std::string& profile, const base::Environ& env, const std::string& dir);

// The executable that serves the inside of a Linux confinement (run with kConfineMode);
// by default the running program itself.
void SetConfineHelper(std::string path);
inline constexpr std::string_view kConfineMode = "__confine";
// The inside of a confinement: `rest` is the forwarder socket, the port list, "--" and the
// command. Returns the command's exit code.
int ConfineMain(const std::vector<std::string>& rest);

}  // namespace zvt::executor
