#include "server/providers/sensitive.hpp"

#include <gtest/gtest.h>

namespace zvt::providers {
namespace {

TEST(ProviderSensitiveVar, Names) {
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"ANTHROPIC_BASE_URL", true},           {"anthropic_api_key", true},
      {"CLAUDE_CODE_OAUTH_TOKEN", true},      {"CLAUDE_CODE_USE_BEDROCK", true},
      {"CLAUDE_CODE_USE_POWERSHELL_TOOL", false}, {"CLAUDE_CODE_USE_NATIVE_FILE_SEARCH", false},
      {"CLAUDE_CODE_SKIP_BEDROCK_AUTH", true}, {"CLAUDE_CODE_SKIP_PROMPT", false},
      {"CLAUDE_CONFIG_DIR", true},            {"CLAUDE_CODE_SESSION_ACCESS_TOKEN", true},
      {"HOME", false},                        {"CLAUDE_CODE_ENTRYPOINT", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ProviderSensitiveVar(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace zvt::providers
