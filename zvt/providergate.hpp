// What the window registry asks of the configured AI providers: whether an engine name is
// a provider that exists (for its consent), and the provider rows of the overview.
#pragma once

#include <string>
#include <vector>

#include "server/providers/providers.hpp"
#include "server/window/lifecycle/engineswitch.hpp"

namespace zvt::cli {

window::ProviderCheck providerCheckIn(const std::vector<providers::Instance>& list, const std::string& engine);
// Answers the window registry's provider questions from providers.json beside the state file.
void installProviderLookup(const std::string& statePath);
// The configured providers with the number of windows on each.
std::vector<protocol::ProviderInfo> providerInfos(const window::Manager& m, const std::string& statePath);

}  // namespace zvt::cli
