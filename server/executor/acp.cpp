#include "server/executor/acp.hpp"

#include <unistd.h>

#include <map>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/executor/caps.hpp"
#include "server/executor/codex_rpc.hpp"
#include "server/executor/turn_readers.hpp"

namespace zvt::executor {

namespace json = boost::json;

namespace {

inline constexpr int kMethodNotFound = -32601;
inline constexpr int kAuthRequired = -32000;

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

// The option of a permission request to answer with: the first of the wanted kinds, in
// order; empty when the request offers none of them.
std::string pickOption(const json::value& params, bool allow) {
  const json::value* opts = JsonGet(params, "options");
  if (opts == nullptr || !opts->is_array()) return "";
  const char* wanted[2] = {allow ? "allow_once" : "reject_once", allow ? "allow_always" : "reject_always"};
  for (const char* kind : wanted)
    for (auto& o : opts->as_array())
      if (JsonStr(o, "kind") == kind) {
        std::string id = JsonStr(o, "optionId");
        if (!id.empty()) return id;
      }
  return "";
}

std::string permissionResult(const std::string& option_id) {
  std::string out;
  base::JsonWriter w(out);
  w.begin_object();
  w.key("outcome");
  w.begin_object();
  if (option_id.empty()) {
    w.field("outcome", "cancelled");
  } else {
    w.field("outcome", "selected");
    w.field("optionId", option_id);
  }
  w.end_object();
  w.end_object();
  return out;
}

// A request answered while everything else that arrives goes to the turn.
base::Result<RpcMessage> call(const base::Context& ctx, RpcChild& child, ACPTurn& turn, std::string_view method,
                              std::string_view params) {
  auto id = child.request(method, params);
  if (!id) return base::Fail(id.error());
  for (;;) {
    auto m = child.next(ctx);
    if (!m) return base::Fail(m.error());
    if (m->kind == RpcMessage::Response && m->id.is_int64() && m->id.as_int64() == *id) return m;
    ZVT_TRYV(turn.handle(*m));
  }
}

std::string sessionParams(const std::string& session_id, const std::string& cwd) {
  std::string out;
  base::JsonWriter w(out);
  w.begin_object();
  if (!session_id.empty()) w.field("sessionId", session_id);
  w.field("cwd", cwd);
  // The agent is given no MCP servers of ours.
  w.key("mcpServers");
  w.begin_array();
  w.end_array();
  w.end_object();
  return out;
}

// The id of a sign-in method that takes the key from the environment.
std::string keyAuthMethod(const json::value& init) {
  const json::value* methods = JsonGet(init, "authMethods");
  if (methods == nullptr || !methods->is_array()) return "";
  for (auto& m : methods->as_array()) {
    std::string id = base::ascii_lower(JsonStr(m, "id"));
    if (id.find("api-key") != std::string::npos || id.find("api_key") != std::string::npos ||
        id.find("apikey") != std::string::npos)
      return JsonStr(m, "id");
  }
  return "";
}

// Finds the session's configuration option of a category ("model", "thought_level").
std::string configOptionId(const json::value& session, std::string_view category) {
  const json::value* opts = JsonGet(session, "configOptions");
  if (opts == nullptr || !opts->is_array()) return "";
  for (auto& o : opts->as_array())
    if (JsonStr(o, "category") == category) return JsonStr(o, "id");
  return "";
}

}  // namespace

base::Status ACPTurn::handle(RpcMessage& m) {
  if (m.kind == RpcMessage::Request) return answer(m);
  if (m.kind != RpcMessage::Notification || m.method != "session/update" || replaying) return base::Ok();
  if (!session_id.empty() && JsonStr(m.params, "sessionId") != session_id) return base::Ok();
  const json::value* u = JsonGet(m.params, "update");
  if (u == nullptr) return base::Ok();
  std::string kind = JsonStr(*u, "sessionUpdate");
  if (kind == "agent_message_chunk") {
    const json::value* c = JsonGet(*u, "content");
    if (c != nullptr && JsonStr(*c, "type") == "text") {
      std::string text = StripNul(JsonStr(*c, "text"));
      if (!text.empty()) {
        segment_ += text;
        if (out_) out_(text);
      }
    }
  } else if (kind == "tool_call" || kind == "tool_call_update") {
    endSegment();
    onTool(*u, kind == "tool_call");
  } else if (kind == "usage_update") {
    int64_t used = JsonInt(*u, "used");
    if (used > 0) {
      res.InputTokens = used;
      if (req_.OnUsage) req_.OnUsage(used, res.OutputTokens);
    }
    if (const json::value* cost = JsonGet(*u, "cost"); cost != nullptr && JsonStr(*cost, "currency") == "USD") {
      if (const json::value* a = JsonGet(*cost, "amount"); a != nullptr && a->is_number())
        res.CostUSD = a->to_number<double>();
    }
  }
  return base::Ok();
}

void ACPTurn::endSegment() {
  if (base::trim_space(segment_).empty()) {
    segment_.clear();
    return;
  }
  res.Texts.push_back(segment_);
  res.Summary = segment_;
  segment_.clear();
}

void ACPTurn::onTool(const json::value& u, bool first) {
  std::string id = JsonStr(u, "toolCallId");
  if (id.empty()) return;
  if (first) kinds_[id] = JsonStr(u, "kind");
  if (std::string title = JsonStr(u, "title"); !title.empty()) titles_[id] = title;
  if (!req_.OnAgent || kinds_[id] != "execute") return;
  std::string status = JsonStr(u, "status");
  AgentEvent ev;
  ev.ID = id;
  ev.Command = true;
  ev.Description = titles_[id];
  if (first || status == "pending" || status == "in_progress") {
    if (started_.count(id) && !first) return;
    started_[id] = unix_ms();
    ev.Status = "running";
  } else if (status == "completed" || status == "failed") {
    ev.Status = status == "completed" ? "done" : "error";
    if (started_.count(id)) ev.DurationMs = unix_ms() - started_[id];
  } else {
    return;
  }
  req_.OnAgent(ev);
}

base::Status ACPTurn::answer(RpcMessage& m) {
  if (m.method != "session/request_permission")
    return to_.respondError(m.id, kMethodNotFound, "not supported by this client");
  endSegment();
  if (cancelling) return to_.respond(m.id, permissionResult(""));
  const json::value* tc = JsonGet(m.params, "toolCall");
  std::string tool_id = tc != nullptr ? JsonStr(*tc, "toolCallId") : std::string();
  std::string name = tc != nullptr ? JsonStr(*tc, "title") : std::string();
  if (name.empty() && tc != nullptr) name = JsonStr(*tc, "kind");
  if (name.empty() && !tool_id.empty()) name = titles_[tool_id];
  std::string input = "{}";
  if (tc != nullptr) {
    if (const json::value* raw = JsonGet(*tc, "rawInput"); raw != nullptr && !raw->is_null())
      input = JsonText(*raw);
    else
      input = JsonText(*tc);
  }
  bool allow = false;
  if (req_.PermissionMode == "bypassPermissions")
    allow = true;
  else if (req_.OnApproval)
    allow = req_.OnApproval(tool_id, name, input);
  return to_.respond(m.id, permissionResult(pickOption(m.params, allow)));
}

std::string ReadACPKey(const std::string& home) {
  if (home.empty()) return "";
  auto text = base::read_file(base::path_join(home, "orvane-key"));
  if (!text) return "";
  return std::string(base::trim_space(*text));
}

std::string_view ACPKeyVar(std::string_view kind) {
  if (kind == "gemini") return "GEMINI_API_KEY";
  if (kind == "grok") return "XAI_API_KEY";
  if (kind == "copilot") return "COPILOT_GITHUB_TOKEN";
  return "";
}

std::vector<ModelChoice> ACP::Models(const base::Context& ctx) {
  if (!IsACPKind(Kind)) return {};
  auto [tctx, cancel] = ctx.with_timeout(Settings.models_timeout);
  struct Cancel {
    base::CancelFunc fn;
    ~Cancel() { fn(); }
  } cancel_at_end{cancel};
  // An empty folder of its own, so the agent reads no project for it.
  char tmpl[] = "/tmp/zvt-acp-models-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return {};
  struct RemoveDir {
    std::string dir;
    ~RemoveDir() { ::rmdir(dir.c_str()); }
  } remove_dir{tmpl};
  base::Environ env = turnEnv();
  RouteCleanup route_cleanup;
  std::vector<std::string> prefix;
  if (Route) {
    auto r = Route(InstanceID.empty() ? Kind : InstanceID, std::move(env), tmpl);
    if (!r) return {};
    env = std::move(r->env);
    route_cleanup.fn = std::move(r->cleanup);
    prefix = std::move(r->prefix);
  }
  base::ProcessSpec invocation;
  invocation.argv = prefix;
  for (auto& a : argv()) invocation.argv.push_back(a);
  invocation.env = std::move(env);
  invocation.dir = tmpl;
  RpcSettings rs;
  rs.kill_grace = Settings.kill_grace;
  auto started = StartRpcChild(invocation, true, rs);
  if (!started) return {};
  RpcChild& child = **started;
  Request none;
  OutputFunc no_output;
  ACPTurn turn(none, no_output, child);
  turn.replaying = true;  // nothing of this session is shown
  auto init = call(tctx, child, turn, "initialize",
                   R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},"clientInfo":{"name":"zvt","version":"1.0"}})");
  if (!init || init->is_error || JsonInt(init->result, "protocolVersion") != 1) return {};
  auto r = call(tctx, child, turn, "session/new", sessionParams("", tmpl));
  child.stop();
  if (!r || r->is_error) return {};
  std::vector<ModelChoice> models;
  if (const json::value* opts = JsonGet(r->result, "configOptions"); opts != nullptr && opts->is_array()) {
    for (auto& o : opts->as_array()) {
      if (JsonStr(o, "category") != "model") continue;
      if (const json::value* list = JsonGet(o, "options"); list != nullptr && list->is_array())
        for (auto& m : list->as_array()) {
          ModelChoice c;
          c.id = JsonStr(m, "value");
          c.name = JsonStr(m, "name");
          if (!c.id.empty()) models.push_back(std::move(c));
        }
    }
  }
  if (models.empty())
    if (const json::value* ms = JsonGet(r->result, "models"))
      if (const json::value* list = JsonGet(*ms, "availableModels"); list != nullptr && list->is_array())
        for (auto& m : list->as_array()) {
          ModelChoice c;
          c.id = JsonStr(m, "modelId");
          c.name = JsonStr(m, "name");
          if (!c.id.empty()) models.push_back(std::move(c));
        }
  return models;
}

std::string ACP::BinPath() const {
  auto p = base::look_path(argv().front());
  return p ? *p : std::string();
}

std::vector<std::string> ACP::argv() const {
  std::string bin = Bin;
  if (bin.empty()) {
    const ACPSpec* desc = LookupACP(Kind);
    bin = desc != nullptr ? std::string(desc->Bin) : Kind;
  }
  if (Kind == "copilot") return {bin, "--acp", "--stdio"};
  return {bin, "--acp"};
}

base::Environ ACP::turnEnv() const {
  base::Environ env = Env ? *Env : base::Environ::current();
  if (const ACPSpec* desc = LookupACP(Kind))
    for (auto e : desc->Env) {
      size_t eq = e.find('=');
      if (eq != std::string_view::npos) env.set(e.substr(0, eq), e.substr(eq + 1));
    }
  if (std::string key = ReadACPKey(Home); !key.empty())
    if (std::string_view var = ACPKeyVar(Kind); !var.empty()) env.set(var, key);
  return env;
}

RunResult ACP::Run(const base::Context& ctx, const Request& req, const OutputFunc& out) {
  RunResult rr;
  auto failed = [&](base::Error e) {
    rr.err = std::move(e);
    return rr;
  };
  if (ctx.done()) return failed(ctx.err());
  if (!IsACPKind(Kind)) return failed(base::Error(fmt::format("{} is not an ACP agent", base::quote(Kind))));
  std::string cwd = req.Dir;
  if (cwd.empty() || cwd.front() != '/') {
    char buf[4096];
    std::string here = ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string("/");
    cwd = cwd.empty() ? here : base::path_join(here, cwd);
  }

  base::Environ env = turnEnv();
  RouteCleanup route_cleanup;
  std::vector<std::string> prefix;
  if (Route) {
    auto r = Route(InstanceID.empty() ? Kind : InstanceID, std::move(env), req.Dir);
    if (!r) return failed(r.error());
    env = std::move(r->env);
    route_cleanup.fn = std::move(r->cleanup);
    prefix = std::move(r->prefix);
  }
  base::ProcessSpec invocation;
  invocation.argv = prefix;
  for (auto& a : argv()) invocation.argv.push_back(a);
  invocation.env = std::move(env);
  invocation.dir = req.Dir;
  RpcSettings rs;
  rs.kill_grace = Settings.kill_grace;
  rs.max_line = Settings.max_line;
  auto started = StartRpcChild(invocation, true, rs);
  if (!started) return failed(started.error().wrap("start " + argv().front()));
  RpcChild& child = **started;
  ACPTurn turn(req, out, child);
  auto finish = [&](base::Error e) {
    child.stop();
    turn.endSegment();
    rr.result = turn.res;
    if (ctx.done()) e = ctx.err();
    return failed(std::move(e));
  };

  std::string init_params;
  {
    base::JsonWriter w(init_params);
    w.begin_object();
    w.field("protocolVersion", 1);
    w.key("clientCapabilities");
    w.begin_object();
    w.key("fs");
    w.begin_object();
    w.field("readTextFile", false);
    w.field("writeTextFile", false);
    w.end_object();
    w.field("terminal", false);
    w.end_object();
    w.key("clientInfo");
    w.begin_object();
    w.field("name", "zvt");
    w.field("version", "1.0");
    w.end_object();
    w.end_object();
  }
  auto init = call(ctx, child, turn, "initialize", init_params);
  if (!init) return finish(init.error().wrap("initialize"));
  if (init->is_error) return finish(base::Error("initialize: " + init->error_message));
  if (int64_t v = JsonInt(init->result, "protocolVersion"); v != 1)
    return finish(base::Error(fmt::format("the agent speaks ACP version {}, not 1", v)));
  bool can_load = false;
  if (const json::value* caps = JsonGet(init->result, "agentCapabilities"))
    if (const json::value* l = JsonGet(*caps, "loadSession"); l != nullptr && l->is_bool()) can_load = l->as_bool();
  bool authed = false;
  auto authenticate = [&]() -> bool {
    std::string method = keyAuthMethod(init->result);
    if (authed || method.empty() || (ReadACPKey(Home).empty() && !invocation.env->has(ACPKeyVar(Kind)))) return false;
    authed = true;
    std::string p;
    base::JsonWriter w(p);
    w.begin_object();
    w.field("methodId", method);
    w.end_object();
    auto r = call(ctx, child, turn, "authenticate", p);
    return r && !r->is_error;
  };

  // The session: the window's one loaded (its history replayed, and not shown), else new.
  json::value session;
  bool loaded = false;
  if (!req.SessionID.empty() && can_load) {
    turn.replaying = true;
    auto r = call(ctx, child, turn, "session/load", sessionParams(req.SessionID, cwd));
    if (r && r->is_error && r->error_code == kAuthRequired && authenticate())
      r = call(ctx, child, turn, "session/load", sessionParams(req.SessionID, cwd));
    turn.replaying = false;
    if (!r) return finish(r.error().wrap("session/load"));
    if (!r->is_error) {
      loaded = true;
      turn.session_id = req.SessionID;
      session = r->result;
    } else {
      base::logf("{}: session {} could not be loaded ({}); starting a new one", InstanceID, req.SessionID,
                 r->error_message);
    }
  }
  if (!loaded) {
    auto r = call(ctx, child, turn, "session/new", sessionParams("", cwd));
    if (r && r->is_error && r->error_code == kAuthRequired && authenticate())
      r = call(ctx, child, turn, "session/new", sessionParams("", cwd));
    if (!r) return finish(r.error().wrap("session/new"));
    if (r->is_error) return finish(base::Error("session/new: " + r->error_message));
    turn.session_id = JsonStr(r->result, "sessionId");
    if (turn.session_id.empty()) return finish(base::Error("session/new: no session id"));
    session = r->result;
  }
  turn.res.SessionID = turn.session_id;

  // Model and effort, as configuration options when the agent offers them.
  auto setOption = [&](std::string_view category, const std::string& value) {
    if (value.empty() || value == "default") return;
    std::string id = configOptionId(session, category);
    std::string p;
    base::JsonWriter w(p);
    w.begin_object();
    w.field("sessionId", turn.session_id);
    if (!id.empty()) {
      w.field("configId", id);
      w.field("value", value);
    } else if (category == "model") {
      w.field("modelId", value);
    } else {
      return;
    }
    w.end_object();
    auto r = call(ctx, child, turn, id.empty() ? "session/set_model" : "session/set_config_option", p);
    if (r && r->is_error) base::vlogf("{}: {} {} not set: {}", InstanceID, category, value, r->error_message);
  };
  // Plan mode, when the agent has one of that name.
  if (req.PermissionMode == "plan")
    if (const json::value* modes = JsonGet(session, "modes"))
      if (const json::value* list = JsonGet(*modes, "availableModes"); list != nullptr && list->is_array())
        for (auto& m : list->as_array())
          if (JsonStr(m, "id") == "plan") {
            std::string p;
            base::JsonWriter w(p);
            w.begin_object();
            w.field("sessionId", turn.session_id);
            w.field("modeId", "plan");
            w.end_object();
            auto r = call(ctx, child, turn, "session/set_mode", p);
            if (r && r->is_error) base::vlogf("{}: plan mode not set: {}", InstanceID, r->error_message);
            break;
          }
  setOption("model", req.Model);
  setOption("thought_level", req.Effort);
  if (!req.Model.empty() && req.Model != "default") turn.res.Model = req.Model;
  if (ctx.done()) return finish(ctx.err());

  std::string prompt;
  {
    base::JsonWriter w(prompt);
    w.begin_object();
    w.field("sessionId", turn.session_id);
    w.key("prompt");
    w.begin_array();
    w.begin_object();
    w.field("type", "text");
    w.field("text", req.Prompt);
    w.end_object();
    w.end_array();
    w.end_object();
  }
  auto pid = child.request("session/prompt", prompt);
  if (!pid) return finish(pid.error());
  std::optional<RpcMessage> answer;
  std::optional<base::Context> grace_ctx;
  base::CancelFunc grace_cancel;
  while (!answer) {
    const base::Context& wait_ctx = grace_ctx ? *grace_ctx : ctx;
    auto m = child.next(wait_ctx);
    if (!m) {
      if (ctx.done() && !grace_ctx) {
        // Ask the agent to stop, and let it answer the prompt as cancelled.
        turn.cancelling = true;
        std::string p;
        base::JsonWriter w(p);
        w.begin_object();
        w.field("sessionId", turn.session_id);
        w.end_object();
        if (child.notify("session/cancel", p)) {
          auto [g, c] = base::Context::Background().with_timeout(Settings.cancel_grace);
          grace_ctx = g;
          grace_cancel = c;
          continue;
        }
      }
      if (grace_cancel) grace_cancel();
      return finish(m.error());
    }
    if (m->kind == RpcMessage::Response && m->id.is_int64() && m->id.as_int64() == *pid) {
      answer = std::move(*m);
      break;
    }
    if (auto st = turn.handle(*m); !st) {
      if (grace_cancel) grace_cancel();
      return finish(st.error());
    }
  }
  if (grace_cancel) grace_cancel();
  child.stop(!ctx.done());
  turn.endSegment();
  rr.result = turn.res;
  if (ctx.done()) {
    rr.err = ctx.err();
    return rr;
  }
  if (answer->is_error) {
    rr.result.IsError = true;
    rr.result.Summary = answer->error_message;
    rr.err = base::Error(answer->error_message);
    return rr;
  }
  if (const json::value* u = JsonGet(answer->result, "usage")) {
    int64_t in = JsonInt(*u, "inputTokens"), outp = JsonInt(*u, "outputTokens");
    if (in > 0 || outp > 0) {
      rr.result.InputTokens = in;
      rr.result.OutputTokens = outp;
      if (req.OnUsage) req.OnUsage(in, outp);
    }
  }
  std::string reason = JsonStr(answer->result, "stopReason");
  std::string stop_text;
  if (reason == "cancelled") {
    rr.err = base::Error(ErrInterrupted, std::string(ErrInterrupted.name));
  } else if (reason == "max_tokens") {
    stop_text = "the agent stopped: the model's output limit was reached";
  } else if (reason == "max_turn_requests") {
    stop_text = "the agent stopped: too many model requests in one turn";
  } else if (reason == "refusal") {
    stop_text = "the agent refused to continue";
  }
  if (!stop_text.empty()) {
    rr.result.IsError = true;
    rr.result.Summary = stop_text;
    rr.err = base::Error(stop_text);
  }
  return rr;
}

}  // namespace zvt::executor
