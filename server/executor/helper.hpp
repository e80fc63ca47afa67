// The engine programs the account screens start (status, log-out, version, install
// checks): each runs through its account's network route, with the engine's home variable
// pointing at the account's folder, so it sees the same environment as the account's turns.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/process.hpp"
#include "server/executor/netroute.hpp"

namespace zvt::executor {

// The Codex home's .env sets a proxy while the account's route is a proxy.
inline constexpr base::ErrorId ErrCodexEnvProxy{
    "the .env file in the Codex home sets its own proxy, which would override this account's proxy - nothing was sent"};

// The variable an engine program reads its account folder from; "" for other programs.
std::string_view HomeVar(std::string_view exe);

// A prepared, not yet started program.
struct Helper {
  base::ProcessSpec plan;
  std::string display;          // the executable and arguments joined by spaces
  std::function<void()> done;   // called once the program has ended; never empty

  // Run the program to its end (killed when ctx ends), then call done.
  base::Result<base::ProcessOutput> run(const base::Context& ctx, std::string_view input = {});
  // Standard output; a non-zero exit is an error carrying standard error.
  base::Result<std::string> Output(const base::Context& ctx);
  // Standard output and standard error together; a non-zero exit is an error carrying both.
  base::Result<std::string> CombinedOutput(const base::Context& ctx);
};

// Runs a program without input to its end, killing its process group after `limit`.
base::Result<base::ProcessOutput> runProgram(std::vector<std::string> argv, std::chrono::milliseconds limit,
                                             std::optional<base::Environ> env = std::nullopt);

// The program `name` with `args` on a route the caller already has: `env` is the whole
// environment (the home variable is added for `dir`), claude gets the route's pinned
// settings (removed by done), and a strict route runs it confined. The Codex .env and the
// managed-settings checks refuse before anything runs.
base::Result<Helper> routeCmd(base::Environ env, const std::string& dir, const std::string& name,
                              const NetRoute& route, std::vector<std::string> args);

// The program `exe` with `args` for `account` ("" stands for claude): the route's
// environment and confinement, `extra` on top (for example a token), and the home
// variable set to `dir` when it is not empty. Fails when the route is refused, when
// Claude Code's managed settings set a proxy (claude only, ErrManagedProxy), or when the
// Codex home's .env does while the route is a proxy (codex only, ErrCodexEnvProxy).
base::Result<Helper> helperCmd(const std::string& account, const std::string& dir, const std::string& exe,
                               std::vector<std::string> args, const base::Environ& extra = {});

}  // namespace zvt::executor
