// Starting a window's process, or finding the one it has when the launch would be the same.
#include "server/executor/claude_persistent.hpp"

#include <algorithm>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/executor/claude_config.hpp"
#include "server/executor/claude_persistent_proc.hpp"
#include "server/executor/pindir.hpp"

namespace zvt::executor {

namespace stream {

namespace {

// Left out of the environment text because acquireOnce compares the compaction window by itself,
// and tolerates a difference there while the process is busy. Inside the text, a new window size
// would change the launch key and always force a restart.
inline constexpr std::string_view kCompactWindowVar = "CLAUDE_CODE_AUTO_COMPACT_WINDOW";

}  // namespace

std::string env_text(const base::Environ& env) {
  std::string out;
  for (auto& [name, value] : env.entries()) {
    if (name == kCompactWindowVar) continue;
    out += name;
    out += '=';
    out += value;
    out += '\n';
  }
  return out;
}

// What a route makes of a process, as one comparable text.
std::string route_text(const RouteSetup& r) {
  // Each prefix word ends in a NUL, so the words "a", "bc" and the words "ab", "c" give different
  // texts.
  std::string out = env_text(r.env);
  for (auto& w : r.prefix) {
    out += w;
    out += '\0';
  }
  return out;
}

}  // namespace stream

using stream::close_proc;
using stream::env_text;
using stream::norm_model;
using stream::route_text;

std::string StreamClaude::account() const { return InstanceID.empty() ? std::string("claude") : InstanceID; }

// The result goes both into the launch key and into the process's ask_route. When AskToolsOff
// flips between two turns, the key changes and the next turn gets a process with the other
// arguments.
bool StreamClaude::askRoute() {
  if (!OnAsk) return false;
  if (AskToolsOff && AskToolsOff()) return false;
  return execForm();
}

// Works out what a launch would look like without starting anything, so that acquireOnce can
// compare it with the running process. Whatever is fixed at process start and can differ between
// requests belongs in the key, or a turn would run on a process with old settings.
base::Result<StreamClaude::Launch> StreamClaude::prepare(const Request& req) {
  Launch l;
  l.base_env = turnEnv(req);
  // Lets the session report whether it is idle.
  l.base_env.set("CLAUDE_CODE_EMIT_SESSION_STATE_EVENTS", "1");
  if (Route) {
    // Only the text of the route is wanted here, so its cleanup runs at once. launch asks for the
    // route again, with the real settings, and keeps that one's cleanup.
    auto r = Route(account(), l.base_env, std::string());
    if (!r) return base::Fail(r.error());
    l.route_fp = route_text(*r);
    if (r->cleanup) r->cleanup();
  } else {
    l.route_fp = env_text(l.base_env);
  }

  std::string settings_text = ZVT_TRY(settingsText(req));
  // Text that does not start with "{" is taken as a file path, and the file's content is added to
  // the key, so editing the file in place also restarts the process. If it can't be read, the path
  // alone counts.
  std::string mcp_text(base::trim_space(req.MCPConfig));
  if (!mcp_text.empty() && !mcp_text.starts_with("{"))
    if (auto text = base::read_placed(mcp_text, base::kStateFileMax)) mcp_text += "\n" + *text;

  // Model, session, fork and compaction are missing on purpose: acquireOnce checks them separately
  // against the process's current values, which can change after launch.
  std::vector<std::string> parts{Bin,
                                 req.Dir,
                                 req.WindowID,
                                 req.PermissionMode.empty() ? PermissionMode : req.PermissionMode,
                                 req.Effort,
                                 settings_text,
                                 mcp_text,
                                 req.SystemAppend,
                                 QuorrelBin,
                                 HookSock,
                                 askRoute() ? "ask" : "hook-only",
                                 l.route_fp};
  for (const HookRule& h : req.Hooks) parts.push_back(h.event + "\x1f" + h.matcher + "\x1f" + h.command);
  l.key = base::join(parts, std::string_view("\0", 1));
  return l;
}

base::Result<std::shared_ptr<StreamClaude::Proc>> StreamClaude::launch(const Request& req, Launch l) {
  auto p = std::make_shared<Proc>();
  p->window = req.WindowID;
  p->account = account();
  p->settings = Stream;
  p->max_line = Settings.max_line;
  p->stderr_keep = Settings.stderr_tail;
  p->key = std::move(l.key);
  p->route_fp = std::move(l.route_fp);
  p->base_env = l.base_env;
  p->session_at_launch = req.SessionID;
  // With ProviderEnv set, the request's window is recorded as 0. acquireOnce applies the same rule
  // when comparing; the two must stay alike or every turn would see a difference.
  p->compact_window = ProviderEnv.empty() ? req.CompactWindow : 0;
  p->keep_tokens = req.CompactKeep.Tokens;
  p->model = norm_model(req.Model);
  p->ask_route = askRoute();
  stream::Files& files = p->files;
  // Every failure after this point goes through here, so files already made for the launch are
  // released.
  auto fail = [&](base::Error e) -> base::Result<std::shared_ptr<Proc>> {
    files.release();
    return base::Fail(std::move(e));
  };

  auto made = turnFiles(req, files.paths);
  if (!made) return fail(made.error());
  TurnFiles tf = std::move(*made);
  std::string settings = tf.settings;

  base::Environ env = l.base_env;
  std::vector<std::string> prefix;
  if (Route) {
    // The route may replace the environment and the settings and put words before the command. Its
    // cleanup is stored with the process's files instead of being run here, since the process
    // still has to use the route.
    auto r = Route(p->account, std::move(env), settings);
    if (!r) return fail(r.error());
    env = std::move(r->env);
    settings = r->settings;
    files.route = std::move(r->cleanup);
    prefix = std::move(r->prefix);
  }
  tf.settings = settings;

  std::vector<std::string> argv = claudeArgv(Bin.empty() ? "claude" : Bin, req, PermissionMode, tf);
  if (p->ask_route) argv.insert(argv.end(), {"--permission-prompt-tool", "stdio", "--disallowedTools", "EnterPlanMode"});
  auto started = StartClaudeProcess(std::move(argv), prefix, std::move(env), req.Dir);
  if (!started) return fail(started.error());
  p->proc = std::move(*started);
  p->pid = p->proc.pid();
  p->in_fd = p->proc.take_stdin();
  p->out_fd = p->proc.take_stdout();
  p->err_fd = p->proc.take_stderr();
  // The shared readers serve several processes, so a read that blocked on one pipe would hold up
  // the others. This must be done before startReading.
  base::set_nonblocking(p->in_fd);
  base::set_nonblocking(p->out_fd);
  base::set_nonblocking(p->err_fd);
  startReading(p);
  return p;
}

base::Result<std::shared_ptr<StreamClaude::Proc>> StreamClaude::acquireOnce(const Request& req) {
  auto l = ZVT_TRY(prepare(req));
  std::shared_ptr<Proc> old;
  {
    // Lock order is mu_ first, then the process's own mu. Both are released before any process is
    // closed or launched, as that can take seconds.
    std::lock_guard lock(mu_);
    // The driver is going away: nothing would end a process started now.
    if (closing_) return base::Fail(ErrNoLiveProcess, ErrNoLiveProcess.name);
    if (auto it = procs_.find(req.WindowID); it != procs_.end()) {
      std::shared_ptr<Proc> p = it->second;
      std::lock_guard plock(p->mu);
      if (!p->dead && p->own_run) return base::Failf("a turn is already running in this window");
      if (!p->dead) {
        // The session the engine reported wins; until it has reported one, the id given at launch
        // stands in for it.
        std::string cur_session = p->session.empty() ? p->session_at_launch : p->session;
        bool same = p->key == l.key && !req.Fork && req.SessionID == cur_session &&
                    p->model == norm_model(req.Model);
        int64_t cw = ProviderEnv.empty() ? req.CompactWindow : 0;
        bool compact_same = p->compact_window == cw && p->keep_tokens == req.CompactKeep.Tokens;
        // A restart would end background tasks or a turn the engine started itself, so a changed
        // compaction setting alone waits while either exists. For example, going from a window of
        // 100000 to 200000 restarts a quiet process but keeps one with a task running.
        bool busy = !p->bg.empty() || p->idle;
        if (same && (compact_same || busy)) return p;
        base::logf("stream: window {} launch configuration changed — restarting the persistent process (old pid {})",
                   req.WindowID, int(p->pid));
      }
      old = p;
      procs_.erase(it);
    }
  }
  // The old process is closed before the new one starts, so its transcript can be flushed before
  // the session is taken up again.
  if (old) close_proc(*old, true);
  auto p = ZVT_TRY(launch(req, std::move(l)));
  std::shared_ptr<Proc> replaced;
  bool closing = false;
  {
    // launch ran without mu_, so the driver may have begun closing meanwhile; the new process is
    // then ended here instead of entering the table.
    std::lock_guard lock(mu_);
    closing = closing_;
    if (!closing) {
      auto& slot = procs_[req.WindowID];
      // Another thread may have filled the slot during the launch. The later process takes the
      // place, and the displaced one is closed once the lock is gone.
      replaced = std::move(slot);
      slot = p;
    }
  }
  if (replaced) close_proc(*replaced, true);
  if (closing) {
    close_proc(*p, false);
    return base::Fail(ErrNoLiveProcess, ErrNoLiveProcess.name);
  }
  return p;
}

int64_t StreamClaude::epoch() const { return Epoch ? Epoch() : ::zvt::executor::RouteEpoch.load(); }

base::Result<std::shared_ptr<StreamClaude::Proc>> StreamClaude::acquire(const base::Context& ctx,
                                                                        const Request& req) {
  // A setting of zero or less still gives one attempt.
  int attempts = std::max(1, Stream.acquire_attempts);
  for (int i = 0; i < attempts; ++i) {
    if (ctx.done()) return base::Fail(ctx.err());
    // Equal readings before and after mean the process was acquired under one route state.
    // Otherwise the next attempt computes the fingerprint afresh, and it reuses the process just
    // made if this account's route came out the same.
    int64_t before = epoch();
    auto p = ZVT_TRY(acquireOnce(req));
    int64_t after = epoch();
    if (before == after) return p;
    base::logf("stream: window {} — the account's route changed while its process was being acquired", req.WindowID);
  }
  return base::Fail(ErrRouteChanged, ErrRouteChanged.name);
}

}  // namespace zvt::executor
