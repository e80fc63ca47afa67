// What a claude process is started with: its arguments, its environment and the hook
// settings file of a turn.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "base/error.hpp"
#include "base/process.hpp"
#include "server/executor/executor.hpp"

namespace zvt::executor {

// Hook and compaction time-outs, in seconds, and the compaction-keep layout.
inline constexpr int kApprovalHookTimeout = 180;
inline constexpr int kPreCompactTimeout = 120;
inline constexpr int kPartHookTimeout = 60;
inline constexpr int kKeepPartCount = 16;
inline constexpr std::string_view kKeepPartTokens = "9600";
// Above this size an appended system prompt goes to a file (one argument may hold at most
// 128 KiB on Linux).
inline constexpr size_t kInlineSystemAppend = 32 * 1024;

// One command hook: an argument list run without a shell when the agent takes the exec
// form, else one shell line in which every part is single-quoted.
struct HookHandler {
  std::vector<std::string> argv;  // exec form
  std::string shell;              // a user's own command line, run as given
  int timeout = 0;                // seconds; 0 leaves the agent's default
};

// The "hooks" settings of one turn, in the order they were added.
class HookSettings {
 public:
  explicit HookSettings(bool exec_form) : exec_form_(exec_form) {}
  void add(std::string_view event, std::string_view matcher, std::vector<HookHandler> hooks);
  bool empty() const { return groups_.empty(); }

  // The settings JSON: `base` (a settings object's text, may be empty) with these hooks
  // added after its own ones.
  base::Result<std::string> render(std::string_view base = {}) const;

 private:
  struct Group {
    std::string event, matcher;
    std::vector<HookHandler> hooks;
  };
  void write_handler(std::string& out, const HookHandler& h) const;
  bool exec_form_;
  std::vector<Group> groups_;
};

// Whether every number of v can be written back as JSON: one too large for a double reads as
// an infinity, which would be written as "Infinity", and no reader takes that.
bool WritableJSON(const boost::json::value& v);

// Single-quotes s for a POSIX shell.
std::string ShellQuote(std::string_view s);

// Whether a window id may be put on a hook command line: no control characters, quotes,
// backslashes or backticks.
bool SafeWindowID(std::string_view id);

// The approval hook for every tool, then the request's own hook rules.
void writeHookSettings(HookSettings& s, const Request& req, const std::string& own_bin,
                       const std::string& hook_sock);
// The compaction-keep hooks; nothing unless the keep budget is on.
void addCompactKeepHooks(HookSettings& s, const std::string& own_bin, const CompactKeep& keep);

// The environment of a claude process.
base::Environ claudeEnvFrom(base::Environ env, const std::string& config_dir, const std::string& token,
                            const std::string& no_proxy_host,
                            const std::vector<std::string>& provider_env, int64_t compact_window);

// Files of one turn that the arguments name.
struct TurnFiles {
  std::string settings;       // --settings
  std::string mcp;            // --mcp-config
  std::string system_append;  // --append-system-prompt-file, for a long text
};

// The request's own settings as text: inline JSON as it stands, else the file it names; empty
// for none.
base::Result<std::string> settingsText(const Request& req);

// Arguments of one per-turn run (argv[0] is the executable).
std::vector<std::string> claudeArgv(const std::string& bin, const Request& req,
                                    const std::string& default_permission, const TurnFiles& files);

}  // namespace zvt::executor
