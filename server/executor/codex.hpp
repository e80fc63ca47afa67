// The codex agent through its app-server: every turn starts `codex app-server`, opens or
// resumes the window's thread, runs one turn over JSON-RPC and ends the process.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.hpp"
#include "server/executor/executor.hpp"

namespace zvt::executor {

// A process's route: the environment it runs with, whether that sends it through the
// account's proxy, the words put before its command (its confinement) and a clean-up for
// when it has ended.
struct EngineRoute {
  base::Environ env;
  bool proxy = false;
  std::function<void()> cleanup;
  std::vector<std::string> prefix;
};
// Given the account id, the environment before the route and the process's folder.
using EngineRouteFunc =
    std::function<base::Result<EngineRoute>(const std::string& account, base::Environ env, const std::string& dir)>;

// The account's network route for a codex, ACP or gemini process.
EngineRouteFunc NetRouteForEngines();

// On a proxy route, a codex that cannot list the MCP servers it starts is not run: those
// servers would reach the network around the proxy.
// On a proxy route, a proxy of the Codex home's own .env would win over the account's.
inline constexpr base::ErrorId ErrCodexDotEnvProxy{
    "the .env file in the Codex home sets its own proxy, which would override this account's proxy - nothing was "
    "sent"};
inline constexpr base::ErrorId ErrCodexMCPUnknown{
    "this Codex can't tell which MCP servers it starts, and they would bypass this account's proxy - nothing was "
    "sent; update Codex"};

struct CodexSettings {
  std::chrono::milliseconds kill_grace{2000};
  size_t max_line = size_t(64) << 20;
  std::chrono::seconds models_timeout{30};
};

class Codex : public Executor, public TurnStarter, public ModelLister, public BinaryHolder {
 public:
  std::string Bin;  // empty: "codex" on the search path
  std::string QuorrelBin;
  std::string HookSock;
  std::string Sandbox;  // thread sandbox, e.g. "workspace-write"; empty: the engine's own
  std::string Home;     // account folder (CODEX_HOME); empty for the default one
  std::string InstanceID;

  EngineRouteFunc Route;             // none: the environment as it is
  std::optional<base::Environ> Env;  // none: the server's environment
  CodexSettings Settings;

  // A turn holds no thread while it runs; Run is Start and a wait.
  RunResult Run(const base::Context& ctx, const Request& req, const OutputFunc& out) override;
  void Start(const base::Context& ctx, const Request& req, OutputFunc out, DoneFunc done) override;
  std::vector<ModelChoice> Models(const base::Context& ctx) override;
  std::string BinPath() const override;

  base::Environ turnEnv() const;
};

// The thread's `mcp_servers` table (JSON object text) from an MCP configuration given as
// JSON text or a file path: "" when it names no servers. `extra_env` is added to (and wins
// over) the environment of every server codex starts itself.
base::Result<std::string> CodexMCPServers(std::string_view mcp_config,
                                          const std::vector<std::pair<std::string, std::string>>& extra_env = {});

}  // namespace zvt::executor
