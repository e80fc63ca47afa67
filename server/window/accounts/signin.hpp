// Signing accounts in from a client: the engine's own sign-in command driven on a
// pseudo-terminal (Claude's address and pasted code, Codex, grok and copilot device codes),
// API-key accounts of the ACP engines, and what every flow shares: the pending sign-in with
// its terminal reader, one add in flight per engine kind, numbered slots, the
// accountLoginUrl frame and the failure reports under logs/.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"
#include "server/window/accounts/runtime/logintext.hpp"
#include "server/window/accounts/runtime/routebook.hpp"
#include "server/window/core/manager.hpp"

namespace zvt::window {

// Values of the sign-in flows that are the operator's to choose, and their pace.
struct SignInSettings {
  // The vendor key and token prefix masked in failure reports.
  std::string tokenPrefix = "sk-ant-";
  // Hosts a sign-in address may point at for the isolated login window.
  std::vector<std::string> loginHosts = {"claude.ai",       "claude.com",      "console.anthropic.com",
                                         "platform.claude.com", "auth.openai.com", "chatgpt.com"};
  // Device-login address patterns: grok's run after "https://" holds one of the domains
  // followed by "/"; copilot's run begins with the host followed by "/login/device".
  std::vector<std::string> grokDomains = {"x.ai", "grok.com"};
  std::string copilotHost = "github.com";

  int addressPolls = 100;
  std::chrono::milliseconds addressPollEvery{200};
  std::chrono::milliseconds deviceSettle{300};
  int submitPolls = 20;
  std::chrono::milliseconds submitPollEvery{2000};
  std::chrono::seconds deviceWait{960};   // a device code, and a pending Claude sign-in
  std::chrono::seconds windowLife{1200};  // an isolated login window
};
SignInSettings& signInSettings();

// The terminal a sign-in command runs on.
class LoginPTY {
 public:
  virtual ~LoginPTY() = default;
  // Closes the terminal; a blocked Read returns.
  virtual base::Status Close() = 0;
  virtual base::Status Kill() = 0;
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // Waits for the process to end; safe from several threads.
  virtual base::Status Wait() = 0;
  virtual base::Result<size_t> Write(std::string_view data) = 0;
};
// Starts a prepared command on a new pseudo-terminal of that size, as the leader of a
// session whose controlling terminal it is.
base::Result<std::unique_ptr<LoginPTY>> startLoginPTY(const base::Result<base::ProcessSpec>& command, int rows,
                                                      int cols);

// What a failure report tells of a reader.
struct LoginForensics {
  int64_t nbytes = 0;
  std::chrono::milliseconds firstByte{0};
  bool gotByte = false;
  std::vector<std::string> chunks;
};

// One sign-in in progress on a terminal.
struct pendingLogin : PendingLogin {
  std::string id, kind, dir, label;
  std::string url, code;  // set before the sign-in is entered in pending, then only read
  std::string cmdline;
  RouteChoice route;  // the route it was started on
  std::unique_ptr<LoginPTY> term;
  std::string submitted;  // the text typed in by a submission, masked in reports

  void readLoop();
  std::string output() const;
  bool ended() const;
  void kill();
  // Waits for the process to end (the reader's part, after readLoop).
  void reap();
  // Waits until the reader has reaped the process.
  void waitExit();
  LoginForensics forensics() const;

  // The most of the terminal's output that is kept.
  static constexpr size_t kKeep = 1 << 20;

 private:
  mutable std::mutex mu;
  std::condition_variable exited;
  std::string buf;
  bool done = false, reaped = false;
  std::chrono::steady_clock::time_point startedAt, firstByteAt;
  bool gotByte = false;
  int64_t nbytes = 0;
  std::vector<std::string> chunks;
};

// Starts the reader of a sign-in on its own thread; `after` runs once the command ended.
void startReader(Manager& m, const std::shared_ptr<pendingLogin>& login, std::function<void()> after = {});

// --- request operations ---
void StartAccountLoginVia(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& kind,
                          const std::string& accountId, const std::optional<RouteChoice>& route);
void SubmitAccountLogin(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& accountId,
                        const std::string& text);

// --- shared by the flows ---
protocol::Outbound loginURLFrame(Manager& m, const std::string& reqId, const std::string& accountId,
                                 const std::string& url, const std::string& code);
// The error frame for a route that refused the command, told apart by the error's identity.
protocol::Outbound loginBlocked(const std::string& reqId, const base::Error& err);
// The next free slot of the kind: id, expanded folder, label; all empty when 2..99 are used.
struct SlotChoice {
  std::string id, dir, label;
};
SlotChoice allocateAccountID(Manager& m, const std::string& kind);
// Counts the id as joining until the returned function is called (once is enough).
std::function<void()> joinAccount(Manager& m, const std::string& id);
// Cancels unfinished sign-ins of the kind started on another route; whether any went.
bool dropPendingOnOtherRoute(Manager& m, const std::string& kind, const std::optional<RouteChoice>& route);
// Registers a newly signed-in account unless its id is registered already.
void registerEngineInstance(Manager& m, const std::string& id, const std::string& kind, const std::string& folder,
                            const std::string& label);
// The sign-in command of an account, ready for startLoginPTY: no browser of its own, no
// display to open one on.
base::Result<base::ProcessSpec> loginCommand(base::ProcessSpec plan, const std::vector<std::string>& extraEnv = {});
// Ends a sign-in: closes its terminal, kills the process, and reaps it on another thread.
void endLogin(Manager& m, const std::shared_ptr<pendingLogin>& login);
// Runs fn on a thread that the Manager waits for; fn gets the Manager's task context.
void signInTask(Manager& m, std::function<void(const base::Context&)> fn);

void startCodexDeviceAuth(Manager& m, const ReplyFn& reply, const std::string& reqId,
                          const std::optional<RouteChoice>& route);
void startACPDeviceAuth(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& kind,
                        const std::optional<RouteChoice>& route);
void acpKeyLogin(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& kind,
                 const std::string& key);
void startClaudeLogin(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& accountId,
                      const std::optional<RouteChoice>& route);
void submitClaudeCode(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& accountId,
                      const std::string& text);

// --- text helpers (the rest in accounts/logintext.hpp) ---
// Address and code of an ACP device sign-in: the code is never taken from inside an address.
std::pair<std::string, std::string> acpDeviceCode(const std::string& text, const std::string& kind);
std::string shortHome(const std::string& path);

// --- failure reports ---
// The error for a command that printed no address, by how much it printed (translated per
// client; loginNoURLMessage is its Chinese text).
protocol::Outbound loginNoURLFrame(const std::string& reqId, const pendingLogin& login);
std::string loginNoURLMessage(const pendingLogin& login);
void dumpLoginFailure(const std::string& storePath, const std::string& name, const pendingLogin& login);
void pruneOldLogs(const std::string& dir, const std::string& prefix, size_t keep);

// Installs the login-window close into the route book's hooks.
void installSignInHooks();

}  // namespace zvt::window
