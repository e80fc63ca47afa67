// The legacy gemini engine: every turn runs the gemini agent headless with its stream-json
// output, the prompt on standard input. Experimental; the start-up enables it only on request.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/process.hpp"
#include "server/executor/codex.hpp"
#include "server/executor/executor.hpp"

namespace zvt::executor {

struct GeminiSettings {
  std::chrono::milliseconds kill_grace{2000};
  std::chrono::milliseconds exit_wait{5000};  // after the result line
  size_t max_line = size_t(64) << 20;
};

class Gemini : public Executor, public TurnStarter, public BinaryHolder {
 public:
  std::string Bin;  // empty: "gemini" on the search path
  std::string QuorrelBin;
  std::string HookSock;
  std::string Home;
  std::string InstanceID;

  EngineRouteFunc Route;
  std::optional<base::Environ> Env;
  GeminiSettings Settings;

  // A turn holds no thread while it runs; Run is Start and a wait.
  RunResult Run(const base::Context& ctx, const Request& req, const OutputFunc& out) override;
  void Start(const base::Context& ctx, const Request& req, OutputFunc out, DoneFunc done) override;
  std::string BinPath() const override;

  std::vector<std::string> argv(const Request& req) const;
};

// The executable of the legacy gemini engine: the configured one, else "gemini" when the
// opt-in variable is set and the agent is on the search path; empty: not enabled.
std::string LegacyGeminiBin(const std::string& setting, std::string_view opt_in, bool on_path);

}  // namespace zvt::executor
