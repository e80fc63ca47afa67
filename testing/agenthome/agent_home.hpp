// What a test of an installed agent runs it with: the agent's program from the source tree,
// private folders made for the test and removed with it, and an environment that keeps the
// machine's own settings, keys and proxies away from the agent.
#pragma once

#include <string>
#include <string_view>

#include "base/process.hpp"

namespace zvt::testing {

// An agent's program installed under the source tree's build/agent (ZVT_SOURCE_DIR, when
// set, names the tree instead of the one the build was configured from).
std::string AgentBin(std::string_view name);
// Why a test of the named agent cannot run its program: empty when it can.
std::string AgentMissing(std::string_view name, const std::string& bin);

// The claude agent: ZVT_CLAUDE_AGENT when set, else the installed one.
std::string ClaudeAgentBin();
// Why a claude agent test cannot run, with how to install the agent; empty when it can.
std::string ClaudeAgentMissing();

// A private folder of one test, removed with all it holds when the test is done.
class AgentHome {
 public:
  // A new folder named after what, under parent (made when missing; the system's temporary
  // folder when empty). Some agents refuse a home under the temporary folder.
  explicit AgentHome(std::string_view what, const std::string& parent = "");
  ~AgentHome();
  AgentHome(const AgentHome&) = delete;
  AgentHome& operator=(const AgentHome&) = delete;

  // False when the folder could not be made.
  bool ok() const { return !root_.empty(); }
  const std::string& root() const { return root_; }
  // A folder inside, made when missing ("home", "work", ...); empty when it cannot be.
  std::string dir(std::string_view name) const;

 private:
  std::string root_;
};

// The current environment without the machine's proxy settings (every *_PROXY, either case).
base::Environ EnvWithoutProxies();
// That environment with the loopback never proxied.
base::Environ LoopbackEnv();
// The claude agent's environment: none of the machine's claude or API settings, its home
// folder at home and its Messages API at api_url, with a key that only a stand-in takes.
base::Environ ClaudeAgentEnv(const std::string& home, const std::string& api_url);

}  // namespace zvt::testing
