#include "server/executor/claude_persistent.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <random>
#include <set>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "server/executor/claude_config.hpp"
#include "server/executor/claude_stream.hpp"
#include "server/executor/pindir.hpp"

namespace zvt::executor {

namespace json = boost::json;
using SteadyClock = std::chrono::steady_clock;

namespace {

inline constexpr std::string_view kNoOneToAsk = "No one is available to answer this right now.";
inline constexpr std::string_view kToolRefused = "The user did not allow this tool.";
inline constexpr std::string_view kCapLifecycle = "msg_lifecycle_v1";
inline constexpr std::string_view kCapSendNow = "interrupt_send_now_v1";
inline constexpr std::string_view kCapCancelQueued = "interrupt_cancel_queued_v1";
inline constexpr std::string_view kCompactWindowVar = "CLAUDE_CODE_AUTO_COMPACT_WINDOW";
inline constexpr size_t kErrorTailBytes = 2000;

int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A message id in UUID form; it only has to be unique among this server's messages.
std::string new_uuid() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  uint64_t a, b;
  {
    std::lock_guard lock(mu);
    a = gen();
    b = gen();
  }
  a = (a & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;
  b = (b & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", uint32_t(a >> 32), uint32_t((a >> 16) & 0xffff),
                     uint32_t(a & 0xffff), uint32_t(b >> 48), b & 0xffffffffffffULL);
}

std::string str(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->as_string());
}

bool flag(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

std::string norm_model(std::string_view m) { return m == "default" ? std::string() : std::string(m); }

std::string user_line(std::string_view prompt, std::string_view uuid) {
  std::string out;
  base::JsonWriter w(out);
  w.begin_object();
  w.field("type", "user");
  w.key("message");
  w.begin_object();
  w.field("role", "user");
  w.field("content", prompt);
  w.end_object();
  w.key("parent_tool_use_id");
  w.null();
  w.field("uuid", uuid);
  w.key("origin");
  w.begin_object();
  w.field("kind", "human");
  w.end_object();
  w.end_object();
  out.push_back('\n');
  return out;
}

// A control request of ours; fields writes the request's fields after its subtype.
std::string control_request(std::string_view id, std::string_view subtype,
                            const std::function<void(base::JsonWriter&)>& fields = {}) {
  std::string out;
  base::JsonWriter w(out);
  w.begin_object();
  w.field("type", "control_request");
  w.field("request_id", id);
  w.key("request");
  w.begin_object();
  w.field("subtype", subtype);
  if (fields) fields(w);
  w.end_object();
  w.end_object();
  out.push_back('\n');
  return out;
}

std::string control_response(std::string_view request_id, std::string_view body_json) {
  std::string out;
  base::JsonWriter w(out);
  w.begin_object();
  w.field("type", "control_response");
  w.key("response");
  w.begin_object();
  w.field("subtype", "success");
  w.field("request_id", request_id);
  w.key("response");
  w.raw(body_json);
  w.end_object();
  w.end_object();
  out.push_back('\n');
  return out;
}

std::string control_error(std::string_view request_id, std::string_view message) {
  std::string out;
  base::JsonWriter w(out);
  w.begin_object();
  w.field("type", "control_response");
  w.key("response");
  w.begin_object();
  w.field("subtype", "error");
  w.field("request_id", request_id);
  w.field("error", message);
  w.end_object();
  w.end_object();
  out.push_back('\n');
  return out;
}

std::string deny_body(std::string_view message) {
  std::string out;
  base::JsonWriter w(out);
  w.begin_object();
  w.field("behavior", "deny");
  w.field("message", message);
  w.end_object();
  return out;
}

std::string allow_body(std::string_view input_json) {
  std::string out;
  base::JsonWriter w(out);
  w.begin_object();
  w.field("behavior", "allow");
  w.key("updatedInput");
  w.raw(input_json);
  w.end_object();
  return out;
}

bool is_json_object(std::string_view text) {
  json::error_code ec;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec);
  return !ec && v.is_object();
}

std::string error_tail(std::string_view err) {
  std::string_view t = base::trim_space(err);
  if (t.size() > kErrorTailBytes) {
    t = t.substr(t.size() - kErrorTailBytes);
    while (!t.empty() && (static_cast<unsigned char>(t.front()) & 0xC0) == 0x80) t.remove_prefix(1);
  }
  return base::to_valid_utf8(t);
}

// The environment as one comparable text, without the compaction window (compared apart).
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
  std::string out = env_text(r.env);
  for (auto& w : r.prefix) {
    out += w;
    out += '\0';
  }
  return out;
}

struct Files {
  std::vector<std::string> paths;
  std::function<void()> route;
  void release() {
    for (auto& f : paths) ::unlink(f.c_str());
    paths.clear();
    if (route) route();
    route = nullptr;
  }
};

}  // namespace

// One persistent engine process of a window.
struct StreamClaude::Proc {
  struct Item {
    // A line of the turn; a follow-up taken in (its id); the end of the turn after a result
    // already read; the end of the output.
    enum Kind { Line, Marker, Finish, End } kind;
    std::string text;
    bool last = false;  // the result that ends the turn
    int64_t output_tokens = 0;  // of a result line
    int64_t duration_ms = 0;    // of a result line
  };
  struct Ask {
    base::Context ctx;
    base::CancelFunc cancel;
  };

  std::string window;
  std::string account;
  StreamSettings settings;
  size_t max_line = 0;
  size_t stderr_keep = 0;
  base::Process proc;
  pid_t pid = 0;
  int out_fd = -1, err_fd = -1;  // owned by the reader

  // How it was launched; fixed once it is in the table, except the adopted model.
  std::string key;
  std::string session_at_launch;
  int64_t compact_window = 0;
  int64_t keep_tokens = 0;
  base::Environ base_env;  // before its route was applied
  std::string route_fp;
  bool ask_route = false;
  Files files;

  std::mutex wmu;
  int in_fd = -1;  // guarded by wmu

  std::atomic<bool> stop{false};
  std::thread reader;

  std::mutex mu;
  std::condition_variable cv;
  // Everything below is guarded by mu.
  std::string model;  // the model it runs, as far as we know
  bool dead = false;  // its output has ended
  int turns_done = 0;  // own turns that ended with a result
  std::string err_tail;
  std::set<std::string> caps;
  std::string init_line;  // the last session announcement
  std::string session;
  bool own_run = false;  // a Run is using the process
  bool own = false;      // output belongs to that Run's turn (until its last result)
  bool own_result = false;  // that turn has had a result, with follow-ups still to come
  std::deque<Item> queue;
  bool interrupting = false;
  bool idle = false;  // inside a turn it started by itself
  std::unique_ptr<TurnReader> idle_reader;  // used by the reader thread only
  std::vector<std::pair<std::string, std::string>> followups;  // id → "sent" or "queued"
  std::vector<std::string> turn_lost;  // follow-ups still pending when the turn's output ended
  std::vector<BgTask> bg;
  bool bg_reported = false;
  bool state_known = false;
  std::string state;
  double cost_total = 0;  // the engine reports its cost summed over the connection
  bool stale = false;     // on an outdated route while busy
  std::map<std::string, Ask> asks;  // request id → the question in progress
  int asks_running = 0;             // question tasks that have not returned yet
  uint64_t ctl_seq = 0;

  std::string next_request_id() { return fmt::format("zvt_{}_{}", ++ctl_seq, pid); }

  // The own turn's output is over: what the engine had not read is lost with it, whatever
  // it reports about those messages later. Called with mu held.
  void endTurn() {
    for (auto& [id, st] : followups) turn_lost.push_back(id);
    followups.clear();
  }

  base::Status write(std::string_view line) {
    std::lock_guard lock(wmu);
    if (in_fd < 0) return base::Failf("engine input is closed");
    auto deadline = SteadyClock::now() + settings.write_timeout;
    size_t off = 0;
    while (off < line.size()) {
      ssize_t w = base::write_no_sigpipe(in_fd, line.data() + off, line.size() - off);
      if (w > 0) {
        off += size_t(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EAGAIN) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) return base::Failf("engine input did not take the line in {}",
                                                  base::format_duration(settings.write_timeout));
        pollfd pfd{in_fd, POLLOUT, 0};
        ::poll(&pfd, 1, int(left.count()));
        continue;
      }
      return base::Fail(base::ErrnoError("write to engine", w < 0 ? errno : EPIPE));
    }
    return base::Ok();
  }

  void close_input() {
    std::lock_guard lock(wmu);
    if (in_fd >= 0) ::close(in_fd);
    in_fd = -1;
  }
};

struct StreamClaude::Launch {
  std::string key;
  std::string route_fp;
  base::Environ base_env;
};

namespace {

// The process whose question task runs on this thread, if any.
thread_local const StreamClaude::Proc* t_in_ask = nullptr;

// Ends a process taken out of the table: end of input, a wait for it to exit when graceful,
// then its process group is killed, its reader and questions stopped and its files removed.
void close_proc(StreamClaude::Proc& p, bool graceful) {
  p.close_input();
  auto wait_for = [&](std::chrono::milliseconds limit) {
    auto [ctx, cancel] = base::Context::Background().with_timeout(limit);
    auto w = p.proc.wait(ctx);
    cancel();
    return w.has_value();
  };
  bool ended = p.proc.exited() || (graceful && wait_for(p.settings.close_wait));
  if (!ended && graceful) {
    ::kill(-p.pid, SIGTERM);
    ended = wait_for(p.settings.term_grace);
  }
  // Whatever it started in its group goes with it.
  ::kill(-p.pid, SIGKILL);
  if (!ended) (void)p.proc.wait(base::Context::Background());

  p.stop = true;
  if (p.reader.joinable()) {
    if (p.reader.get_id() == std::this_thread::get_id())
      p.reader.detach();  // closed from one of its own callbacks; it ends on return
    else
      p.reader.join();
  }
  {
    std::unique_lock lock(p.mu);
    for (auto& [id, a] : p.asks) a.cancel();
    p.asks.clear();
    p.dead = true;
    p.cv.notify_all();
    // The question tasks call back into their owner: none may outlive the close, except
    // the one the close is called from.
    int self = t_in_ask == &p ? 1 : 0;
    p.cv.wait(lock, [&] { return p.asks_running <= self; });
  }
  p.files.release();
}

}  // namespace

StreamClaude::StreamClaude() = default;

StreamClaude::~StreamClaude() {
  std::map<std::string, std::shared_ptr<Proc>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(procs_);
  }
  for (auto& [w, p] : all) close_proc(*p, true);
}

std::string StreamClaude::account() const { return InstanceID.empty() ? std::string("claude") : InstanceID; }

bool StreamClaude::askRoute() {
  if (!OnAsk) return false;
  if (AskToolsOff && AskToolsOff()) return false;
  return execForm();
}

base::Result<StreamClaude::Launch> StreamClaude::prepare(const Request& req) {
  Launch l;
  l.base_env = turnEnv(req);
  // Lets the session report whether it is idle.
  l.base_env.set("CLAUDE_CODE_EMIT_SESSION_STATE_EVENTS", "1");
  if (Route) {
    auto r = Route(account(), l.base_env, std::string());
    if (!r) return base::Fail(r.error());
    l.route_fp = route_text(*r);
    if (r->cleanup) r->cleanup();
  } else {
    l.route_fp = env_text(l.base_env);
  }

  std::string settings_text;
  std::string_view sp = base::trim_space(req.SettingsPath);
  if (sp.starts_with("{")) {
    settings_text = std::string(sp);
  } else if (!sp.empty()) {
    auto text = base::read_file(std::string(sp));
    if (!text) return base::Fail(text.error().wrap("settings"));
    settings_text = *text;
  }
  std::string mcp_text(base::trim_space(req.MCPConfig));
  if (!mcp_text.empty() && !mcp_text.starts_with("{"))
    if (auto text = base::read_file(mcp_text)) mcp_text += "\n" + *text;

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
  p->compact_window = ProviderEnv.empty() ? req.CompactWindow : 0;
  p->keep_tokens = req.CompactKeep.Tokens;
  p->model = norm_model(req.Model);
  p->ask_route = askRoute();
  Files& files = p->files;
  auto fail = [&](base::Error e) -> base::Result<std::shared_ptr<Proc>> {
    files.release();
    return base::Fail(std::move(e));
  };

  TurnFiles tf;
  std::string settings;
  HookSettings hooks(QuorrelBin.empty() ? true : execForm());
  if (!QuorrelBin.empty() && !HookSock.empty()) writeHookSettings(hooks, req, QuorrelBin, HookSock);
  if (!QuorrelBin.empty()) addCompactKeepHooks(hooks, QuorrelBin, req.CompactKeep);
  std::string base_settings;
  std::string_view sp = base::trim_space(req.SettingsPath);
  if (sp.starts_with("{")) {
    base_settings = std::string(sp);
  } else if (!sp.empty()) {
    auto text = base::read_file(std::string(sp));
    if (!text) return fail(text.error().wrap("settings"));
    base_settings = *text;
  }
  if (!hooks.empty() || !base_settings.empty()) {
    auto text = hooks.render(base_settings);
    if (!text) return fail(text.error());
    auto path = WritePrivateTemp("zvt-settings-", ".json", *text);
    if (!path) return fail(path.error().wrap("settings"));
    files.paths.push_back(*path);
    settings = *path;
  }
  std::string_view mcp = base::trim_space(req.MCPConfig);
  if (mcp.starts_with("{")) {
    // It may hold tokens: a private file, never the command line.
    auto path = WritePrivateTemp("zvt-mcp-", ".json", mcp);
    if (!path) return fail(path.error().wrap("mcp config"));
    files.paths.push_back(*path);
    tf.mcp = *path;
  } else if (!mcp.empty()) {
    tf.mcp = std::string(mcp);
  }
  if (req.SystemAppend.size() > kInlineSystemAppend) {
    auto path = WritePrivateTemp("zvt-prompt-", ".txt", req.SystemAppend);
    if (!path) return fail(path.error().wrap("system prompt"));
    files.paths.push_back(*path);
    tf.system_append = *path;
  }

  base::Environ env = l.base_env;
  std::vector<std::string> prefix;
  if (Route) {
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
  base::set_nonblocking(p->in_fd);
  base::set_nonblocking(p->out_fd);
  base::set_nonblocking(p->err_fd);
  p->reader = std::thread([this, p] { readLoop(p); });
  return p;
}

base::Result<std::shared_ptr<StreamClaude::Proc>> StreamClaude::acquireOnce(const Request& req) {
  auto l = ZVT_TRY(prepare(req));
  std::shared_ptr<Proc> old;
  {
    std::lock_guard lock(mu_);
    if (auto it = procs_.find(req.WindowID); it != procs_.end()) {
      std::shared_ptr<Proc> p = it->second;
      std::lock_guard plock(p->mu);
      if (!p->dead && p->own_run) return base::Failf("a turn is already running in this window");
      if (!p->dead) {
        std::string cur_session = p->session.empty() ? p->session_at_launch : p->session;
        bool same = p->key == l.key && !req.Fork && req.SessionID == cur_session &&
                    p->model == norm_model(req.Model);
        int64_t cw = ProviderEnv.empty() ? req.CompactWindow : 0;
        bool compact_same = p->compact_window == cw && p->keep_tokens == req.CompactKeep.Tokens;
        bool busy = !p->bg.empty() || p->idle;
        if (same && (compact_same || busy)) return p;
        base::logf("stream: window {} launch configuration changed — restarting the persistent process (old pid {})",
                   req.WindowID, int(p->pid));
      }
      old = p;
      procs_.erase(it);
    }
  }
  if (old) close_proc(*old, true);
  auto p = ZVT_TRY(launch(req, std::move(l)));
  std::shared_ptr<Proc> replaced;
  {
    std::lock_guard lock(mu_);
    auto& slot = procs_[req.WindowID];
    replaced = std::move(slot);
    slot = p;
  }
  if (replaced) close_proc(*replaced, true);
  return p;
}

int64_t StreamClaude::epoch() const { return Epoch ? Epoch() : ::zvt::executor::RouteEpoch.load(); }

base::Result<std::shared_ptr<StreamClaude::Proc>> StreamClaude::acquire(const base::Context& ctx,
                                                                        const Request& req) {
  int attempts = std::max(1, Stream.acquire_attempts);
  for (int i = 0; i < attempts; ++i) {
    if (ctx.done()) return base::Fail(ctx.err());
    int64_t before = epoch();
    auto p = ZVT_TRY(acquireOnce(req));
    int64_t after = epoch();
    if (before == after) return p;
    base::logf("stream: window {} — the account's route changed while its process was being acquired", req.WindowID);
  }
  return base::Fail(ErrRouteChanged, ErrRouteChanged.name);
}

std::shared_ptr<StreamClaude::Proc> StreamClaude::live(const std::string& window_id) {
  std::lock_guard lock(mu_);
  auto it = procs_.find(window_id);
  if (it == procs_.end()) return nullptr;
  std::lock_guard plock(it->second->mu);
  return it->second->dead ? nullptr : it->second;
}

std::shared_ptr<StreamClaude::Proc> StreamClaude::take(const std::string& window_id, const Proc* only) {
  std::lock_guard lock(mu_);
  auto it = procs_.find(window_id);
  if (it == procs_.end() || (only != nullptr && it->second.get() != only)) return nullptr;
  auto p = std::move(it->second);
  procs_.erase(it);
  return p;
}

int StreamClaude::PidOf(const std::string& window_id) {
  auto p = live(window_id);
  return p ? int(p->pid) : 0;
}

void StreamClaude::readLoop(const std::shared_ptr<Proc>& p) {
  LineSplitter splitter(p->max_line);
  bool out_eof = false, err_eof = false;
  SteadyClock::time_point out_end;
  std::string tail;
  char buf[64 * 1024];
  auto on_line = [&](std::string_view line) { onLine(p, line); };
  std::optional<SteadyClock::time_point> exited_at;
  while (!p->stop) {
    if (out_eof && (err_eof || SteadyClock::now() - out_end >= p->settings.stderr_drain)) break;
    // Something the agent started may hold its output open after it has gone; the check
    // leaves the child to be reaped by its close.
    if (!out_eof && !exited_at) {
      siginfo_t info{};
      if (::waitid(P_PID, id_t(p->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == p->pid)
        exited_at = SteadyClock::now();
    }
    if (!out_eof && exited_at && SteadyClock::now() - *exited_at >= p->settings.exit_drain) {
      out_eof = true;
      out_end = SteadyClock::now();
      if (!splitter.rest().empty()) on_line(std::string(splitter.rest()));
    }
    pollfd fds[2];
    int n = 0, i_out = -1, i_err = -1;
    if (!out_eof) fds[i_out = n++] = {p->out_fd, POLLIN, 0};
    if (!err_eof) fds[i_err = n++] = {p->err_fd, POLLIN, 0};
    int pr = ::poll(fds, nfds_t(n), 100);
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) continue;
    if (i_out >= 0 && (fds[i_out].revents & (POLLIN | POLLHUP | POLLERR))) {
      for (;;) {
        ssize_t r = ::read(p->out_fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if (r == 0) {
          out_eof = true;
          out_end = SteadyClock::now();
          if (!splitter.rest().empty()) on_line(std::string(splitter.rest()));
          break;
        }
        auto st = splitter.feed(std::string_view(buf, size_t(r)), on_line);
        if (!st) {
          base::logf("stream: window {} — {}; the process is ended", p->window, st.error().message());
          ::kill(-p->pid, SIGKILL);
          out_eof = true;
          out_end = SteadyClock::now();
          break;
        }
      }
    }
    if (i_err >= 0 && (fds[i_err].revents & (POLLIN | POLLHUP | POLLERR))) {
      for (;;) {
        ssize_t r = ::read(p->err_fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if (r == 0) {
          err_eof = true;
          break;
        }
        tail.append(buf, size_t(r));
        if (tail.size() > p->stderr_keep) tail.erase(0, tail.size() - p->stderr_keep);
      }
    }
  }
  ::close(p->out_fd);
  ::close(p->err_fd);

  // The output has ended: nothing the engine asked can be answered any more, and a turn it
  // ran by itself is over.
  bool idle_was = false, report_bg = false;
  {
    std::lock_guard lock(p->mu);
    p->dead = true;
    p->err_tail = tail;
    for (auto& [id, a] : p->asks) a.cancel();
    p->asks.clear();
    if (p->own) {
      p->queue.push_back({Proc::Item::End, {}});
      p->endTurn();
    }
    p->own = false;
    idle_was = p->idle;
    p->idle = false;
    report_bg = p->bg_reported;
    p->bg.clear();
    p->cv.notify_all();
  }
  if (idle_was && p->idle_reader) {
    Result r = p->idle_reader->result();
    r.SelfInitiated = true;
    r.IsError = true;
    if (r.Summary.empty()) r.Summary = "claude ended without a result";
    p->idle_reader.reset();
    if (OnIdleTurnDone) OnIdleTurnDone(p->window, r);
  }
  if (report_bg && OnBgTasks) OnBgTasks(p->window, {});
}

void StreamClaude::onLine(const std::shared_ptr<Proc>& p, std::string_view raw) {
  std::string_view text = base::trim_space(raw);
  // Some builds print debug lines on standard output; only objects are protocol.
  if (text.empty() || text.front() != '{') return;
  json::error_code ec;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec || !v.is_object()) {
    base::logf("stream: window {} — unreadable output line skipped ({} bytes)", p->window, text.size());
    return;
  }
  const json::object& o = v.as_object();
  std::string type = str(o, "type");
  std::string sub = str(o, "subtype");

  std::vector<std::function<void()>> after;  // callbacks, run without the lock
  std::string reply;                         // a line to write back
  enum { None, Idle, StartIdle } idle_route = None;
  {
    std::lock_guard lock(p->mu);
    auto forward = [&] {
      if (p->own) {
        Proc::Item item{Proc::Item::Line, std::string(text)};
        if (type == "result") {
          // Follow-ups the engine still holds run on as part of this turn; an interrupt
          // ends it at once.
          item.last = p->interrupting || p->followups.empty();
          if (auto* u = o.if_contains("usage"); u != nullptr && u->is_object())
            if (auto* t = u->as_object().if_contains("output_tokens"); t != nullptr && t->is_number())
              item.output_tokens = t->to_number<int64_t>();
          if (auto* d = o.if_contains("duration_ms"); d != nullptr && d->is_number())
            item.duration_ms = d->to_number<int64_t>();
          if (item.last) {
            p->own = false;  // later output is no longer that turn's
            p->endTurn();
          }
          p->own_result = !item.last;
        }
        p->queue.push_back(std::move(item));
        p->cv.notify_all();
        return true;
      }
      if (p->idle) {
        idle_route = Idle;
        return true;
      }
      return false;
    };

    if (type == "control_request") {
      std::string id = str(o, "request_id");
      auto* r = o.if_contains("request");
      if (id.empty() || r == nullptr || !r->is_object()) return;
      const json::object& ro = r->as_object();
      if (str(ro, "subtype") != "can_use_tool") {
        reply = control_error(id, "unsupported control request");
      } else if (!p->ask_route || !OnAsk) {
        reply = control_response(id, deny_body(kNoOneToAsk));
      } else {
        std::string input = "{}";
        if (auto* in = ro.if_contains("input")) input = json::serialize(*in);
        ask(p, id, str(ro, "tool_use_id"), str(ro, "tool_name"), std::move(input));
      }
    } else if (type == "control_cancel_request") {
      // A withdrawn question gets no answer.
      if (auto it = p->asks.find(str(o, "request_id")); it != p->asks.end()) {
        it->second.cancel();
        p->asks.erase(it);
      }
    } else if (type == "control_response") {
      if (auto* r = o.if_contains("response"); r != nullptr && r->is_object() && str(r->as_object(), "subtype") == "error")
        base::vlogf("stream: window {} — control request {} refused: {}", p->window,
                    str(r->as_object(), "request_id"), str(r->as_object(), "error"));
    } else if (type == "system" && sub == "init") {
      if (auto* caps = o.if_contains("capabilities"); caps != nullptr && caps->is_array()) {
        p->caps.clear();
        for (auto& c : caps->as_array())
          if (c.is_string()) p->caps.insert(std::string(c.as_string()));
      }
      if (std::string sid = str(o, "session_id"); !sid.empty()) p->session = sid;
      p->init_line = std::string(text);
      forward();
    } else if (type == "command_lifecycle" || (type == "system" && sub == "command_lifecycle")) {
      std::string id = str(o, "command_uuid");
      if (id.empty()) id = str(o, "message_uuid");
      std::string st = str(o, "state");
      auto it = std::find_if(p->followups.begin(), p->followups.end(), [&](auto& f) { return f.first == id; });
      if (it == p->followups.end() || st.empty()) return;
      if (st == "queued") {
        it->second = st;
      } else {
        p->followups.erase(it);
      }
      if (st == "started" && p->own) {
        p->queue.push_back({Proc::Item::Marker, id});
        p->cv.notify_all();
      } else if (OnFollowUp) {
        after.push_back([this, w = p->window, id, st] { OnFollowUp(w, id, st); });
      }
    } else if (type == "system" && sub == "session_state_changed") {
      std::string st = str(o, "state");
      if (st.empty()) st = str(o, "session_state");
      if (!st.empty()) {
        p->state = st;
        p->state_known = true;
      }
      // Idle after a result: whatever follow-ups are left, the engine will not run them.
      if (st == "idle" && p->own && p->own_result) {
        p->own = false;
        p->own_result = false;
        p->endTurn();
        p->queue.push_back({Proc::Item::Finish, {}});
        p->cv.notify_all();
      }
    } else if (type == "system" && sub == "background_tasks_changed") {
      std::vector<BgTask> next;
      if (auto* tasks = o.if_contains("tasks"); tasks != nullptr && tasks->is_array())
        for (auto& t : tasks->as_array()) {
          if (!t.is_object() || flag(t.as_object(), "ambient")) continue;
          BgTask b;
          b.id = str(t.as_object(), "task_id");
          if (b.id.empty()) continue;
          b.name = str(t.as_object(), "description");
          b.startMs = unix_ms();
          for (auto& old : p->bg)
            if (old.id == b.id && old.startMs > 0) b.startMs = old.startMs;
          next.push_back(std::move(b));
        }
      p->bg = next;
      p->bg_reported = true;
      if (OnBgTasks) after.push_back([this, w = p->window, next] { OnBgTasks(w, next); });
      forward();
    } else if (!forward()) {
      bool starts_turn = type == "assistant" || type == "result" || type == "stream_event" ||
                         (type == "user" && !flag(o, "isReplay"));
      if (starts_turn) {
        idle_route = StartIdle;
        p->idle = true;
        Request seed;
        seed.WindowID = p->window;
        seed.BgSeed = p->bg;
        seed.BgSeedLive = true;
        TurnSink sink;
        if (OnIdleOutput) sink.out = [this, w = p->window](std::string_view c) { OnIdleOutput(w, c); };
        if (OnRateLimit)
          sink.rate_limit = [this, w = p->window](const std::vector<RateLimitWindow>& l) { OnRateLimit(w, l); };
        p->idle_reader = std::make_unique<TurnReader>(seed, std::move(sink), unix_ms);
        if (!p->init_line.empty()) (void)p->idle_reader->line(p->init_line);
      } else if (type == "rate_limit_event" && OnRateLimit) {
        if (auto* info = o.if_contains("rate_limit_info"); info != nullptr && info->is_object()) {
          auto windows = parseRateLimit(json::serialize(*info));
          if (!windows.empty()) after.push_back([this, w = p->window, windows] { OnRateLimit(w, windows); });
        }
      }
    }
  }
  if (!reply.empty()) {
    if (auto st = p->write(reply); !st)
      base::logf("stream: window {} — answer to the engine not written: {}", p->window, st.error().message());
  }
  for (auto& fn : after) fn();
  if (idle_route == None || !p->idle_reader) return;

  // A turn the engine started by itself: only this thread touches its reader.
  if (idle_route == StartIdle && OnIdleTurnStart) OnIdleTurnStart(p->window);
  (void)p->idle_reader->line(text);
  if (!p->idle_reader->done()) return;
  Result r = p->idle_reader->result();
  r.SelfInitiated = true;
  p->idle_reader.reset();
  {
    std::lock_guard lock(p->mu);
    p->idle = false;
    double total = r.CostUSD;
    r.CostUSD = total >= p->cost_total ? total - p->cost_total : total;
    p->cost_total = total;
    if (!r.SessionID.empty()) p->session = r.SessionID;
    p->cv.notify_all();
  }
  if (OnIdleTurnDone) OnIdleTurnDone(p->window, r);
}

void StreamClaude::ask(const std::shared_ptr<Proc>& p, std::string request_id, std::string tool_use_id,
                       std::string tool, std::string input) {
  // Called with p->mu held.
  auto [ctx, cancel] = base::Context::Background().with_cancel();
  p->asks.insert_or_assign(request_id, Proc::Ask{ctx, cancel});
  ++p->asks_running;
  std::thread([this, p, ctx = ctx, request_id = std::move(request_id), tool_use_id = std::move(tool_use_id),
               tool = std::move(tool), input = std::move(input)] {
    t_in_ask = p.get();
    auto done = [&] {
      std::lock_guard lock(p->mu);
      --p->asks_running;
      p->cv.notify_all();
    };
    AskAnswer a = OnAsk(ctx, p->window, tool_use_id, tool, input);
    bool withdrawn = false;  // meanwhile, or the output ended: no answer
    {
      std::lock_guard lock(p->mu);
      auto it = p->asks.find(request_id);
      withdrawn = it == p->asks.end();
      if (!withdrawn) {
        it->second.cancel();
        p->asks.erase(it);
      }
    }
    if (withdrawn) {
      done();
      return;
    }
    std::string body;
    if (a.allow)
      body = allow_body(!a.input.empty() && is_json_object(a.input) ? a.input : input);
    else
      body = deny_body(a.message.empty() ? kToolRefused : std::string_view(a.message));
    if (auto st = p->write(control_response(request_id, body)); !st)
      base::logf("stream: window {} — answer to a tool question not written: {}", p->window, st.error().message());
    done();
  }).detach();
}

RunResult StreamClaude::Run(const base::Context& ctx, const Request& req, const OutputFunc& out) {
  // One-off answers and reviews never touch the window's conversation process.
  if (req.OneShot || req.Review || req.WindowID.empty()) return Claude::Run(ctx, req, out);
  RunResult rr;
  if (!SafeWindowID(req.WindowID)) {
    rr.err = base::Error(fmt::format("window id {} cannot be handed to the engine", base::quote(req.WindowID)));
    return rr;
  }
  if (ctx.done()) {
    rr.err = ctx.err();
    return rr;
  }
  bool stale = false;
  rr = runOn(ctx, req, out, &stale);
  if (!stale) return rr;
  // The kept process ended just after its last turn, before its end was seen; the message
  // never reached it, so it goes to a fresh process instead of failing.
  base::logf("stream: window {} — the kept process had ended; starting a new one for this turn", req.WindowID);
  return runOn(ctx, req, out, &stale);
}

RunResult StreamClaude::runOn(const base::Context& ctx, const Request& req, const OutputFunc& out, bool* stale) {
  RunResult rr;
  *stale = false;
  auto acquired = acquire(ctx, req);
  if (!acquired) {
    rr.err = acquired.error();
    return rr;
  }
  std::shared_ptr<Proc> p = *acquired;
  bool reused = false;
  {
    std::lock_guard lock(p->mu);
    reused = p->turns_done > 0;
  }
  auto wake = ctx.on_done([p] {
    std::lock_guard lock(p->mu);
    p->cv.notify_all();
  });

  std::string init_line;
  {
    std::unique_lock lock(p->mu);
    // A turn the engine started by itself finishes first; our message would only wait in
    // its queue.
    p->cv.wait(lock, [&] { return !p->idle || p->dead || ctx.done(); });
    if (ctx.done()) {
      rr.err = ctx.err();
      return rr;
    }
    if (p->own_run) {
      rr.err = base::Error("a turn is already running in this window");
      return rr;
    }
    p->own_run = true;
    p->own = !p->dead;
    p->own_result = false;
    p->queue.clear();
    if (p->dead) p->queue.push_back({Proc::Item::End, {}});
    p->interrupting = false;
    p->followups.clear();
    p->turn_lost.clear();
    init_line = p->init_line;
  }

  TurnSink sink;
  sink.out = out;
  sink.usage = req.OnUsage;
  sink.agent = req.OnAgent;
  if (OnRateLimit) {
    std::string wid = req.WindowID;
    sink.rate_limit = [this, wid](const std::vector<RateLimitWindow>& w) { OnRateLimit(wid, w); };
  }
  Request seeded = req;
  {
    std::lock_guard lock(p->mu);
    // The process knows its live tasks better than the seed.
    if (p->bg_reported) {
      seeded.BgSeed = p->bg;
      seeded.BgSeedLive = true;
    }
  }
  TurnReader reader(seeded, std::move(sink), unix_ms);
  if (!init_line.empty()) (void)reader.line(init_line);

  std::optional<base::Error> fault;
  if (auto st = p->write(user_line(req.Prompt, new_uuid())); !st) fault = st.error().wrap("write prompt");

  bool ended = false;      // the output ended before the turn's result
  bool cancelled = false;  // the context ended first
  bool eof = false;        // the output ended
  size_t lines = 0;        // lines of this turn read from the engine
  int64_t output_tokens = 0, duration_ms = 0;  // over the results of the turn
  while (!fault) {
    Proc::Item item;
    {
      std::unique_lock lock(p->mu);
      p->cv.wait(lock, [&] { return !p->queue.empty() || ctx.done(); });
      if (ctx.done()) {
        cancelled = true;
        break;
      }
      item = std::move(p->queue.front());
      p->queue.pop_front();
    }
    if (item.kind == Proc::Item::End) {
      eof = true;
      ended = !reader.done();
      break;
    }
    if (item.kind == Proc::Item::Finish) break;
    if (item.kind == Proc::Item::Marker) {
      if (out) out(FollowUpMarker(item.text));
      continue;
    }
    ++lines;
    (void)reader.line(item.text);
    output_tokens += item.output_tokens;
    duration_ms += item.duration_ms;
    if (item.last) break;
  }

  std::vector<std::string> lost;
  bool interrupted = false;
  std::string err_tail;
  rr.result = reader.result();
  if (reader.done()) {
    // A turn that took follow-ups in has one result per message; their output adds up.
    rr.result.OutputTokens = std::max(rr.result.OutputTokens, output_tokens);
    rr.result.DurationMs = std::max(rr.result.DurationMs, duration_ms);
  }
  {
    std::lock_guard lock(p->mu);
    p->own = false;
    p->own_result = false;
    p->own_run = false;
    p->queue.clear();
    interrupted = p->interrupting;
    p->interrupting = false;
    p->endTurn();
    lost.swap(p->turn_lost);
    if (reader.done()) {
      double total = rr.result.CostUSD;
      rr.result.CostUSD = total >= p->cost_total ? total - p->cost_total : total;
      p->cost_total = total;
    }
    if (!rr.result.SessionID.empty()) p->session = rr.result.SessionID;
    if (reader.done()) ++p->turns_done;
    err_tail = p->err_tail;
    p->cv.notify_all();
  }
  if (cancelled || eof || fault) {
    // A stopped turn, or a process that cannot go on: the window starts afresh next time.
    if (auto mine = take(req.WindowID, p.get())) close_proc(*mine, false);
  } else {
    // Messages the engine has not read would otherwise run as turns of their own later.
    for (auto& id : lost) {
      std::string rid;
      {
        std::lock_guard lock(p->mu);
        rid = p->next_request_id();
      }
      (void)p->write(control_request(rid, "cancel_async_message", [&](base::JsonWriter& w) { w.field("message_uuid", id); }));
    }
  }
  if (reused && !cancelled && !interrupted && lines == 0 && lost.empty() && (eof || fault) && !ctx.done()) {
    *stale = true;
    return rr;
  }
  if (OnFollowUp)
    for (auto& id : lost) OnFollowUp(req.WindowID, id, "lost");

  if (cancelled) {
    rr.err = ctx.err();
  } else if (fault) {
    rr.err = fault;
  } else if (ended) {
    if (interrupted) {
      rr.err = base::Error(ErrInterrupted, ErrInterrupted.name);
    } else {
      std::string msg = "claude ended without a result";
      std::string t = error_tail(err_tail);
      if (!t.empty()) msg += ": " + t;
      rr.err = base::Error(msg);
    }
  } else if (interrupted) {
    rr.err = base::Error(ErrInterrupted, ErrInterrupted.name);
  } else {
    rr.err = reader.error();
  }
  return rr;
}

void StreamClaude::Close(const std::string& window_id) {
  if (auto p = take(window_id)) close_proc(*p, true);
}

bool StreamClaude::Interrupt(const std::string& window_id) {
  auto p = live(window_id);
  if (!p) return false;
  std::string id;
  bool cancel_queued = false;
  {
    std::lock_guard lock(p->mu);
    p->interrupting = true;
    id = p->next_request_id();
    cancel_queued = p->caps.contains(std::string(kCapCancelQueued));
  }
  // Follow-ups still queued end with the turn (they are handed back as lost), so the
  // engine must not run them afterwards.
  if (p->write(control_request(id, "interrupt", [&](base::JsonWriter& w) {
        if (cancel_queued) w.field("cancel_queued", true);
      })))
    return true;
  std::lock_guard lock(p->mu);
  p->interrupting = false;
  return false;
}

bool StreamClaude::IdleTurnActive(const std::string& window_id) {
  auto p = live(window_id);
  if (!p) return false;
  std::lock_guard lock(p->mu);
  return p->idle;
}

base::Status StreamClaude::SubmitFollowUp(const std::string& window_id, const std::string& prompt,
                                          const std::string& id) {
  auto refused = [] { return base::Fail(ErrFollowUpRefused, ErrFollowUpRefused.name); };
  if (id.empty() || !OnFollowUp) return refused();
  auto p = live(window_id);
  if (!p) return refused();
  {
    std::lock_guard lock(p->mu);
    if (p->stale || !p->own || p->idle || !p->caps.contains(std::string(kCapLifecycle))) return refused();
    // Recorded first: the engine may report on it before the write returns.
    p->followups.emplace_back(id, "sent");
  }
  if (auto st = p->write(user_line(prompt, id)); !st) {
    std::lock_guard lock(p->mu);
    std::erase_if(p->followups, [&](auto& f) { return f.first == id; });
    return base::Fail(st.error().wrap("follow-up write"));
  }
  return base::Ok();
}

base::Status StreamClaude::CancelFollowUp(const std::string& window_id, const std::string& id) {
  auto p = live(window_id);
  if (!p) return base::Fail(ErrFollowUpRefused, ErrFollowUpRefused.name);
  std::string rid;
  {
    std::lock_guard lock(p->mu);
    rid = p->next_request_id();
  }
  return p->write(control_request(rid, "cancel_async_message", [&](base::JsonWriter& w) { w.field("message_uuid", id); }));
}

base::Status StreamClaude::SendFollowUpNow(const std::string& window_id, const std::string& id) {
  auto p = live(window_id);
  if (!p) return base::Fail(ErrFollowUpRefused, ErrFollowUpRefused.name);
  std::string rid;
  {
    std::lock_guard lock(p->mu);
    bool pending = std::any_of(p->followups.begin(), p->followups.end(), [&](auto& f) { return f.first == id; });
    if (!pending || !p->caps.contains(std::string(kCapSendNow)))
      return base::Fail(ErrFollowUpRefused, ErrFollowUpRefused.name);
    rid = p->next_request_id();
  }
  return p->write(control_request(rid, "interrupt", [&](base::JsonWriter& w) {
    w.field("send_now", true);
    w.field("message_uuid", id);
  }));
}

base::Status StreamClaude::StopBgTask(const std::string& window_id, const std::string& task_id) {
  auto p = live(window_id);
  if (!p) return base::Fail(ErrNoLiveProcess, ErrNoLiveProcess.name);
  std::string rid;
  {
    std::lock_guard lock(p->mu);
    rid = p->next_request_id();
  }
  return p->write(control_request(rid, "stop_task", [&](base::JsonWriter& w) { w.field("task_id", task_id); }));
}

SessionIdler::Idle StreamClaude::SessionIdle(const std::string& window_id) {
  auto p = live(window_id);
  if (!p) return {};
  std::lock_guard lock(p->mu);
  if (!p->state_known) return {};
  return {p->state == "idle", true};
}

base::Status StreamClaude::SetModel(const std::string& window_id, const std::string& model) {
  auto p = live(window_id);
  if (!p) return base::Fail(ErrNoLiveProcess, ErrNoLiveProcess.name);
  std::string rid;
  {
    std::lock_guard lock(p->mu);
    rid = p->next_request_id();
  }
  return p->write(control_request(rid, "set_model", [&](base::JsonWriter& w) {
    if (norm_model(model).empty()) {
      w.key("model");
      w.null();
    } else {
      w.field("model", model);
    }
  }));
}

void StreamClaude::AdoptModel(const std::string& window_id, const std::string& model) {
  auto p = live(window_id);
  if (!p) return;
  std::lock_guard lock(p->mu);
  p->model = norm_model(model);
}

std::map<std::string, int> StreamClaude::RefreshRoutes() {
  std::map<std::string, int> busy;
  if (!Route) return busy;
  std::vector<std::shared_ptr<Proc>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [w, p] : procs_) all.push_back(p);
  }
  for (auto& p : all) {
    auto r = Route(p->account, p->base_env, std::string());
    std::string fp;
    if (r) {
      fp = route_text(*r);
      if (r->cleanup) r->cleanup();
    }
    if (r && fp == p->route_fp) continue;
    bool in_use;
    {
      std::lock_guard lock(p->mu);
      if (p->dead) continue;
      in_use = p->own_run || p->idle || !p->bg.empty();
      if (in_use) p->stale = true;
    }
    if (in_use) {
      busy[p->account]++;
      continue;
    }
    base::logf("stream: window {} — its route changed; the idle process (pid {}) is stopped", p->window, int(p->pid));
    if (auto mine = take(p->window, p.get())) close_proc(*mine, true);
  }
  return busy;
}

}  // namespace zvt::executor
