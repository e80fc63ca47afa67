// The claude agent, one process per turn: every turn starts `claude -p` in stream-json
// mode, hands it the prompt on standard input and reads its output to the turn's end.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "server/executor/executor.hpp"

namespace zvt::executor {

struct TurnFiles;

// What a network route makes of a process: its environment and its settings file (the
// route may replace the file with one that also pins its proxy), with a clean-up to run
// when the process has ended.
struct RouteSetup {
  base::Environ env;
  std::string settings;
  std::function<void()> cleanup;
  std::vector<std::string> prefix;  // words put before the command (a strict route's confinement)
};
// Given the account ("claude" for the main one), the environment and the settings file.
using RouteFunc =
    std::function<base::Result<RouteSetup>(const std::string& account, base::Environ env, std::string settings)>;

using RateLimitFunc = std::function<void(const std::string& window_id, const std::vector<RateLimitWindow>&)>;

// Tunables of the per-turn driver.
struct ClaudeSettings {
  std::chrono::milliseconds kill_grace{2000};    // SIGTERM, then SIGKILL after this
  std::chrono::milliseconds exit_wait{10000};    // after the result, for the transcript flush
  std::chrono::milliseconds drain_grace{500};    // reading on after the agent has exited
  size_t max_line = size_t(64) << 20;            // longest output line accepted
  size_t stderr_tail = 8192;                     // bytes of standard error kept for errors
  std::chrono::seconds models_timeout{30};
};

class Claude : public Executor, public ModelLister, public BinaryHolder {
 public:
  std::string Bin;             // empty: "claude" on the search path
  std::string PermissionMode;  // when the request names none
  std::string QuorrelBin;      // the server's own executable, run by the hooks
  std::string HookSock;
  std::string InstanceID;
  std::string ConfigDir;  // account folder; empty for the main account
  std::string OAuthToken;
  RateLimitFunc OnRateLimit;

  // Set for an AI provider engine.
  std::string ProviderID;
  std::vector<std::string> ProviderEnv;  // "NAME=value"
  std::vector<ModelChoice> StaticModels;
  std::string ProviderNoProxy;

  RouteFunc Route;                  // none: the environment as it is
  std::optional<base::Environ> Env;  // none: the server's environment
  // Whether hooks may be given as an argument list; none: decided from the version.
  std::optional<bool> ExecForm;
  ClaudeSettings Settings;

  RunResult Run(const base::Context& ctx, const Request& req, const OutputFunc& out) override;
  std::vector<ModelChoice> Models(const base::Context& ctx) override;
  std::string BinPath() const override;

  // The environment a turn's process gets before its route is applied.
  base::Environ turnEnv(const Request& req) const;
  // The private files a process is started with: its settings with our hooks (before a route
  // replaces them), the MCP config and a long system prompt. Each file is added to written
  // once made, so that the caller removes it even when a later one fails.
  base::Result<TurnFiles> turnFiles(const Request& req, std::vector<std::string>& written);
  bool execForm();

 private:
  std::mutex mu_;
  std::map<std::string, bool> exec_form_;  // by executable; guarded by mu_
};

// The first release known to run hooks given as an argument list.
inline constexpr int kExecFormMinVersion[3] = {2, 1, 328};

// The N.N.N version in `claude -v` output; false when there is none.
bool ParseClaudeVersion(std::string_view text, int out[3]);

}  // namespace zvt::executor
