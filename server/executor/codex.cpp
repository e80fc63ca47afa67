/*
 * Runs turns against a codex app-server child over JSON-RPC and turns what it reports into
 * streamed text, agent events, usage and a RunResult. CodexRun drives a turn as a chain of
 * callbacks: launch, handshake, thread, turn, then one message after another until the turn
 * completes. Messages that arrive in between go to CodexTurn, which holds the turn's state and
 * answers approval requests. The model list takes the blocking Session instead, with a child of
 * its own. Both paths take their environment from turnEnv and pass it through the optional Route,
 * whose cleanup belongs to the caller.
 */
#include "server/executor/codex.hpp"

#include <algorithm>
#include <map>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/executor/child_turn.hpp"
#include "server/executor/codex_rpc.hpp"
#include "server/executor/netroute.hpp"
#include "server/executor/turn_readers.hpp"

namespace zvt::executor {

namespace json = boost::json;

namespace {

// JSON-RPC's code for an unknown method. It is sent to refuse requests from the engine, and looked
// for in the handshake to notice an engine that lacks a needed method.
inline constexpr int kMethodNotFound = -32601;

int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs fn when the scope ends, whichever return is taken. An empty fn is allowed, for the case
// without a route.
struct RouteCleanup {
  std::function<void()> fn;
  ~RouteCleanup() {
    if (fn) fn();
  }
};

std::string codexBin(const std::string& bin) { return bin.empty() ? std::string("codex") : bin; }

// Takes RPC method names, not tool names. A method added here must also be sorted in
// CodexTurn::answer, which tells commands from file changes and the older methods from the newer
// ones.
bool isKnownDecisionTool(std::string_view method) {
  return method == "item/commandExecution/requestApproval" || method == "item/fileChange/requestApproval" ||
         method == "execCommandApproval" || method == "applyPatchApproval";
}

// What the client says of itself.
std::string initializeParams() {
  std::string params;
  base::JsonWriter w(params);
  w.begin_object();
  w.key("clientInfo");
  w.begin_object();
  w.field("name", "zvt");
  w.field("title", "zvt");
  w.field("version", "1.0");
  w.end_object();
  w.key("capabilities");
  w.begin_object();
  w.field("experimentalApi", false);
  w.end_object();
  w.end_object();
  return params;
}

// One codex app-server for one turn or query.
class Session {
 public:
  explicit Session(std::unique_ptr<RpcChild> child) : child_(std::move(child)) {}
  RpcChild& child() { return *child_; }

  // Sends a request and waits for its answer; everything else that arrives meanwhile goes
  // to on_other.
  base::Result<RpcMessage> call(const base::Context& ctx, std::string_view method, std::string_view params,
                                const std::function<base::Status(RpcMessage&)>& on_other) {
    // The id returned here is what ties the answer to this request, since notifications and
    // requests from the engine share the same stream.
    auto id = child_->request(method, params);
    if (!id) return base::Fail(id.error());
    // There is no limit on how many other messages may pass. The loop ends with the matching
    // answer or with an error from next or on_other.
    for (;;) {
      auto m = child_->next(ctx);
      if (!m) return base::Fail(m.error());
      if (m->kind == RpcMessage::Response && m->id.is_int64() && m->id.as_int64() == *id) return m;
      if (on_other) {
        // Without on_other, requests from the engine are refused, so that it does not wait for a
        // reply, and everything else is dropped.
        auto st = on_other(*m);
        if (!st) return base::Fail(st.error());
      } else if (m->kind == RpcMessage::Request) {
        (void)child_->respondError(m->id, kMethodNotFound, "not supported by this client");
      }
    }
  }

  base::Status handshake(const base::Context& ctx) {
    auto r = call(ctx, "initialize", initializeParams(), nullptr);
    if (!r) return base::Fail(r.error().wrap("codex initialize"));
    if (r->is_error) return base::Failf("codex initialize: {}", r->error_message);
    // Sent only after a good answer to initialize; it closes the handshake, and requests such as
    // model/list come after it.
    return child_->notify("initialized", "");
  }

 private:
  std::unique_ptr<RpcChild> child_;
};

// The text of an approval's subject, as the tool input shown to the user.
std::string approvalInput(const json::value& params, bool command) {
  std::string out;
  base::JsonWriter w(out);
  w.begin_object();
  if (command) {
    const json::value* c = JsonGet(params, "command");
    // The command may be one string or a list of words: ["git","status"] is shown as "git status".
    // The joined text is for reading and has no quoting. With neither form the field is still
    // written, but empty.
    std::string cmd;
    if (c != nullptr && c->is_string()) {
      cmd = c->as_string();
    } else if (c != nullptr && c->is_array()) {
      std::vector<std::string> parts;
      for (auto& p : c->as_array())
        if (p.is_string()) parts.emplace_back(p.as_string());
      cmd = base::join(parts, " ");
    }
    w.field("command", cmd);
    if (std::string cwd = JsonStr(params, "cwd"); !cwd.empty()) w.field("cwd", cwd);
  } else {
    // The changes are passed on as the JSON that came in, whatever their shape.
    if (auto* ch = JsonGet(params, "changes"); ch != nullptr) {
      w.key("changes");
      w.raw(JsonText(*ch));
    }
    if (std::string root = JsonStr(params, "grantRoot"); !root.empty()) w.field("grantRoot", root);
  }
  if (std::string reason = JsonStr(params, "reason"); !reason.empty()) w.field("reason", reason);
  w.end_object();
  return out;
}

std::string approvalPolicy(const Request& req) {
  // With "never" the engine is told not to ask, and a one-shot request gets it in any permission
  // mode. Otherwise it may ask, and those requests reach CodexTurn::answer.
  if (req.OneShot || req.PermissionMode == "bypassPermissions") return "never";
  return "on-request";
}

}  // namespace

// Takes one message and updates the turn. The returned status fails only when a reply could not be
// sent. A turn that went wrong is recorded in completed and err instead, so callers must look at
// both.
base::Status CodexTurn::handle(RpcMessage& m) {
  if (m.kind == RpcMessage::Request) return answer(m);
  if (m.kind != RpcMessage::Notification) return base::Ok();
  const json::value& p = m.params;
  const std::string& meth = m.method;
  if (meth == "item/agentMessage/delta") {
    std::string item = JsonStr(p, "itemId");
    // A NUL opens a marker in the output stream, so it is taken out of the model's text before it
    // is passed on.
    std::string delta = StripNul(JsonStr(p, "delta"));
    if (!delta.empty()) {
      // Kept per item, so that the completed item can be compared with what was already shown.
      streamed_[item] += delta;
      if (out_) out_(delta);
    }
  } else if (meth == "item/started") {
    onItem(JsonGet(p, "item"), false);
  } else if (meth == "item/completed") {
    onItem(JsonGet(p, "item"), true);
  } else if (meth == "thread/tokenUsage/updated") {
    // A resumed thread reports its earlier usage before the turn starts.
    if (turn_id.empty() || JsonStr(p, "turnId") != turn_id) return base::Ok();
    const json::value* tu = JsonGet(p, "tokenUsage");
    const json::value* last = tu != nullptr ? JsonGet(*tu, "last") : nullptr;
    if (last == nullptr) return base::Ok();
    // "last" holds the figures of one step, so they are added up: steps of 100 and 150 input
    // tokens give 250. A sum that would overflow stays at the limit.
    res.InputTokens = base::saturating_add(res.InputTokens, JsonInt(*last, "inputTokens"));
    res.OutputTokens = base::saturating_add(res.OutputTokens, JsonInt(*last, "outputTokens"));
    // The callback gets the totals so far, not the increase.
    if (req_.OnUsage) req_.OnUsage(res.InputTokens, res.OutputTokens);
  } else if (meth == "model/rerouted") {
    ModelReroute r{JsonStr(p, "fromModel"), JsonStr(p, "toModel"), JsonStr(p, "reason"), JsonStr(p, "turnId")};
    // A reroute that names no target keeps the current model but is still put on record.
    if (!r.To.empty()) res.Model = r.To;
    res.Reroutes.push_back(std::move(r));
  } else if (meth == "error") {
    // This does not end the turn. The text is kept as a fallback for a failed completion that
    // brings no message of its own.
    if (const json::value* e = JsonGet(p, "error")) last_error_ = JsonStr(*e, "message");
  } else if (meth == "turn/started") {
    // The id can arrive here or in the answer to turn/start, whichever comes first, and the first
    // one stays.
    if (const json::value* t = JsonGet(p, "turn"); t != nullptr && turn_id.empty()) turn_id = JsonStr(*t, "id");
  } else if (meth == "turn/completed") {
    const json::value* t = JsonGet(p, "turn");
    if (t == nullptr) return base::Ok();
    std::string id = JsonStr(*t, "id");
    // The end of another turn on the same thread must not end this one. If either id is unknown,
    // the completion is accepted.
    if (!turn_id.empty() && !id.empty() && id != turn_id) return base::Ok();
    completed = true;
    res.DurationMs = JsonInt(*t, "durationMs");
    std::string status = JsonStr(*t, "status");
    // An interrupted turn gets an error kind of its own that callers can test for. A status other
    // than these two leaves err unset, and the turn counts as successful.
    if (status == "interrupted") {
      err = base::Error(ErrInterrupted, std::string(ErrInterrupted.name));
    } else if (status == "failed") {
      std::string msg;
      if (const json::value* e = JsonGet(*t, "error"); e != nullptr) msg = JsonStr(*e, "message");
      // The message is taken from the turn's own error, then from the last "error" notification,
      // then from a fixed text, so a failed turn is never without one.
      if (msg.empty()) msg = last_error_;
      if (msg.empty()) msg = "codex turn failed";
      res.IsError = true;
      res.Summary = msg;
      err = base::Error(msg);
    }
  }
  return base::Ok();
}

void CodexTurn::onItem(const json::value* item, bool done) {
  if (item == nullptr) return;
  std::string type = JsonStr(*item, "type");
  std::string id = JsonStr(*item, "id");
  if (type == "agentMessage" && done) {
    std::string text = StripNul(JsonStr(*item, "text"));
    // The completed item is authoritative; stream what the deltas did not already show.
    std::string& shown = streamed_[id];
    // If the deltas gave "Hel" and the item says "Hello", only "lo" is sent. If the full text does
    // not continue what was shown, nothing more is sent, because output cannot be taken back, but
    // the record below still gets the full text.
    if (text.size() > shown.size() && text.starts_with(shown)) {
      if (out_) out_(std::string_view(text).substr(shown.size()));
    } else if (shown.empty() && !text.empty()) {
      if (out_) out_(text);
    }
    if (!text.empty()) {
      res.addText(text);
      // Each finished message overwrites the last, so the summary ends up as the final one.
      res.Summary = text;
    }
  } else if (type == "commandExecution" && req_.OnAgent) {
    AgentEvent ev;
    ev.ID = id;
    ev.Command = true;
    ev.Description = JsonStr(*item, "command");
    if (!done) {
      ev.Status = "running";
      started_[id] = unix_ms();
    } else {
      std::string st = JsonStr(*item, "status");
      // A status other than "completed" is reported as an error.
      ev.Status = (st == "completed") ? "done" : "error";
      ev.DurationMs = JsonInt(*item, "durationMs");
      // The engine's own duration comes first. Our clock fills in only when that is 0 and the
      // start of the item was seen.
      if (ev.DurationMs == 0 && started_.count(id)) ev.DurationMs = unix_ms() - started_[id];
      if (const json::value* code = JsonGet(*item, "exitCode"); code != nullptr && code->is_int64())
        ev.Summary = fmt::format("exit code {}", code->as_int64());
    }
    req_.OnAgent(ev);
  }
}

base::Status CodexTurn::answer(RpcMessage& m) {
  // An unknown request still gets a reply, since the engine would otherwise wait for it.
  if (!isKnownDecisionTool(m.method)) return to_.respondError(m.id, kMethodNotFound, "not supported by this client");
  bool command = m.method == "item/commandExecution/requestApproval" || m.method == "execCommandApproval";
  std::string tool_id = JsonStr(m.params, "itemId");
  // Some requests name the item under callId instead of itemId.
  if (tool_id.empty()) tool_id = JsonStr(m.params, "callId");
  // The older approval methods speak another vocabulary.
  bool legacy = m.method == "execCommandApproval" || m.method == "applyPatchApproval";
  // With nobody to ask, the answer is no, and it is sent at once.
  if (!req_.OnApproval) return decide(m.id, legacy, false);
  std::string input = approvalInput(m.params, command);
  // With defer set, returning Ok means only that the question was handed on; the reply goes out
  // later through the stored callback. That callback copies the id, because the message is gone by
  // then, and uses this, so the turn must still exist. Without defer, the question below blocks
  // until it is answered.
  if (defer) {
    defer({tool_id, command ? "Bash" : "Edit", std::move(input),
           [this, id = m.id, legacy](bool allow) { return decide(id, legacy, allow); }});
    return base::Ok();
  }
  return decide(m.id, legacy, req_.OnApproval(tool_id, command ? "Bash" : "Edit", input));
}

base::Status CodexTurn::decide(const json::value& id, bool legacy, bool allow) {
  // Newer methods take "accept" or "decline", the older ones "approved" or "denied". The id goes
  // back as the JSON value that came in, so it need not be a number.
  std::string decision = legacy ? (allow ? "approved" : "denied") : (allow ? "accept" : "decline");
  std::string result;
  base::JsonWriter w(result);
  w.begin_object();
  w.field("decision", decision);
  w.end_object();
  return to_.respond(id, result);
}

// Turns an "mcpServers" configuration into the JSON table that openThread places under
// config.mcp_servers. An empty string means there are no servers, and the key is then left out.
base::Result<std::string> CodexMCPServers(std::string_view mcp_config,
                                          const std::vector<std::pair<std::string, std::string>>& extra_env) {
  std::string_view t = base::trim_space(mcp_config);
  if (t.empty()) return std::string();
  std::string text;
  // Text that opens with a brace is the configuration itself; anything else is taken as the path
  // of a file to read, up to kStateFileMax.
  if (t.starts_with("{")) {
    text = std::string(t);
  } else {
    auto f = base::read_placed(std::string(t), base::kStateFileMax);
    if (!f) return base::Fail(f.error().wrap("mcp config"));
    text = std::move(*f);
  }
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return base::Failf("mcp config: not a JSON object");
  const json::value* servers = JsonGet(v, "mcpServers");
  if (servers == nullptr || !servers->is_object() || servers->as_object().empty()) return std::string();
  // Sorted names, so the same configuration always gives the same table.
  std::vector<std::string> names;
  for (auto& kv : servers->as_object()) names.emplace_back(kv.key());
  std::sort(names.begin(), names.end());
  std::string out;
  base::JsonWriter w(out);
  w.begin_object();
  for (auto& name : names) {
    const json::value& s = servers->as_object().at(name);
    // An entry that is not an object is skipped, not treated as an error.
    if (!s.is_object()) continue;
    w.key(name);
    w.begin_object();
    std::string url = JsonStr(s, "url");
    // A server with a url counts as remote even without a type. It has no process and so gets no
    // environment; its headers go under the name http_headers.
    if (JsonStr(s, "type") == "http" || !url.empty()) {
      w.field("url", url);
      if (auto* h = JsonGet(s, "headers"); h != nullptr && h->is_object() && !h->as_object().empty()) {
        w.key("http_headers");
        w.raw(JsonText(*h));
      }
    } else {
      w.field("command", JsonStr(s, "command"));
      if (auto* a = JsonGet(s, "args"); a != nullptr && a->is_array() && !a->as_array().empty()) {
        w.key("args");
        w.raw(JsonText(*a));
      }
      json::object env;
      if (auto* e = JsonGet(s, "env"); e != nullptr && e->is_object()) env = e->as_object();
      // Extra variables replace those of the same name in the server's own entry, so a
      // configuration cannot undo the proxy of the route.
      for (auto& [k, v] : extra_env) env[k] = v;
      if (!env.empty()) {
        w.key("env");
        w.raw(JsonText(env));
      }
    }
    w.end_object();
  }
  w.end_object();
  return out;
}

EngineRouteFunc NetRouteForEngines() {
  return [](const std::string& account, base::Environ env, const std::string& dir) -> base::Result<EngineRoute> {
    // The mode travels along as a flag because CodexRun makes further checks on a proxy route
    // before it opens a thread.
    bool proxy = ResolveNetRoute(account).Mode == "proxy";
    auto launch = ApplyRoute(account, std::move(env), dir);
    if (!launch) return base::Fail(launch.error());
    EngineRoute r;
    r.env = std::move(launch->env);
    r.proxy = proxy;
    // Handed to the caller, who must keep it until the engine has ended: the engine runs on the
    // environment and prefix set up here.
    r.cleanup = std::move(launch->cleanup);
    r.prefix = std::move(launch->prefix);
    return r;
  };
}

std::string Codex::BinPath() const {
  auto p = base::look_path(codexBin(Bin));
  // An empty string means the program was not found.
  return p ? *p : std::string();
}

base::Environ Codex::turnEnv() const {
  // A given Env replaces the process environment and is not merged with it. Home is set last and
  // so wins over an inherited CODEX_HOME; without Home the inherited one stays.
  base::Environ env = Env ? *Env : base::Environ::current();
  if (!Home.empty()) env.set("CODEX_HOME", Home);
  return env;
}

namespace {

// One turn of a codex app-server: the handshake, the MCP server list on a proxy route, the
// thread, the turn and its notifications until it completes, then the graceful end.
class CodexRun : public RpcTurn {
 public:
  CodexRun(const Codex& codex, const base::Context& ctx, const Request& req, OutputFunc out, DoneFunc done)
      : RpcTurn(ctx, std::move(done), false), codex_(codex), req_(req), out_(std::move(out)) {}

  void open();

 private:
  // Ends the turn with an error, with what the turn had so far once it has begun.
  void fail(base::Error e) {
    RunResult rr;
    // turn_ is empty until the child has been launched, so earlier failures carry an empty result.
    if (turn_) rr.result = turn_->res;
    // Cancelling can surface first as some other failure, such as a closed connection. Once the
    // context is done its error is reported instead, so the caller sees the cause.
    if (child_ && ctx_.done()) e = ctx_.err();
    rr.err = std::move(e);
    end(std::move(rr), false);
  }
  Other other() {
    // Reads turn_ without a check, so it may be used only after open has created the turn.
    return [this](RpcMessage& m) { return turn_->handle(m); };
  }
  void handshake();
  void openThread();
  void startTurn();
  void follow();

  // The settings and the request are held by value, because the turn goes on in callbacks after
  // open has returned.
  Codex codex_;
  Request req_;
  OutputFunc out_;
  bool proxy_ = false;
  std::string mcp_;
  std::optional<CodexTurn> turn_;
};

void CodexRun::open() {
  // A turn cancelled before it began starts no child and sets up no route.
  if (ctx_.done()) return fail(ctx_.err());
  base::Environ env = codex_.turnEnv();
  std::vector<std::string> prefix;
  if (codex_.Route) {
    // The route is looked up by instance, with "codex" as the name when there is none. It takes
    // the environment and gives back the one to launch with.
    auto r = codex_.Route(codex_.InstanceID.empty() ? std::string("codex") : codex_.InstanceID, std::move(env),
                          req_.Dir);
    if (!r) return fail(r.error());
    env = std::move(r->env);
    proxy_ = r->proxy;
    cleanup_ = std::move(r->cleanup);
    prefix = std::move(r->prefix);
  }
  // This check comes before the launch, so a refused turn has sent nothing.
  if (proxy_ && !CodexDotEnvProxy(codex_.Home).empty())
    return fail(base::Error(ErrCodexDotEnvProxy, std::string(ErrCodexDotEnvProxy.name)));

  // Codex hands the servers it starts only a few variables of its own environment: on a
  // proxy route they get the route's proxy variables, or they would go around it.
  if (!req_.OneShot && !req_.Review) {
    std::vector<std::pair<std::string, std::string>> proxy_env;
    if (proxy_)
      for (auto name : kProxyVars)
        if (auto v = env.get(name)) proxy_env.emplace_back(std::string(name), *v);
    auto m = CodexMCPServers(req_.MCPConfig, proxy_env);
    if (!m) return fail(m.error());
    mcp_ = std::move(*m);
  }

  base::ProcessSpec invocation;
  invocation.argv = prefix;
  // The route's prefix comes first, so its program is the one launched, with codex and its
  // arguments behind it. With an empty prefix, codex is started directly.
  invocation.argv.insert(invocation.argv.end(), {codexBin(codex_.Bin), "app-server"});
  // The environment is moved away here, so the proxy variables had to be read from it before.
  invocation.env = std::move(env);
  invocation.dir = req_.Dir;
  RpcSettings rs;
  rs.kill_grace = codex_.Settings.kill_grace;
  rs.max_line = codex_.Settings.max_line;
  if (auto st = launchRpc(std::move(invocation), rs); !st) return fail(st.error().wrap("start codex"));
  // Needs the connection that launchRpc has just opened, and must come before the handshake, whose
  // later steps pass messages to turn_.
  turn_.emplace(req_, out_, *rpc_);
  // The user's answer may take long: it is waited for aside, and what the engine says
  // meanwhile waits behind it.
  turn_->defer = [this](PendingApproval a) {
    // Two lambdas use the pending approval, so each holds a copy. The request is reached through a
    // pointer into this object, which must therefore live until the answer is in.
    auto ask = [req = &req_, a] { return req->OnApproval(a.tool_id, a.tool, a.input); };
    aside(ask, [this, a](bool allow) {
      if (auto st = a.answer(allow); !st) fail(st.error());
    });
  };
  handshake();
}

void CodexRun::handshake() {
  call("initialize", initializeParams(), nullptr, [this](base::Result<RpcMessage> r) {
    if (!r) return fail(r.error().wrap("codex initialize"));
    if (r->is_error) return fail(base::Error(fmt::format("codex initialize: {}", r->error_message)));
    // The next step begins only after this notification has been sent.
    if (auto st = rpc_->notify("initialized", ""); !st) return fail(st.error());
    if (!proxy_) return openThread();
    // Every MCP server it starts must be known before anything is sent.
    call("mcpServerStatus/list", "{}", other(), [this](base::Result<RpcMessage> r) {
      if (!r) return fail(r.error());
      if (r->is_error && r->error_code == kMethodNotFound)
        return fail(base::Error(ErrCodexMCPUnknown, std::string(ErrCodexMCPUnknown.name)));
      openThread();
    });
  });
}

void CodexRun::openThread() {
  // The thread: resumed, forked or new.
  std::string params;
  {
    // The inner block ends the writer before its text is used.
    base::JsonWriter w(params);
    w.begin_object();
    if (!req_.SessionID.empty()) w.field("threadId", req_.SessionID);
    // "default" is a choice of the user interface and not a model name; leaving the field out lets
    // codex pick.
    if (!req_.Model.empty() && req_.Model != "default") w.field("model", req_.Model);
    if (!req_.Dir.empty()) w.field("cwd", req_.Dir);
    w.field("approvalPolicy", approvalPolicy(req_));
    // Plan mode changes nothing on disk.
    std::string sandbox =
        (req_.OneShot || req_.Review || req_.PermissionMode == "plan") ? std::string("read-only") : codex_.Sandbox;
    if (!sandbox.empty()) w.field("sandbox", sandbox);
    if (!req_.SystemAppend.empty()) w.field("developerInstructions", req_.SystemAppend);
    if (!mcp_.empty() || !req_.Verbosity.empty()) {
      w.key("config");
      w.begin_object();
      if (!mcp_.empty()) {
        w.key("mcp_servers");
        w.raw(mcp_);
      }
      if (!req_.Verbosity.empty()) w.field("model_verbosity", req_.Verbosity);
      w.end_object();
    }
    if (req_.OneShot || req_.Review) w.field("ephemeral", true);
    w.end_object();
  }
  // Fork has a meaning only together with a session: without a SessionID a new thread is started
  // even if Fork is set.
  std::string method = req_.SessionID.empty() ? "thread/start" : (req_.Fork ? "thread/fork" : "thread/resume");
  call(method, params, other(), [this, method](base::Result<RpcMessage> th) {
    if (!th) return fail(th.error());
    if (th->is_error) return fail(base::Error(fmt::format("codex {}: {}", method, th->error_message)));
    const json::value* thread = JsonGet(th->result, "thread");
    std::string thread_id = thread != nullptr ? JsonStr(*thread, "id") : std::string();
    if (thread_id.empty()) return fail(base::Error(fmt::format("codex {}: no thread id", method)));
    // The id is taken from the answer and not from the request, since a new or forked thread gets
    // an id that the request did not know. startTurn reads it from here.
    turn_->res.SessionID = thread_id;
    turn_->res.Model = JsonStr(th->result, "model");
    startTurn();
  });
}

void CodexRun::startTurn() {
  std::string tparams;
  {
    base::JsonWriter w(tparams);
    w.begin_object();
    w.field("threadId", turn_->res.SessionID);
    w.key("input");
    w.begin_array();
    w.begin_object();
    w.field("type", "text");
    w.field("text", req_.Prompt);
    w.end_object();
    w.end_array();
    if (!req_.Effort.empty() && req_.Effort != "default") w.field("effort", req_.Effort);
    w.end_object();
  }
  call("turn/start", tparams, other(), [this](base::Result<RpcMessage> ts) {
    if (!ts) return fail(ts.error());
    if (ts->is_error) return fail(base::Error(fmt::format("codex turn/start: {}", ts->error_message)));
    // A turn/started notification may have come before this answer and set the id already; it is
    // then left alone.
    if (const json::value* t = JsonGet(ts->result, "turn"); t != nullptr && turn_->turn_id.empty())
      turn_->turn_id = JsonStr(*t, "id");
    follow();
  });
}

void CodexRun::follow() {
  // Checked before waiting, because the turn can complete while the answer to turn/start is still
  // awaited. Waiting for one more message then might never end.
  if (turn_->completed) {
    // Its input ended, codex finishes its rollout and exits.
    return end({turn_->res, turn_->err}, true);
  }
  await([this](base::Result<RpcMessage> m) {
    if (!m) {
      // The connection closed without turn/completed, so the turn failed, even if text had already
      // been streamed.
      if (m.error().is(ErrRpcClosed)) return fail(m.error().wrap("codex ended before the turn did"));
      return fail(m.error());
    }
    if (auto st = turn_->handle(*m); !st) return fail(st.error());
    // Each call waits for a single message and then arms the next wait, so messages are handled in
    // order, one at a time.
    follow();
  });
}

}  // namespace

void Codex::Start(const base::Context& ctx, const Request& req, OutputFunc out, DoneFunc done) {
  StartChildTurn<CodexRun>(*this, ctx, req, std::move(out), std::move(done));
}

RunResult Codex::Run(const base::Context& ctx, const Request& req, const OutputFunc& out) {
  return WaitForTurn(*this, ctx, req, out);
}

std::vector<ModelChoice> Codex::Models(const base::Context& ctx) {
  // One timeout covers the handshake and the pages together, not each request.
  auto [tctx, cancel] = ctx.with_timeout(Settings.models_timeout);
  struct Cancel {
    base::CancelFunc fn;
    ~Cancel() { fn(); }
  } cancel_at_end{cancel};
  base::Environ env = turnEnv();
  // Declared before the session so that it is destroyed after it: the child goes first, then the
  // route it was using.
  RouteCleanup route_cleanup;
  std::vector<std::string> prefix;
  if (Route) {
    auto r = Route(InstanceID.empty() ? std::string("codex") : InstanceID, std::move(env), "");
    // From here on a failure gives an empty list instead of an error, so a caller cannot tell it
    // from an engine without models.
    if (!r) return {};
    env = std::move(r->env);
    route_cleanup.fn = std::move(r->cleanup);
    prefix = std::move(r->prefix);
  }
  base::ProcessSpec invocation;
  invocation.argv = prefix;
  invocation.argv.insert(invocation.argv.end(), {codexBin(Bin), "app-server"});
  invocation.env = std::move(env);
  RpcSettings rs;
  rs.kill_grace = Settings.kill_grace;
  auto child = StartRpcChild(invocation, false, rs);
  if (!child) return {};
  Session s(std::move(*child));
  if (!s.handshake(tctx)) return {};
  std::vector<ModelChoice> models;
  std::string cursor;
  // The limit of 20 pages ends the loop even if the engine keeps returning a cursor.
  for (int page = 0; page < 20; ++page) {
    std::string params;
    base::JsonWriter w(params);
    w.begin_object();
    if (!cursor.empty()) w.field("cursor", cursor);
    w.end_object();
    auto r = s.call(tctx, "model/list", params, nullptr);
    // An error on a later page ends the query but keeps the models already read.
    if (!r || r->is_error) break;
    const json::value* data = JsonGet(r->result, "data");
    if (data == nullptr || !data->is_array()) break;
    for (auto& m : data->as_array()) {
      ModelChoice c;
      c.id = JsonStr(m, "model");
      // Entries without "model" fall back to "id"; with neither they are skipped, as there would
      // be nothing to select them by.
      if (c.id.empty()) c.id = JsonStr(m, "id");
      if (c.id.empty()) continue;
      c.name = JsonStr(m, "displayName");
      if (auto* ef = JsonGet(m, "supportedReasoningEfforts"); ef != nullptr && ef->is_array())
        for (auto& e : ef->as_array()) {
          // An effort may be a plain string or an object that holds it in reasoningEffort.
          std::string name = e.is_string() ? std::string(e.as_string()) : JsonStr(e, "reasoningEffort");
          if (!name.empty()) c.efforts.push_back(name);
        }
      models.push_back(std::move(c));
    }
    cursor = JsonStr(r->result, "nextCursor");
    if (cursor.empty()) break;
  }
  return models;
}

}  // namespace zvt::executor
