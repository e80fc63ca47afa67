/*
 * Finds an agent's program, makes a throwaway folder for it and builds the environment it starts
 * with. A test first asks one of the Missing functions for a reason to skip, then makes an
 * AgentHome and checks ok(), since a failed folder is reported by an empty root and not by an
 * exception. The environments start as copies of the current one, are stripped of inherited names,
 * and only then get their own values.
 */
#include "testing/agenthome/agent_home.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/file.hpp"
#include "base/strings.hpp"

namespace zvt::testing {

std::string AgentBin(std::string_view name) {
  const char* src = std::getenv("ZVT_SOURCE_DIR");
  // An empty ZVT_SOURCE_DIR counts as unset. With "/src" and the name "claude" the result is
  // /src/build/agent/node_modules/.bin/claude.
  return std::string(src != nullptr && *src != '\0' ? src : ZVT_SOURCE_ROOT) + "/build/agent/node_modules/.bin/" +
         std::string(name);
}

std::string AgentMissing(std::string_view name, const std::string& bin) {
  if (::access(bin.c_str(), X_OK) == 0) return "";
  return "the " + std::string(name) + " agent is not installed at " + bin;
}

std::string ClaudeAgentBin() {
  if (const char* p = std::getenv("ZVT_CLAUDE_AGENT"); p != nullptr && *p != '\0') return p;
  return AgentBin("claude");
}

std::string ClaudeAgentMissing() {
  std::string why = AgentMissing("claude", ClaudeAgentBin());
  if (why.empty()) return why;
  return why +
         " (install it with: npm install --prefix build/agent @anthropic-ai/claude-code@2.1.328,"
         " or point ZVT_CLAUDE_AGENT at one)";
}

AgentHome::AgentHome(std::string_view what, const std::string& parent) {
  std::string under = parent.empty() ? std::string("/tmp") : parent;
  if (!base::make_dirs(under)) return;
  std::string pattern = under + "/zvt-" + std::string(what) + "-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer with its own
  // terminating zero. On failure root_ stays empty.
  std::vector<char> tmpl(pattern.begin(), pattern.end());
  tmpl.push_back('\0');
  if (::mkdtemp(tmpl.data()) != nullptr) root_ = tmpl.data();
}

AgentHome::~AgentHome() {
  if (root_.empty()) return;
  // With an error code remove_all reports a failed removal there instead of throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string AgentHome::dir(std::string_view name) const {
  if (root_.empty()) return "";
  std::string d = root_ + "/" + std::string(name);
  return base::make_dirs(d) ? d : std::string();
}

base::Environ EnvWithoutProxies() {
  base::Environ env = base::Environ::current();
  // The loop walks this list while unset changes env itself.
  const auto inherited = env.entries();
  for (auto& [name, value] : inherited)
    if (base::ascii_upper(name).ends_with("_PROXY")) env.unset(name);
  return env;
}

base::Environ LoopbackEnv() {
  base::Environ env = EnvWithoutProxies();
  // Must follow the stripping: NO_PROXY ends in _PROXY too and would be removed with the rest.
  env.set("NO_PROXY", "127.0.0.1,localhost");
  // The codex agent lists a remote plugin repository while it starts; git refuses any
  // transport but local files before it resolves a name.
  env.set("GIT_ALLOW_PROTOCOL", "file");
  return env;
}

base::Environ ClaudeAgentEnv(const std::string& home, const std::string& api_url) {
  base::Environ env = EnvWithoutProxies();
  // The sweep comes before the sets below, because ANTHROPIC_BASE_URL and the other agent settings
  // match the same prefixes.
  const auto inherited = env.entries();
  for (auto& [name, value] : inherited)
    if (name.starts_with("ANTHROPIC_") || name.starts_with("CLAUDE")) env.unset(name);
  env.set("HOME", home);
  env.set("ANTHROPIC_BASE_URL", api_url);
  env.set("ANTHROPIC_API_KEY", "test-key-not-secret");
  env.set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
  env.set("GIT_ALLOW_PROTOCOL", "file");
  return env;
}

}  // namespace zvt::testing
