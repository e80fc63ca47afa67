// Variables a server must not pass on to its engines when it was started from inside an
// agent session or from a shell that an account's proxy route had set up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zvt::cli {

// Removes the inherited session, restricted-mode, route and relay-proxy variables from the
// process environment and returns the removed names, sorted. `provider_names` are the
// variable names that AI provider presets set.
std::vector<std::string> scrubInheritedSessionEnv(const std::vector<std::string>& provider_names);

// Removes TMPDIR when it is set but blank.
bool dropEmptyTMPDIR();

// The secrets a server is handed in its environment (the relay's pin secret and room token,
// the legacy token): taken into the configuration already, they are removed here so that no
// engine, dev process or helper it starts inherits them. The names removed.
std::vector<std::string> dropSecretEnv();
// Clears, in the environment block the process was started with (what /proc/<pid>/environ
// shows), the entries of these variables. Call it once no entry of the environment list
// points there any more (after unsetenv).
void eraseFromStartEnv(const std::vector<std::string>& names);

// "http://zvt:<32 hex>@127.0.0.1:<port>": a per-account loopback relay of this program.
bool isRelayProxyAddr(std::string_view v);

// Sets again each proxy variable recorded in the JSON object file at `path` that is unset
// now, has a non-empty value and is not one of our relay addresses. Returns the names set.
std::vector<std::string> RestoreAmbient(const std::string& path);

}  // namespace zvt::cli
