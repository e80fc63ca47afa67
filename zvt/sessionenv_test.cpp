#include "zvt/sessionenv.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "base/file.hpp"
#include "testing/run/zvt_run.hpp"

namespace zvt::cli {
namespace {

using Env = std::map<std::string, std::string>;

// Each test is its own process, so the environment can be set freely.
void set_env(const Env& e) {
  clearenv();
  for (const auto& [k, v] : e) setenv(k.c_str(), v.c_str(), 1);
}
bool has(const char* name) { return getenv(name) != nullptr; }
std::string get(const char* name) { return getenv(name) ? getenv(name) : "<unset>"; }

const std::string kRelay = "http://zvt:0123456789abcdef0123456789abcdef@127.0.0.1:7777";

TEST(SessionEnv, RelayAddressForm) {
  EXPECT_TRUE(isRelayProxyAddr(kRelay));
  EXPECT_FALSE(isRelayProxyAddr(kRelay + "/"));
  EXPECT_FALSE(isRelayProxyAddr("http://zvt:0123456789ABCDEF0123456789abcdef@127.0.0.1:7777"));
  EXPECT_FALSE(isRelayProxyAddr("http://zvt:0123456789abcdef0123456789abcdef@127.0.0.1:"));
  EXPECT_FALSE(isRelayProxyAddr("http://127.0.0.1:7777"));
}

TEST(SessionEnv, OutsideASession) {
  set_env({{"CLAUDE_CONFIG_DIR", "/x"}, {"TRACEPARENT", "t"}, {"GIT_EDITOR", "true"}, {"CLAUDE_CODE_SAFE_MODE", "1"},
           {"ORVANE_STRICT", "1"}, {"NODE_USE_ENV_PROXY", "1"}, {"NO_PROXY", "localhost,127.0.0.1,::1"},
           {"CLAUDE_ENV_FILE", "/h/.kiln-gate/net-env/acct.env"}});
  auto removed = scrubInheritedSessionEnv({});
  EXPECT_EQ(removed, (std::vector<std::string>{"CLAUDE_CODE_SAFE_MODE", "CLAUDE_ENV_FILE", "ORVANE_STRICT"}));
  EXPECT_TRUE(has("CLAUDE_CONFIG_DIR"));
  EXPECT_TRUE(has("TRACEPARENT"));
  EXPECT_EQ(get("GIT_EDITOR"), "true");
  EXPECT_TRUE(has("NODE_USE_ENV_PROXY"));
  EXPECT_TRUE(has("NO_PROXY"));
}

TEST(SessionEnv, InsideASession) {
  set_env({{"CLAUDECODE", "1"}, {"CLAUDE_CONFIG_DIR", "/x"}, {"CLAUDE_PLUGIN_OPTION_A", "a"},
           {"CLAUDE_PLUGIN_OPTION_B", "b"}, {"GIT_EDITOR", "true"}, {"PATH", "/usr/bin:/bin"}});
  auto removed = scrubInheritedSessionEnv({});
  EXPECT_EQ(removed, (std::vector<std::string>{"CLAUDECODE", "CLAUDE_CONFIG_DIR", "CLAUDE_PLUGIN_OPTION_A",
                                               "CLAUDE_PLUGIN_OPTION_B", "GIT_EDITOR"}));
  EXPECT_TRUE(has("PATH"));

  setenv("CLAUDE_PID", "", 1);  // present though empty
  setenv("GIT_EDITOR", "vim", 1);
  scrubInheritedSessionEnv({});
  EXPECT_EQ(get("GIT_EDITOR"), "vim");
}

TEST(SessionEnv, RelayProxies) {
  set_env({{"https_proxy", kRelay}, {"HTTP_PROXY", "http://corp:3128"}, {"NODE_USE_ENV_PROXY", "whatever"},
           {"NO_PROXY", "localhost,127.0.0.1,::1"}});
  auto removed = scrubInheritedSessionEnv({});
  EXPECT_EQ(removed, (std::vector<std::string>{"NODE_USE_ENV_PROXY", "NO_PROXY", "https_proxy"}));
  EXPECT_EQ(get("HTTP_PROXY"), "http://corp:3128");
}

TEST(SessionEnv, OwnRelayVariable) {
  set_env({{"ORVANE_RELAY", "http://10.0.0.1:8080"}, {"ALL_PROXY", "http://10.0.0.1:8080"}, {"HTTPS_PROXY", "x"}});
  auto removed = scrubInheritedSessionEnv({});
  EXPECT_EQ(removed, (std::vector<std::string>{"ALL_PROXY", "ORVANE_RELAY"}));
  EXPECT_EQ(get("HTTPS_PROXY"), "x");
}

TEST(SessionEnv, GitConfigEntries) {
  set_env({{"GIT_CONFIG_COUNT", "3"}, {"GIT_CONFIG_KEY_0", "a.b"}, {"GIT_CONFIG_VALUE_0", "1"},
           {"GIT_CONFIG_KEY_1", "http.proxy"}, {"GIT_CONFIG_VALUE_1", kRelay}, {"GIT_CONFIG_KEY_2", "c.d"},
           {"GIT_CONFIG_VALUE_2", "2"}});
  auto removed = scrubInheritedSessionEnv({});
  EXPECT_EQ(removed, (std::vector<std::string>{"GIT_CONFIG_KEY_1", "GIT_CONFIG_VALUE_1"}));
  EXPECT_EQ(get("GIT_CONFIG_COUNT"), "2");
  EXPECT_EQ(get("GIT_CONFIG_KEY_1"), "c.d");
  EXPECT_EQ(get("GIT_CONFIG_VALUE_1"), "2");
  EXPECT_FALSE(has("GIT_CONFIG_KEY_2"));
  EXPECT_FALSE(has("GIT_CONFIG_VALUE_2"));
}

TEST(SessionEnv, GitConfigCountOutOfRangeIsLeftAlone) {
  set_env({{"GIT_CONFIG_COUNT", "1001"}, {"GIT_CONFIG_KEY_0", "http.proxy"}, {"GIT_CONFIG_VALUE_0", kRelay}});
  auto removed = scrubInheritedSessionEnv({});
  EXPECT_EQ(get("GIT_CONFIG_COUNT"), "1001");
  EXPECT_EQ(get("GIT_CONFIG_VALUE_0"), kRelay);
}

TEST(SessionEnv, HostManagedProviderVariables) {
  set_env({{"CLAUDE_CODE_PROVIDER_MANAGED_BY_HOST", ""}, {"ANTHROPIC_BASE_URL", "u"}, {"ANTHROPIC_API_KEY", "k"},
           {"MY_PROVIDER_KEY", "p"}, {"CLAUDE_CODE_USE_POWERSHELL_TOOL", "1"}});
  auto removed = scrubInheritedSessionEnv({"my_provider_key"});
  EXPECT_EQ(removed, (std::vector<std::string>{"ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL",
                                               "CLAUDE_CODE_PROVIDER_MANAGED_BY_HOST", "MY_PROVIDER_KEY"}));
  EXPECT_TRUE(has("CLAUDE_CODE_USE_POWERSHELL_TOOL"));
}

TEST(SessionEnv, AmbientProxiesComeBack) {
  testing::TempHome home;
  clearenv();
  setenv("PATH", "/usr/bin:/bin", 1);
  const std::string file = home.path() + "/ambient.json";
  ASSERT_TRUE(base::write_file_atomic(
      file, R"({"https_proxy":")" + kRelay + R"(","HTTP_PROXY":"http://corp:3128","PATH":"/evil","no_proxy":""})"));
  setenv("ORVANE_AMBIENT", file.c_str(), 1);
  auto removed = scrubInheritedSessionEnv({});
  EXPECT_EQ(removed, std::vector<std::string>{"ORVANE_AMBIENT"});
  EXPECT_EQ(get("HTTP_PROXY"), "http://corp:3128");
  EXPECT_FALSE(has("https_proxy"));
  EXPECT_NE(get("PATH"), "/evil");
  EXPECT_FALSE(has("no_proxy"));
  EXPECT_TRUE(RestoreAmbient(home.path() + "/missing.json").empty());
}

TEST(SessionEnv, EmptyTMPDIR) {
  unsetenv("TMPDIR");
  EXPECT_FALSE(dropEmptyTMPDIR());
  EXPECT_FALSE(has("TMPDIR"));
  setenv("TMPDIR", "  \t", 1);
  EXPECT_TRUE(dropEmptyTMPDIR());
  EXPECT_FALSE(has("TMPDIR"));
  setenv("TMPDIR", "/tmp", 1);
  EXPECT_FALSE(dropEmptyTMPDIR());
}

TEST(SessionEnv, SecretsAreNotPassedOn) {
  setenv("KG_PIN_SECRET", "pin", 1);
  setenv("KG_ROOM_TOKEN", "", 1);  // set though empty: still removed
  unsetenv("KG_TOKEN");
  setenv("KG_ROOM", "kept", 1);
  EXPECT_EQ(dropSecretEnv(), (std::vector<std::string>{"KG_PIN_SECRET", "KG_ROOM_TOKEN"}));
  for (const char* n : {"KG_PIN_SECRET", "KG_ROOM_TOKEN", "KG_TOKEN"}) EXPECT_FALSE(has(n)) << n;
  EXPECT_TRUE(has("KG_ROOM"));
  EXPECT_TRUE(dropSecretEnv().empty());
  unsetenv("KG_ROOM");
}

}  // namespace
}  // namespace zvt::cli
