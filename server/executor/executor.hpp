// The engine interface: one required operation (Run one turn, streaming its output) and
// small optional interfaces that callers test for with dynamic_cast.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "server/protocol/records.hpp"

namespace zvt::executor {

using protocol::BgTask;
using protocol::Capabilities;
using protocol::EngineInfo;
using protocol::EngineUsage;
using protocol::HookRule;
using protocol::ModelChoice;

// Returned by Run when the turn was ended through an interrupt rather than by force.
inline constexpr base::ErrorId ErrInterrupted{"turn interrupted by user"};

// Progress of one sub-agent or shell command inside a turn.
struct AgentEvent {
  std::string ID;
  std::string Status;  // "running" while it runs, then "done" or "error"
  std::string Description;
  std::string Summary;
  int64_t Tokens = 0;
  int64_t InputTokens = 0;
  int64_t DurationMs = 0;
  std::string Group;
  std::string GroupName;
  int64_t GroupStartMs = 0;
  bool Command = false;     // about a shell command rather than a sub-agent
  bool Background = false;  // a background command
  bool operator==(const AgentEvent&) const = default;
};

// One window of an engine's rate-limit report.
struct RateLimitWindow {
  std::string Kind;
  double Used = -1;      // fraction, 1.0 = 100 %; -1 when absent
  int64_t ResetsAt = 0;  // Unix seconds; 0 when absent
  bool Rejected = false;
  bool operator==(const RateLimitWindow&) const = default;
};

struct ModelReroute {
  std::string From;
  std::string To;
  std::string Reason;
  std::string TurnID;
  bool operator==(const ModelReroute&) const = default;
};

// Context kept across compaction; on when Tokens > 0 and Dir is not empty.
struct CompactKeep {
  std::string Dir;
  int64_t Tokens = 0;
  bool on() const { return Tokens > 0 && !Dir.empty(); }
};

// One engine turn.
struct Request {
  std::string Prompt;
  std::string Engine;
  std::string Dir;
  std::string SessionID;
  std::string SettingsPath;  // a settings file path or inline JSON; may be empty
  std::string WindowID;
  std::string MCPConfig;  // MCP configuration as JSON text or a file path
  std::string Model;
  std::string Effort;
  std::string Verbosity;
  std::string PermissionMode;
  std::vector<HookRule> Hooks;
  bool Fork = false;
  std::vector<BgTask> BgSeed;
  bool BgSeedLive = false;
  std::string Locale;
  int64_t CompactWindow = 0;
  executor::CompactKeep CompactKeep;
  std::string SystemAppend;
  bool OneShot = false;
  bool Review = false;
  std::string ProxyURL;
  std::string CmdID;
  bool EngineBusy = false;

  std::function<void(int64_t input, int64_t output)> OnUsage;
  std::function<void(const AgentEvent&)> OnAgent;
  // Tool-use id, tool name, tool input as JSON text; true when the tool may run.
  std::function<bool(const std::string&, const std::string&, const std::string&)> OnApproval;
};

// What one turn returns.
struct Result {
  std::string Model;
  std::string SessionID;
  std::string Summary;  // the final answer; the error text when IsError
  // The turn's texts, newest last: only the newest that fit in kTextsKeep bytes are kept, so
  // a turn of any length holds a bounded record for its end.
  std::vector<std::string> Texts;
  size_t TextBytes = 0;
  static constexpr size_t kTextsKeep = 256 * 1024;
  void addText(std::string text) {
    TextBytes += text.size();
    Texts.push_back(std::move(text));
    size_t drop = 0;
    while (TextBytes > kTextsKeep && Texts.size() - drop > 1) TextBytes -= Texts[drop++].size();
    if (drop > 0) Texts.erase(Texts.begin(), Texts.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  bool IsError = false;
  double CostUSD = 0;
  int64_t DurationMs = 0;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int BgTasks = 0;
  std::vector<BgTask> BgList;
  std::string LastUid;
  bool SelfInitiated = false;
  std::vector<ModelReroute> Reroutes;
};

// A turn's result with the error that ended it, if any. Both are filled when the engine
// answered with an error text.
struct RunResult {
  Result result;
  std::optional<base::Error> err;
  bool ok() const { return !err.has_value(); }
};

// Receives every output chunk in order: engine text, or an in-band marker (see markers).
using OutputFunc = std::function<void(std::string_view chunk)>;

class Executor {
 public:
  virtual ~Executor() = default;
  // Runs one turn. Output and the request's callbacks are called one at a time and never
  // after Run returns: on the calling thread, or, for an engine that is also a TurnStarter,
  // on the engine's own threads while Run waits.
  virtual RunResult Run(const base::Context& ctx, const Request& req, const OutputFunc& out) = 0;
};

// Optional interfaces.

// Called once with a started turn's result.
using DoneFunc = std::function<void(RunResult)>;

// An engine that runs a turn without holding the caller's thread for it.
class TurnStarter {
 public:
  virtual ~TurnStarter() = default;
  // Starts one turn and returns. Output and the request's callbacks run on the engine's own
  // threads, one at a time, and never after done, which is called exactly once (possibly
  // before Start returns, for a turn that cannot start). The engine keeps its own copies of
  // what it is given.
  virtual void Start(const base::Context& ctx, const Request& req, OutputFunc out, DoneFunc done) = 0;
};

// Starts a turn on e: through TurnStarter when e offers it, otherwise Run on a pooled worker
// (base::go) that is busy until the turn ends.
void StartTurn(const std::shared_ptr<Executor>& e, const base::Context& ctx, const Request& req, OutputFunc out,
               DoneFunc done);

// Starts a turn on s and waits for it (Run of an engine that is a TurnStarter); out is lent
// for the turn.
RunResult WaitForTurn(TurnStarter& s, const base::Context& ctx, const Request& req, const OutputFunc& out);

class Closer {
 public:
  virtual ~Closer() = default;
  // Ends whatever the engine keeps for the window.
  virtual void Close(const std::string& window_id) = 0;
};

class Interrupter {
 public:
  virtual ~Interrupter() = default;
  virtual bool Interrupt(const std::string& window_id) = 0;
};

class IdleTurnReporter {
 public:
  virtual ~IdleTurnReporter() = default;
  virtual bool IdleTurnActive(const std::string& window_id) = 0;
};

class FollowUpper {
 public:
  virtual ~FollowUpper() = default;
  virtual base::Status SubmitFollowUp(const std::string& window_id, const std::string& prompt,
                                      const std::string& id) = 0;
  virtual base::Status CancelFollowUp(const std::string& window_id, const std::string& id) = 0;
  virtual base::Status SendFollowUpNow(const std::string& window_id, const std::string& id) = 0;
};

class BgTaskStopper {
 public:
  virtual ~BgTaskStopper() = default;
  virtual base::Status StopBgTask(const std::string& window_id, const std::string& task_id) = 0;
};

class SessionIdler {
 public:
  virtual ~SessionIdler() = default;
  struct Idle {
    bool idle = false;
    bool known = false;
  };
  virtual Idle SessionIdle(const std::string& window_id) = 0;
};

class ModelSetter {
 public:
  virtual ~ModelSetter() = default;
  virtual base::Status SetModel(const std::string& window_id, const std::string& model) = 0;
  virtual void AdoptModel(const std::string& window_id, const std::string& model) = 0;
};

class ModelLister {
 public:
  virtual ~ModelLister() = default;
  virtual std::vector<ModelChoice> Models(const base::Context& ctx) = 0;
};

class UsageReporter {
 public:
  virtual ~UsageReporter() = default;
  virtual std::optional<EngineUsage> Usage(const base::Context& ctx) = 0;
};

class RouteRefresher {
 public:
  virtual ~RouteRefresher() = default;
  // Account id → number of that account's busy processes still on an outdated route.
  virtual std::map<std::string, int> RefreshRoutes() = 0;
};

// An engine that runs an executable of its own (for its fingerprint).
class BinaryHolder {
 public:
  virtual ~BinaryHolder() = default;
  virtual std::string BinPath() const = 0;
};

// In-band markers in the output stream.
inline constexpr std::string_view kUidMarker{"\0zvt-uid:", 9};
inline constexpr std::string_view kFollowUpMarker{"\0zvt-followup:", 14};

// NUL + "zvt-uid:" + uid: the message just finished has that engine uid.
std::string UidMarker(std::string_view uid);
// NUL + "zvt-followup:" + id: a follow-up was taken into the running turn.
std::string FollowUpMarker(std::string_view id);
// The uid of a seal chunk; none for any other chunk, and for a seal without a uid.
std::optional<std::string> ParseSeal(std::string_view chunk);
// Engine text with every NUL byte removed, so it can never pass for a marker.
std::string StripNul(std::string_view text);

}  // namespace zvt::executor
