#include "server/executor/gemini.hpp"

#include <map>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/strings.hpp"
#include "server/executor/codex_rpc.hpp"
#include "server/executor/turn_readers.hpp"

namespace zvt::executor {

namespace json = boost::json;

namespace {

struct RouteCleanup {
  std::function<void()> fn;
  ~RouteCleanup() {
    if (fn) fn();
  }
};

int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string geminiBin(const std::string& bin) { return bin.empty() ? std::string("gemini") : bin; }

}  // namespace

void GeminiTurn::endSegment() {
  if (!base::trim_space(segment_).empty()) {
    res.Texts.push_back(segment_);
    res.Summary = segment_;
  }
  segment_.clear();
}

void GeminiTurn::line(std::string_view raw) {
  std::string_view t = base::trim_space(raw);
  if (!t.starts_with("{")) return;
  json::error_code ec;
  json::value v = json::parse(json::string_view(t.data(), t.size()), ec);
  if (ec || !v.is_object()) return;
  std::string type = JsonStr(v, "type");
  if (type == "init") {
    res.SessionID = JsonStr(v, "session_id");
    res.Model = JsonStr(v, "model");
  } else if (type == "message") {
    if (JsonStr(v, "role") != "assistant") return;
    std::string text = StripNul(JsonStr(v, "content"));
    if (text.empty()) return;
    segment_ += text;
    if (out_) out_(text);
  } else if (type == "tool_use") {
    endSegment();
    if (req_.OnAgent && JsonStr(v, "tool_name") == "run_shell_command") {
      AgentEvent ev;
      ev.ID = JsonStr(v, "tool_id");
      ev.Status = "running";
      ev.Command = true;
      if (const json::value* p = JsonGet(v, "parameters")) ev.Description = JsonStr(*p, "command");
      shell_started_[ev.ID] = unix_ms();
      req_.OnAgent(ev);
    }
  } else if (type == "tool_result") {
    std::string id = JsonStr(v, "tool_id");
    if (auto it = shell_started_.find(id); it != shell_started_.end() && req_.OnAgent) {
      AgentEvent ev;
      ev.ID = id;
      ev.Command = true;
      ev.Status = JsonStr(v, "status") == "success" ? "done" : "error";
      ev.DurationMs = unix_ms() - it->second;
      shell_started_.erase(it);
      req_.OnAgent(ev);
    }
  } else if (type == "error") {
    last_error = JsonStr(v, "message");
  } else if (type == "result") {
    done = true;
    endSegment();
    if (const json::value* stats = JsonGet(v, "stats")) {
      res.InputTokens = JsonInt(*stats, "input_tokens");
      res.OutputTokens = JsonInt(*stats, "output_tokens");
      res.DurationMs = JsonInt(*stats, "duration_ms");
      if (req_.OnUsage && (res.InputTokens > 0 || res.OutputTokens > 0)) req_.OnUsage(res.InputTokens, res.OutputTokens);
    }
    if (JsonStr(v, "status") != "success") {
      std::string msg;
      if (const json::value* e = JsonGet(v, "error")) msg = JsonStr(*e, "message");
      if (msg.empty()) msg = last_error.empty() ? std::string("gemini turn failed") : last_error;
      res.IsError = true;
      res.Summary = msg;
      err = base::Error(msg);
    }
  }
}

std::string LegacyGeminiBin(const std::string& setting, std::string_view opt_in, bool on_path) {
  if (!setting.empty()) return setting;
  if (!opt_in.empty() && on_path) return "gemini";
  return "";
}

std::string Gemini::BinPath() const {
  auto p = base::look_path(geminiBin(Bin));
  return p ? *p : std::string();
}

std::vector<std::string> Gemini::argv(const Request& req) const {
  std::vector<std::string> a = {geminiBin(Bin), "--output-format", "stream-json"};
  if (!req.Model.empty() && req.Model != "default") a.insert(a.end(), {"-m", req.Model});
  if (!req.SessionID.empty() && !req.OneShot) a.insert(a.end(), {"--resume", req.SessionID});
  // Headless runs ask nobody: what the mode does not allow is refused.
  a.insert(a.end(), {"--approval-mode", req.PermissionMode == "bypassPermissions" ? "yolo" : "default"});
  // The window's folder is the user's choice; headless runs refuse folders not trusted yet.
  a.push_back("--skip-trust");
  return a;
}

RunResult Gemini::Run(const base::Context& ctx, const Request& req, const OutputFunc& out) {
  RunResult rr;
  auto failed = [&](base::Error e) {
    rr.err = std::move(e);
    return rr;
  };
  if (ctx.done()) return failed(ctx.err());
  base::Environ env = Env ? *Env : base::Environ::current();
  RouteCleanup route_cleanup;
  std::vector<std::string> prefix;
  if (Route) {
    auto r = Route(InstanceID.empty() ? std::string("gemini") : InstanceID, std::move(env), req.Dir);
    if (!r) return failed(r.error());
    env = std::move(r->env);
    route_cleanup.fn = std::move(r->cleanup);
    prefix = std::move(r->prefix);
  }
  base::ProcessSpec invocation;
  invocation.argv = prefix;
  for (auto& a : argv(req)) invocation.argv.push_back(a);
  invocation.env = std::move(env);
  invocation.dir = req.Dir;
  RpcSettings rs;
  rs.kill_grace = Settings.kill_grace;
  rs.max_line = Settings.max_line;
  auto started = StartRpcChild(invocation, false, rs);
  if (!started) return failed(started.error().wrap("start gemini"));
  RpcChild& child = **started;

  GeminiTurn turn(req, out);
  if (auto st = child.writeAndClose(req.Prompt); !st) {
    child.stop();
    return failed(st.error().wrap("write the prompt to gemini"));
  }
  while (!turn.done) {
    auto line = child.nextLine(ctx);
    if (!line) {
      child.stop();
      turn.endSegment();
      rr.result = turn.res;
      if (ctx.done()) return failed(ctx.err());
      std::string msg = line.error().message();
      if (!turn.last_error.empty()) msg = turn.last_error + " (" + msg + ")";
      return failed(base::Error("gemini ended without a result: " + msg));
    }
    turn.line(*line);
  }
  rr.result = turn.res;
  // Let it write its session out before it is ended.
  {
    auto [wctx, cancel] = ctx.with_timeout(Settings.exit_wait);
    while (child.nextLine(wctx)) {
    }
    cancel();
  }
  child.stop();
  if (ctx.done()) return failed(ctx.err());
  rr.err = turn.err;
  return rr;
}

}  // namespace zvt::executor
