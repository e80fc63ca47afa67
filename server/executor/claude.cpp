#include "server/executor/claude.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "server/executor/claude_config.hpp"
#include "server/executor/claude_input.hpp"
#include "server/executor/claude_stream.hpp"
#include "server/executor/engine_input.hpp"
#include "server/executor/pindir.hpp"

namespace zvt::executor {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Files and route state of one turn, released when the turn ends.
struct TurnCleanup {
  std::vector<std::string> files;
  std::function<void()> route;
  ~TurnCleanup() {
    for (auto& f : files) ::unlink(f.c_str());
    if (route) route();
  }
};

}  // namespace

bool ParseClaudeVersion(std::string_view text, int out[3]) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) continue;
    int v[3] = {0, 0, 0};
    size_t j = i;
    int part = 0;
    bool ok = true;
    for (; part < 3; ++part) {
      size_t start = j;
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])) && j - start < 9)
        v[part] = v[part] * 10 + (text[j++] - '0');
      if (j == start) {
        ok = false;
        break;
      }
      if (part < 2) {
        if (j >= text.size() || text[j] != '.') {
          ok = false;
          break;
        }
        ++j;
      }
    }
    if (ok) {
      std::copy(v, v + 3, out);
      return true;
    }
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
  }
  return false;
}

std::string Claude::BinPath() const {
  auto p = base::look_path(Bin.empty() ? "claude" : Bin);
  return p ? *p : std::string();
}

bool Claude::execForm() {
  if (ExecForm) return *ExecForm;
  std::string bin = Bin.empty() ? "claude" : Bin;
  {
    std::lock_guard lock(mu_);
    if (auto it = exec_form_.find(bin); it != exec_form_.end()) return it->second;
  }
  base::ProcessSpec invocation;
  invocation.argv = {bin, "-v"};
  if (Env) invocation.env = *Env;
  invocation.in = base::Stdio::Null;
  invocation.out = base::Stdio::Pipe;
  invocation.err = base::Stdio::Pipe;
  invocation.new_process_group = true;
  auto [ctx, cancel] = base::Context::Background().with_timeout(std::chrono::seconds(20));
  auto r = base::run_process(ctx, invocation);
  cancel();
  bool exec = false;
  int v[3];
  if (r && r->status.ok() && ParseClaudeVersion(r->out, v))
    exec = std::lexicographical_compare(v, v + 3, kExecFormMinVersion, kExecFormMinVersion + 3) == false;
  // A failed probe is not remembered: the agent may be installed or updated later.
  if (r && r->status.ok()) {
    std::lock_guard lock(mu_);
    exec_form_[bin] = exec;
  }
  return exec;
}

base::Environ Claude::turnEnv(const Request& req) const {
  return claudeEnvFrom(Env ? *Env : base::Environ::current(), ConfigDir, OAuthToken, ProviderNoProxy, ProviderEnv,
                       req.CompactWindow);
}

base::Result<TurnFiles> Claude::turnFiles(const Request& req, std::vector<std::string>& written) {
  TurnFiles files;
  HookSettings hooks(QuorrelBin.empty() ? true : execForm());
  if (!QuorrelBin.empty() && !HookSock.empty()) writeHookSettings(hooks, req, QuorrelBin, HookSock);
  if (!QuorrelBin.empty()) addCompactKeepHooks(hooks, QuorrelBin, req.CompactKeep);
  std::string base_settings = ZVT_TRY(settingsText(req));
  if (!hooks.empty() || !base_settings.empty()) {
    std::string text = ZVT_TRY(hooks.render(base_settings));
    auto path = WritePrivateTemp("zvt-settings-", ".json", text);
    if (!path) return base::Fail(path.error().wrap("settings"));
    written.push_back(*path);
    files.settings = *path;
  }
  std::string_view mcp = base::trim_space(req.MCPConfig);
  if (mcp.starts_with("{")) {
    // It may hold tokens: a private file, never the command line.
    auto path = WritePrivateTemp("zvt-mcp-", ".json", mcp);
    if (!path) return base::Fail(path.error().wrap("mcp config"));
    written.push_back(*path);
    files.mcp = *path;
  } else if (!mcp.empty()) {
    files.mcp = std::string(mcp);
  }
  if (req.SystemAppend.size() > kInlineSystemAppend) {
    auto path = WritePrivateTemp("zvt-prompt-", ".txt", req.SystemAppend);
    if (!path) return base::Fail(path.error().wrap("system prompt"));
    written.push_back(*path);
    files.system_append = *path;
  }
  return files;
}

RunResult Claude::Run(const base::Context& ctx, const Request& req, const OutputFunc& out) {
  RunResult rr;
  auto failed = [&](base::Error e) {
    rr.err = std::move(e);
    return rr;
  };
  if (!SafeWindowID(req.WindowID))
    return failed(base::Error(fmt::format("window id {} cannot be handed to the engine", base::quote(req.WindowID))));
  if (ctx.done()) return failed(ctx.err());
  std::string bin = Bin.empty() ? "claude" : Bin;
  TurnCleanup cleanup;

  TurnFiles files;
  if (!req.OneShot && !req.Review) {
    auto made = turnFiles(req, cleanup.files);
    if (!made) return failed(made.error());
    files = std::move(*made);
  }
  std::string settings = files.settings;

  base::Environ env = turnEnv(req);
  std::vector<std::string> prefix;
  if (Route) {
    auto r = Route(InstanceID.empty() ? std::string("claude") : InstanceID, std::move(env), settings);
    if (!r) return failed(r.error());
    env = std::move(r->env);
    settings = r->settings;
    cleanup.route = std::move(r->cleanup);
    prefix = std::move(r->prefix);
  }
  files.settings = settings;

  auto started = StartClaudeProcess(claudeArgv(bin, req, PermissionMode, files), prefix, std::move(env), req.Dir);
  if (!started) return failed(started.error());
  base::Process& proc = *started;
  int in_fd = proc.stdin_fd(), out_fd = proc.stdout_fd(), err_fd = proc.stderr_fd();
  base::set_nonblocking(in_fd);
  base::set_nonblocking(out_fd);
  base::set_nonblocking(err_fd);

  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Declared before the callback, so the callback is unhooked before the descriptor is
  // closed and can never write to a reused one.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } wake_closer{wake};
  auto on_cancel = ctx.on_done([wake] {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });

  TurnSink sink;
  sink.out = out;
  sink.usage = req.OnUsage;
  sink.agent = req.OnAgent;
  sink.approval = req.OnApproval;
  if (OnRateLimit) {
    std::string wid = req.WindowID;
    sink.rate_limit = [this, wid](const std::vector<RateLimitWindow>& w) { OnRateLimit(wid, w); };
  }
  TurnReader reader(req, std::move(sink), unix_ms);
  LineSplitter splitter(Settings.max_line);

  std::string pending = userEnvelope(req.Prompt);
  bool stdin_open = true;
  bool out_eof = false, err_eof = false;
  std::string err_tail;
  std::optional<base::Error> fault;
  std::optional<Clock::time_point> term_at, killed_at, exited_at, result_at;

  auto close_stdin = [&] {
    if (stdin_open) proc.close_stdin();
    stdin_open = false;
    pending.clear();
  };
  // The group is signalled by its id, so members still reach it after the leader has gone.
  const pid_t pid = proc.pid();
  auto terminate = [&] {
    if (!term_at) {
      ::kill(-pid, SIGTERM);
      term_at = Clock::now();
    }
  };
  auto kill_now = [&] {
    if (!killed_at) {
      ::kill(-pid, SIGKILL);
      killed_at = Clock::now();
    }
  };
  auto on_line = [&](std::string_view line) {
    if (auto reply = reader.line(line); reply && stdin_open) pending += *reply;
  };

  while (!(out_eof && err_eof)) {
    // The prompt (and any answers) written, and the turn over: end of input lets the
    // agent flush its transcript and exit.
    if (reader.done() && pending.empty()) close_stdin();

    pollfd fds[4];
    int n = 0;
    int i_out = -1, i_err = -1, i_in = -1;
    if (!out_eof) fds[i_out = n++] = {out_fd, POLLIN, 0};
    if (!err_eof) fds[i_err = n++] = {err_fd, POLLIN, 0};
    if (stdin_open && !pending.empty()) fds[i_in = n++] = {in_fd, POLLOUT, 0};
    int i_wake = n;
    fds[n++] = {wake, POLLIN, 0};
    int pr = ::poll(fds, nfds_t(n), 100);
    if (pr > 0 && (fds[i_wake].revents & POLLIN)) {
      uint64_t count;
      (void)!::read(wake, &count, sizeof count);
    }
    if (pr < 0 && errno != EINTR) {
      fault = base::ErrnoError("poll", errno);
      kill_now();
      break;
    }
    auto now = Clock::now();

    if (ctx.done()) terminate();
    if (term_at && !killed_at && now - *term_at >= Settings.kill_grace) kill_now();

    if (i_out >= 0 && (fds[i_out].revents & (POLLIN | POLLHUP | POLLERR))) {
      auto ended = splitter.drain(out_fd, on_line);
      if (!ended) {
        fault = ended.error();
        kill_now();
      }
      out_eof = !ended || *ended;
    }
    if (reader.done() && !result_at) result_at = now;
    if (i_err >= 0 && (fds[i_err].revents & (POLLIN | POLLHUP | POLLERR)))
      err_eof = DrainTail(err_fd, err_tail, Settings.stderr_tail);
    if (i_in >= 0 && (fds[i_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // The agent stopped reading; its output tells the rest.
      if (!WriteSome(in_fd, pending)) close_stdin();
    }

    if (!exited_at && proc.try_wait()) exited_at = now;
    // Something the agent started may hold our pipes open after it has gone.
    if (exited_at && now - *exited_at >= Settings.drain_grace) break;
    if (result_at && !exited_at && now - *result_at >= Settings.exit_wait) terminate();
  }
  close_stdin();

  // Reap the agent; a stubborn one is ended.
  auto wait_for = [&](std::chrono::milliseconds limit) -> std::optional<base::ExitStatus> {
    auto [wctx, wcancel] = base::Context::Background().with_timeout(limit);
    auto w = proc.wait(wctx);
    wcancel();
    return w ? std::optional(*w) : std::nullopt;
  };
  auto status = wait_for(exited_at ? std::chrono::milliseconds(0) : Settings.exit_wait);
  if (!status) {
    terminate();
    status = wait_for(Settings.kill_grace);
  }
  if (!status) {
    kill_now();
    auto w = proc.wait(base::Context::Background());
    status = w ? *w : base::ExitStatus{-1, SIGKILL};
  }
  // A cancelled turn leaves nothing of its own behind.
  if (ctx.done() && !killed_at) ::kill(-pid, SIGKILL);

  rr.result = reader.result();
  if (ctx.done()) {
    rr.err = ctx.err();
  } else if (fault) {
    rr.err = fault;
  } else if (reader.done()) {
    rr.err = reader.error();
  } else {
    std::string msg = status->ok()          ? std::string("claude ended without a result")
                      : status->signal != 0 ? fmt::format("claude was ended by signal {}", status->signal)
                                            : fmt::format("claude exited with code {}", status->code);
    std::string tail = ErrorTail(err_tail);
    if (!tail.empty()) msg += ": " + tail;
    rr.err = base::Error(msg);
  }
  return rr;
}

std::vector<ModelChoice> Claude::Models(const base::Context& ctx) {
  if (!StaticModels.empty()) return StaticModels;
  base::ProcessSpec invocation;
  invocation.argv = {Bin.empty() ? "claude" : Bin, "-p",     "--output-format", "stream-json",
               "--input-format",             "stream-json", "--verbose"};
  invocation.env = turnEnv(Request{});
  invocation.new_process_group = true;
  invocation.in = invocation.out = invocation.err = base::Stdio::Pipe;
  auto [tctx, cancel] = ctx.with_timeout(Settings.models_timeout);
  auto r = base::run_process(
      tctx, invocation, R"({"type":"control_request","request_id":"models_1","request":{"subtype":"initialize","hooks":null}})" "\n");
  cancel();
  if (!r) return {};
  std::vector<ModelChoice> models;
  for (auto line : base::split(r->out, '\n')) {
    line = base::trim_space(line);
    if (!line.starts_with("{")) continue;
    json::error_code ec;
    json::value v = json::parse(json::string_view(line.data(), line.size()), ec);
    if (ec || !v.is_object()) continue;
    auto* resp = v.as_object().if_contains("response");
    if (resp == nullptr || !resp->is_object()) continue;
    auto* id = resp->as_object().if_contains("request_id");
    if (id == nullptr || !id->is_string() || id->as_string() != "models_1") continue;
    auto* body = resp->as_object().if_contains("response");
    if (body == nullptr || !body->is_object()) continue;
    auto* list = body->as_object().if_contains("models");
    if (list == nullptr || !list->is_array()) continue;
    for (auto& m : list->as_array()) {
      if (!m.is_object()) continue;
      const json::object& mo = m.as_object();
      ModelChoice c;
      if (auto* val = mo.if_contains("value"); val != nullptr && val->is_string()) c.id = val->as_string();
      if (c.id.empty()) continue;
      if (auto* dn = mo.if_contains("displayName"); dn != nullptr && dn->is_string()) c.name = dn->as_string();
      if (auto* ef = mo.if_contains("supportedEffortLevels"); ef != nullptr && ef->is_array())
        for (auto& e : ef->as_array())
          if (e.is_string()) c.efforts.emplace_back(e.as_string());
      models.push_back(std::move(c));
    }
    break;
  }
  return models;
}

}  // namespace zvt::executor
