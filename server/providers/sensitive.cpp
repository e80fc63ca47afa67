#include "server/providers/sensitive.hpp"

#include "base/strings.hpp"

namespace zvt::providers {

bool ProviderSensitiveVar(std::string_view name) {
  const std::string n = base::ascii_upper(name);
  auto starts = [&](std::string_view p) { return n.compare(0, p.size(), p) == 0; };
  for (std::string_view p : {"ANTHROPIC_", "CLAUDE_CODE_OAUTH_", "CLAUDE_CODE_API_", "CLAUDE_CODE_GATEWAY_",
                             "CLAUDE_CODE_HOST_"}) {
    if (starts(p)) return true;
  }
  if (starts("CLAUDE_CODE_USE_")) {
    return n != "CLAUDE_CODE_USE_POWERSHELL_TOOL" && n != "CLAUDE_CODE_USE_NATIVE_FILE_SEARCH";
  }
  if (starts("CLAUDE_CODE_SKIP_") && n.size() >= 5 && n.compare(n.size() - 5, 5, "_AUTH") == 0) return true;
  for (std::string_view x : {"CLAUDE_CODE_SESSION_ACCESS_TOKEN", "CLAUDE_CODE_CUSTOM_OAUTH_URL",
                             "CLAUDE_CODE_SDK_HAS_HOST_AUTH_REFRESH", "_CLAUDE_CODE_ASSUME_FIRST_PARTY_BASE_URL",
                             "CLAUDE_CODE_PROVIDER_MANAGED_BY_HOST", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC",
                             "CLAUDE_CONFIG_DIR"}) {
    if (n == x) return true;
  }
  return false;
}

}  // namespace zvt::providers
