// AI providers as engines of the registry: a claude engine pointed at the provider
// through its environment, with the provider's fixed model list.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/executor/executor.hpp"
#include "server/providers/providers.hpp"

namespace zvt::executor {

// Builds a claude engine: (engine name, executable, account folder, token).
using ClaudeBuilder = std::function<std::shared_ptr<Executor>(const std::string& name, const std::string& bin,
                                                              const std::string& dir, const std::string& token)>;

struct ProviderEngine {
  std::shared_ptr<Executor> engine;  // null when the provider cannot run here
  bool ok = false;
  Capabilities caps;
};
using ProviderBuilder = std::function<ProviderEngine(const providers::Instance&)>;

// The engine of one provider; no engine when it does not resolve or the builder makes
// something other than a claude engine.
ProviderEngine newProviderEngine(const ClaudeBuilder& claude, const providers::Instance& p);

// Adds the providers of providers.json to the maps (skipping ids that are not provider
// ids, are taken already or cannot be built) and returns every provider loaded.
std::vector<providers::Instance> registerProviders(const std::string& state_path, const ProviderBuilder& build,
                                                   std::map<std::string, std::shared_ptr<Executor>>& engines,
                                                   std::map<std::string, Capabilities>& caps,
                                                   std::map<std::string, std::string>& labels);

// The loopback cloud API address a secondary instance may be pointed at; "" otherwise.
std::string cloudTestEndpoint(const std::string& instance, const std::string& value);

}  // namespace zvt::executor
