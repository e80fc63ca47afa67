// Which environment variables carry an AI provider's address or credentials.
#pragma once

#include <string_view>

namespace zvt::providers {

// True for variables that point the claude agent at a provider or authenticate it.
bool ProviderSensitiveVar(std::string_view name);

}  // namespace zvt::providers
