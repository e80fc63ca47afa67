// Agents that speak the Agent Client Protocol (the kinds of the ACP table): every turn starts
// the agent, opens a new session or loads the window's one, sends the prompt and ends the
// agent when the prompt is answered. These agents keep no transcript the server reads, so
// the turn's text reaches the window only through the output and the Result.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "server/executor/codex.hpp"
#include "server/executor/executor.hpp"

namespace zvt::executor {

struct ACPSettings {
  std::chrono::milliseconds kill_grace{2000};
  // After a cancel, how long the agent may take to answer the prompt as cancelled.
  std::chrono::milliseconds cancel_grace{3000};
  size_t max_line = size_t(64) << 20;
  std::chrono::seconds models_timeout{30};
};

class ACP : public Executor, public TurnStarter, public ModelLister, public BinaryHolder {
 public:
  std::string Kind;  // a key of the ACP table
  std::string Bin;   // empty: the table's executable
  std::string InstanceID;
  std::string Home;  // account folder; empty for the agent found on the search path

  EngineRouteFunc Route;
  std::optional<base::Environ> Env;
  ACPSettings Settings;

  // A turn holds no thread while it runs; Run is Start and a wait.
  RunResult Run(const base::Context& ctx, const Request& req, const OutputFunc& out) override;
  void Start(const base::Context& ctx, const Request& req, OutputFunc out, DoneFunc done) override;
  std::string BinPath() const override;
  // The models a new session offers (the agent is started for a throw-away session).
  std::vector<ModelChoice> Models(const base::Context& ctx) override;

  std::vector<std::string> argv() const;
  base::Environ turnEnv() const;
};

// The account folder's stored key ("orvane-key"), trimmed; empty when there is none.
std::string ReadACPKey(const std::string& home);

// The environment variable that carries an account's key to an agent of that kind.
std::string_view ACPKeyVar(std::string_view kind);

}  // namespace zvt::executor
