// The engine registry as the window Manager holds it. The Manager only tests it for the
// optional interfaces below, so any engine type fits. This seam stands in until the
// executor package offers its own Executor and Multi; then these become aliases.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server/protocol/records.hpp"

namespace zvt::window {

class Executor {
 public:
  virtual ~Executor() = default;
};

// Optional: the engine's capability record by engine instance name.
class CapabilitiesSource {
 public:
  virtual ~CapabilitiesSource() = default;
  virtual std::optional<protocol::Capabilities> Capabilities(const std::string& engine) = 0;
};

// Optional: the registry of several engines (the server's Multi).
class EngineRegistry {
 public:
  virtual ~EngineRegistry() = default;
  // Engine names with an executable to watch.
  virtual std::vector<std::string> EngineNames() = 0;
  // "path|size|mtime-ns" of the engine's executable; "" when it has none.
  virtual std::string BinFingerprintFor(const std::string& engine) = 0;
};

}  // namespace zvt::window
