/*
 * Runs a coding agent as a child process and exchanges ACP messages with it, either for one prompt
 * turn or to list its models. A turn goes through ACPRun as a chain of callbacks: initialize, load
 * or create a session, set mode and options, prompt, wait for the answer. One stage's reply starts
 * the next, so their order is fixed. Models takes a shorter, blocking path through call(). Both
 * hand what arrives in between to ACPTurn, which gathers text, tool events and usage into res and
 * answers permission requests.
 */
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
#include "server/executor/child_turn.hpp"
#include "server/executor/codex_rpc.hpp"
#include "server/executor/turn_readers.hpp"

namespace zvt::executor {

namespace json = boost::json;

namespace {

// The JSON-RPC code for an unknown method, sent back for agent requests that answer() does not
// serve.
inline constexpr int kMethodNotFound = -32601;
// The error code that makes callSignedIn try a sign-in; other codes go straight to its caller.
inline constexpr int kAuthRequired = -32000;

// Runs fn when the scope ends, on early returns too. An empty fn means there is nothing to undo.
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
  // The kinds form the outer loop, so the order in which the agent lists its options does not
  // matter: offered allow_always "a" and then allow_once "b", a yes answers "b", the narrower
  // grant.
  for (const char* kind : wanted)
    for (auto& o : opts->as_array())
      if (JsonStr(o, "kind") == kind) {
        std::string id = JsonStr(o, "optionId");
        if (!id.empty()) return id;
      }
  return "";
}

// Takes what pickOption returns as it is: an empty id, meaning no fitting option, becomes the
// "cancelled" outcome, so the agent gets a well-formed answer in that case too.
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
    // A response with another id falls through to handle(), which ignores responses. Requests must
    // be served here as well, since the agent may hold its reply until they are answered.
    if (m->kind == RpcMessage::Response && m->id.is_int64() && m->id.as_int64() == *id) return m;
    ZVT_TRYV(turn.handle(*m));
  }
}

std::string sessionParams(const std::string& session_id, const std::string& cwd) {
  std::string out;
  base::JsonWriter w(out);
  w.begin_object();
  // Left out for session/new, where the agent picks the id; present for session/load.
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
    // Lowercased for the comparison alone. The id goes back to the agent as it spelled it:
    // "Use-API-Key" matches "api-key" and is returned as "Use-API-Key".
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
  // Requests are taken before the replaying check, so one that arrives while history is replayed
  // is still answered.
  if (m.kind == RpcMessage::Request) return answer(m);
  if (m.kind != RpcMessage::Notification || m.method != "session/update" || replaying) return base::Ok();
  // Until a session is opened session_id is empty, and updates are not filtered by session.
  if (!session_id.empty() && JsonStr(m.params, "sessionId") != session_id) return base::Ok();
  const json::value* u = JsonGet(m.params, "update");
  if (u == nullptr) return base::Ok();
  std::string kind = JsonStr(*u, "sessionUpdate");
  if (kind == "agent_message_chunk") {
    const json::value* c = JsonGet(*u, "content");
    if (c != nullptr && JsonStr(*c, "type") == "text") {
      std::string text = StripNul(JsonStr(*c, "text"));
      if (!text.empty()) {
        // Text goes two ways: to out_ at once as it streams, and into segment_, which becomes part
        // of the result when the segment ends.
        segment_ += text;
        if (out_) out_(text);
      }
    }
  } else if (kind == "tool_call" || kind == "tool_call_update") {
    // A tool call divides the agent's text, so what it said before the call and after it become
    // separate segments.
    endSegment();
    onTool(*u, kind == "tool_call");
  } else if (kind == "usage_update") {
    int64_t used = JsonInt(*u, "used");
    if (used > 0) {
      // Each report replaces the previous count and is not added to it: 900 and then 1500 leaves
      // 1500. A zero or missing value keeps the last one.
      res.InputTokens = used;
      if (req_.OnUsage) req_.OnUsage(used, res.OutputTokens);
    }
    // CostUSD has no currency of its own, so amounts in another currency are skipped rather than
    // converted.
    if (const json::value* cost = JsonGet(*u, "cost"); cost != nullptr && JsonStr(*cost, "currency") == "USD") {
      if (const json::value* a = JsonGet(*cost, "amount"); a != nullptr && a->is_number())
        res.CostUSD = a->to_number<double>();
    }
  }
  return base::Ok();
}

// Closes the running text segment. Summary is overwritten by each one that is not blank, so it
// ends up as the last: "Looking", a tool call, then "Done" gives the summary "Done", with both
// passed to addText. Calling it with nothing gathered changes nothing, so callers need not check
// first.
void ACPTurn::endSegment() {
  if (base::trim_space(segment_).empty()) {
    segment_.clear();
    return;
  }
  res.addText(segment_);
  res.Summary = segment_;
  segment_.clear();
}

void ACPTurn::onTool(const json::value& u, bool first) {
  std::string id = JsonStr(u, "toolCallId");
  if (id.empty()) return;
  // An update may carry little more than the id and a status, so kind and title are remembered by
  // id. The kind is taken from the first message alone; a later title replaces an earlier one.
  if (first) kinds_[id] = JsonStr(u, "kind");
  if (std::string title = JsonStr(u, "title"); !title.empty()) titles_[id] = title;
  // Agent events are sent for command executions alone; other tools stop here after their title
  // has been noted.
  if (!req_.OnAgent || kinds_[id] != "execute") return;
  std::string status = JsonStr(u, "status");
  AgentEvent ev;
  ev.ID = id;
  ev.Command = true;
  ev.Description = titles_[id];
  if (first || status == "pending" || status == "in_progress") {
    // A call is announced as running once, however many progress updates follow. Announced at 1000
    // ms, in_progress at 1200 and completed at 4000 gives one "running" and one "done" with
    // DurationMs 3000.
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

// Answers a request from the agent. Permission is the one kind served; the rest get an error
// reply, so the agent is not left waiting. This agrees with the handshake, which declares no file
// or terminal support.
base::Status ACPTurn::answer(RpcMessage& m) {
  if (m.method != "session/request_permission")
    return to_.respondError(m.id, kMethodNotFound, "not supported by this client");
  // The text before the question is closed as a segment of its own, as it is before a tool call.
  endSegment();
  // After session/cancel nobody is asked any more: the empty id yields the "cancelled" outcome.
  if (cancelling) return to_.respond(m.id, permissionResult(""));
  const json::value* tc = JsonGet(m.params, "toolCall");
  std::string tool_id = tc != nullptr ? JsonStr(*tc, "toolCallId") : std::string();
  std::string name = tc != nullptr ? JsonStr(*tc, "title") : std::string();
  // The name shown falls back from the request's own title to its kind, then to the title
  // remembered from earlier updates of the same call.
  if (name.empty() && tc != nullptr) name = JsonStr(*tc, "kind");
  if (name.empty() && !tool_id.empty()) name = titles_[tool_id];
  std::string input = "{}";
  if (tc != nullptr) {
    if (const json::value* raw = JsonGet(*tc, "rawInput"); raw != nullptr && !raw->is_null())
      input = JsonText(*raw);
    else
      input = JsonText(*tc);
  }
  // Stays false when there is neither a bypass nor an approval callback, so an unattended turn
  // rejects.
  bool allow = false;
  if (req_.PermissionMode == "bypassPermissions") {
    allow = true;
  } else if (req_.OnApproval && defer) {
    // The answer is sent after this function has returned, so the id and params are copied into
    // the closure rather than read from m. It also holds this, so the turn must outlive the
    // pending approval.
    defer({tool_id, name, std::move(input), [this, id = m.id, params = m.params](bool allow) {
             return to_.respond(id, permissionResult(pickOption(params, allow)));
           }});
    return base::Ok();
  } else if (req_.OnApproval) {
    allow = req_.OnApproval(tool_id, name, input);
  }
  return to_.respond(m.id, permissionResult(pickOption(m.params, allow)));
}

// An unreadable file and a blank one both give "", which callers take as no stored key. Trimming
// matters because a trailing newline would otherwise become part of the variable's value.
std::string ReadACPKey(const std::string& home) {
  if (home.empty()) return "";
  auto text = base::read_placed(base::path_join(home, "orvane-key"), base::kStateFileMax);
  if (!text) return "";
  return std::string(base::trim_space(*text));
}

// The views point at string literals, so they stay valid for the whole run. An empty result means
// the kind has no key variable here, and turnEnv then sets none.
std::string_view ACPKeyVar(std::string_view kind) {
  if (kind == "gemini") return "GEMINI_API_KEY";
  if (kind == "grok") return "XAI_API_KEY";
  if (kind == "copilot") return "COPILOT_GITHUB_TOKEN";
  return "";
}

// Opens a throwaway session just to read which models it offers. Any failure on the way gives an
// empty list, so a caller cannot tell an error from an agent that lists none.
std::vector<ModelChoice> ACP::Models(const base::Context& ctx) {
  if (!IsACPKind(Kind)) return {};
  auto [tctx, cancel] = ctx.with_timeout(Settings.models_timeout);
  // The guards in this function unwind in reverse order of declaration: the child's handle goes
  // first, then the route's cleanup, the folder, and last the timeout. Moving a declaration
  // changes what is still in place while the child ends.
  struct Cancel {
    base::CancelFunc fn;
    ~Cancel() { fn(); }
  } cancel_at_end{cancel};
  // An empty folder of its own, so the agent reads no project for it.
  char tmpl[] = "/tmp/zvt-acp-models-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so tmpl is the real path from here on.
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
  // The route's prefix comes before the agent's own command line: a prefix of {"wrap"} and a
  // binary "gemini" start as "wrap gemini --acp".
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
  // The reply is already held in r, so the agent is not needed while the list is read.
  child.stop();
  if (!r || r->is_error) return {};
  std::vector<ModelChoice> models;
  if (const json::value* opts = JsonGet(r->result, "configOptions"); opts != nullptr && opts->is_array()) {
    for (auto& o : opts->as_array()) {
      // Models may be given as the values of a configuration option in the "model" category;
      // entries without a value are dropped because they could not be selected.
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
  // The separate "models" field is read when the options gave nothing, so a model present in both
  // places is not listed twice.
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

// Empty when the binary is not found. argv() has at least the binary and one flag, so front() is
// valid.
std::string ACP::BinPath() const {
  auto p = base::look_path(argv().front());
  return p ? *p : std::string();
}

std::vector<std::string> ACP::argv() const {
  std::string bin = Bin;
  // An explicit Bin wins, then the binary named by the kind's spec, then the kind itself.
  if (bin.empty()) {
    const ACPSpec* desc = LookupACP(Kind);
    bin = desc != nullptr ? std::string(desc->Bin) : Kind;
  }
  if (Kind == "copilot") return {bin, "--acp", "--stdio"};
  return {bin, "--acp"};
}

// Builds the environment in layers, later ones winning: Env or the current process's, then the
// spec's entries, then the stored key. A stored key thus replaces an inherited one, and without it
// the inherited one stays.
base::Environ ACP::turnEnv() const {
  base::Environ env = Env ? *Env : base::Environ::current();
  if (const ACPSpec* desc = LookupACP(Kind))
    for (auto e : desc->Env) {
      // Split at the first '=', so "A=b=c" sets A to "b=c". An entry without '=' is skipped.
      size_t eq = e.find('=');
      if (eq != std::string_view::npos) env.set(e.substr(0, eq), e.substr(eq + 1));
    }
  if (std::string key = ReadACPKey(Home); !key.empty())
    if (std::string_view var = ACPKeyVar(Kind); !var.empty()) env.set(var, key);
  return env;
}

namespace {

// One ACP prompt turn: the handshake, the window's session loaded (or a new one, signing in
// with the key when the agent asks), its mode and options, then the prompt until the agent
// answers it; a cancel asks the agent to stop and gives it the grace to answer.
class ACPRun : public RpcTurn {
 public:
  ACPRun(const ACP& acp, const base::Context& ctx, const Request& req, OutputFunc out, DoneFunc done)
      : RpcTurn(ctx, std::move(done), true), acp_(acp), req_(req), out_(std::move(out)) {}

  void open();

 private:
  // Ends the turn with an error, with what the turn had so far.
  void fail(base::Error e) {
    // Closes the open segment first, so text that was already streamed is in the result as well.
    // This needs turn_, which is why open() has its own way to fail before the turn exists.
    turn_->endSegment();
    RunResult rr;
    rr.result = turn_->res;
    // A cancel can surface as a failed read or write; once ctx_ is done its error is reported
    // instead.
    if (ctx_.done()) e = ctx_.err();
    rr.err = std::move(e);
    end(std::move(rr), false);
  }
  Other other() {
    return [this](RpcMessage& m) { return turn_->handle(m); };
  }
  // Calls method, and once more after signing in when the agent asks for that first.
  void callSignedIn(const std::string& method, const std::string& params, Handler cb);
  void openSession();
  void newSession();
  void configure();
  void step(size_t i);
  void prompt();
  void waitAnswer();
  void answered(RpcMessage answer);

  // One optional setting sent before the prompt; what is the wording for the log when the agent
  // refuses it.
  struct Step {
    std::string method, params, what;
  };

  // The agent's settings and the request are held by value, because the callbacks read them long
  // after the constructor's arguments may be gone.
  ACP acp_;
  Request req_;
  OutputFunc out_;
  std::string cwd_;
  bool key_in_env_ = false;
  std::optional<ACPTurn> turn_;
  // The initialize result, kept because callSignedIn looks up the sign-in methods in it later.
  json::value init_;
  // Set before the sign-in is sent, which limits a turn to one attempt.
  bool can_load_ = false, authed_ = false;
  json::value session_;
  std::vector<Step> steps_;
  int64_t prompt_id_ = -1;
  // True once session/cancel was sent; a further failed wait then ends the turn rather than
  // sending it again.
  bool grace_ = false;
  base::Scheduled grace_timer_;
};

void ACPRun::open() {
  auto failed = [this](base::Error e) { end({{}, std::move(e)}, false); };
  if (ctx_.done()) return failed(ctx_.err());
  if (!IsACPKind(acp_.Kind)) return failed(base::Error(fmt::format("{} is not an ACP agent", base::quote(acp_.Kind))));
  cwd_ = req_.Dir;
  // The session's cwd is sent as an absolute path: "sub" with the server in "/work" becomes
  // "/work/sub", and an empty Dir becomes "/work".
  if (cwd_.empty() || cwd_.front() != '/') {
    char buf[4096];
    std::string here = ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string("/");
    cwd_ = cwd_.empty() ? here : base::path_join(here, cwd_);
  }

  base::Environ env = acp_.turnEnv();
  std::vector<std::string> prefix;
  if (acp_.Route) {
    auto r = acp_.Route(acp_.InstanceID.empty() ? acp_.Kind : acp_.InstanceID, std::move(env), req_.Dir);
    if (!r) return failed(r.error());
    env = std::move(r->env);
    cleanup_ = std::move(r->cleanup);
    prefix = std::move(r->prefix);
  }
  // Looked up after Route, which may hand back a different environment from the one it was given.
  key_in_env_ = env.has(ACPKeyVar(acp_.Kind));
  base::ProcessSpec invocation;
  invocation.argv = prefix;
  for (auto& a : acp_.argv()) invocation.argv.push_back(a);
  invocation.env = std::move(env);
  invocation.dir = req_.Dir;
  RpcSettings rs;
  rs.kill_grace = acp_.Settings.kill_grace;
  rs.max_line = acp_.Settings.max_line;
  if (auto st = launchRpc(std::move(invocation), rs); !st)
    return failed(st.error().wrap("start " + acp_.argv().front()));
  // Built after the launch because it writes its answers through rpc_. From here on errors can go
  // through fail().
  turn_.emplace(req_, out_, *rpc_);
  // The user's answer may take long: it is waited for aside, and what the agent says
  // meanwhile waits behind it.
  turn_->defer = [this](PendingApproval a) {
    auto ask = [req = &req_, a] { return req->OnApproval(a.tool_id, a.tool, a.input); };
    aside(ask, [this, a](bool allow) {
      if (auto st = a.answer(allow); !st) fail(st.error());
    });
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
  call("initialize", init_params, other(), [this](base::Result<RpcMessage> init) {
    if (!init) return fail(init.error().wrap("initialize"));
    if (init->is_error) return fail(base::Error("initialize: " + init->error_message));
    if (int64_t v = JsonInt(init->result, "protocolVersion"); v != 1)
      return fail(base::Error(fmt::format("the agent speaks ACP version {}, not 1", v)));
    if (const json::value* caps = JsonGet(init->result, "agentCapabilities"))
      if (const json::value* l = JsonGet(*caps, "loadSession"); l != nullptr && l->is_bool()) can_load_ = l->as_bool();
    // Stored before openSession, whose calls may already need the sign-in methods.
    init_ = std::move(init->result);
    openSession();
  });
}

void ACPRun::callSignedIn(const std::string& method, const std::string& params, Handler cb) {
  call(method, params, other(), [this, method, params, cb](base::Result<RpcMessage> r) {
    // Success, a lost connection and errors other than the sign-in one are passed on untouched.
    if (!r || !r->is_error || r->error_code != kAuthRequired) return cb(std::move(r));
    std::string auth = keyAuthMethod(init_);
    // No sign-in is tried when one was made before, when the agent names no key method, or when
    // there is neither a stored key nor one in the environment.
    if (authed_ || auth.empty() || (ReadACPKey(acp_.Home).empty() && !key_in_env_)) return cb(std::move(r));
    authed_ = true;
    std::string p;
    base::JsonWriter w(p);
    w.begin_object();
    w.field("methodId", auth);
    w.end_object();
    call("authenticate", p, other(), [this, method, params, cb, r](base::Result<RpcMessage> a) {
      // If signing in fails, the caller gets the first reply, whose error tells that sign-in is
      // required.
      if (!a || a->is_error) return cb(r);
      // The repeat goes through plain call(), so a second demand for sign-in reaches cb and cannot
      // loop.
      call(method, params, other(), cb);
    });
  });
}

void ACPRun::openSession() {
  // The session: the window's one loaded (its history replayed, and not shown), else new.
  if (req_.SessionID.empty() || !can_load_) return newSession();
  turn_->replaying = true;
  callSignedIn("session/load", sessionParams(req_.SessionID, cwd_), [this](base::Result<RpcMessage> r) {
    // Cleared before anything else, on failure too; left set, it would make handle() drop the
    // output of the new prompt.
    turn_->replaying = false;
    if (!r) return fail(r.error().wrap("session/load"));
    // An error reply means this session is not to be had, and the turn goes on in a fresh one. A
    // failed exchange, above, ends the turn.
    if (r->is_error) {
      base::logf("{}: session {} could not be loaded ({}); starting a new one", acp_.InstanceID, req_.SessionID,
                 r->error_message);
      return newSession();
    }
    turn_->session_id = req_.SessionID;
    session_ = std::move(r->result);
    configure();
  });
}

void ACPRun::newSession() {
  callSignedIn("session/new", sessionParams("", cwd_), [this](base::Result<RpcMessage> r) {
    if (!r) return fail(r.error().wrap("session/new"));
    if (r->is_error) return fail(base::Error("session/new: " + r->error_message));
    turn_->session_id = JsonStr(r->result, "sessionId");
    if (turn_->session_id.empty()) return fail(base::Error("session/new: no session id"));
    session_ = std::move(r->result);
    configure();
  });
}

void ACPRun::configure() {
  // Put in the result before the prompt, so a turn that fails later still reports its session.
  turn_->res.SessionID = turn_->session_id;
  auto sessionField = [&](base::JsonWriter& w) { w.field("sessionId", turn_->session_id); };
  // Plan mode, when the agent has one of that name.
  if (req_.PermissionMode == "plan")
    if (const json::value* modes = JsonGet(session_, "modes"))
      if (const json::value* list = JsonGet(*modes, "availableModes"); list != nullptr && list->is_array())
        for (auto& m : list->as_array())
          if (JsonStr(m, "id") == "plan") {
            std::string p;
            base::JsonWriter w(p);
            w.begin_object();
            sessionField(w);
            w.field("modeId", "plan");
            w.end_object();
            steps_.push_back({"session/set_mode", p, "plan mode not set"});
            break;
          }
  // Model and effort, as configuration options when the agent offers them.
  auto setOption = [&](std::string_view category, const std::string& value) {
    // Empty or "default" leaves the agent's own choice in place.
    if (value.empty() || value == "default") return;
    std::string id = configOptionId(session_, category);
    // A model can still be set through session/set_model without a configuration option; the
    // effort has no such second way. Model "m1" and effort "high" with no options offered queue
    // one step, with modelId "m1".
    if (id.empty() && category != "model") return;
    std::string p;
    base::JsonWriter w(p);
    w.begin_object();
    sessionField(w);
    if (!id.empty()) {
      w.field("configId", id);
      w.field("value", value);
    } else {
      w.field("modelId", value);
    }
    w.end_object();
    steps_.push_back(
        {id.empty() ? "session/set_model" : "session/set_config_option", p, fmt::format("{} {} not set", category, value)});
  };
  setOption("model", req_.Model);
  setOption("thought_level", req_.Effort);
  if (!req_.Model.empty() && req_.Model != "default") turn_->res.Model = req_.Model;
  step(0);
}

// Sends the queued settings one at a time, each after the reply to the one before. With two steps
// it runs as step(0), step(1), and step(2) goes to the prompt. A refused setting is logged and
// does not stop the turn.
void ACPRun::step(size_t i) {
  if (i == steps_.size()) return prompt();
  call(steps_[i].method, steps_[i].params, other(), [this, i](base::Result<RpcMessage> r) {
    if (r && r->is_error) base::vlogf("{}: {}: {}", acp_.InstanceID, steps_[i].what, r->error_message);
    step(i + 1);
  });
}

void ACPRun::prompt() {
  // step() moves on even when a call failed, so a cancel during the settings is caught here,
  // before the prompt is sent.
  if (ctx_.done()) return fail(ctx_.err());
  std::string prompt;
  {
    base::JsonWriter w(prompt);
    w.begin_object();
    w.field("sessionId", turn_->session_id);
    w.key("prompt");
    w.begin_array();
    w.begin_object();
    w.field("type", "text");
    w.field("text", req_.Prompt);
    w.end_object();
    w.end_array();
    w.end_object();
  }
  // Sent directly rather than through call(), because waitAnswer needs the id and treats a cancel
  // in its own way.
  auto pid = rpc_->request("session/prompt", prompt);
  if (!pid) return fail(pid.error());
  prompt_id_ = *pid;
  waitAnswer();
}

// Takes one message and then waits again, until the prompt's answer or an error. Updates and
// permission requests in between go to the turn.
void ACPRun::waitAnswer() {
  await([this](base::Result<RpcMessage> m) {
    if (!m) {
      if (ctx_.done() && !grace_) {
        // Ask the agent to stop, and let it answer the prompt as cancelled.
        turn_->cancelling = true;
        std::string p;
        base::JsonWriter w(p);
        w.begin_object();
        w.field("sessionId", turn_->session_id);
        w.end_object();
        if (rpc_->notify("session/cancel", p)) {
          grace_ = true;
          // ctx_ stays done from here on, so the waits that follow must not end on it, or the
          // agent would get no time to answer.
          watch_ctx_ = false;
          // Bounds the wait: an agent that does not answer within cancel_grace has its turn ended
          // with the cancel's error.
          grace_timer_ = timer([this] { fail(ctx_.err()); });
          grace_timer_.after(acp_.Settings.cancel_grace);
          return waitAnswer();
        }
      }
      return fail(m.error());
    }
    if (m->kind == RpcMessage::Response && m->id.is_int64() && m->id.as_int64() == prompt_id_)
      return answered(std::move(*m));
    if (auto st = turn_->handle(*m); !st) return fail(st.error());
    waitAnswer();
  });
}

void ACPRun::answered(RpcMessage answer) {
  // Read once the agent has gone: a cancel meanwhile still ends the turn as cancelled.
  end({}, !ctx_.done(), [this, answer = std::move(answer)](RunResult& rr) {
    // The closing text usually has no tool call after it, so its segment is still open here and
    // would be missing from the result.
    turn_->endSegment();
    rr.result = turn_->res;
    if (ctx_.done()) {
      rr.err = ctx_.err();
      return;
    }
    if (answer.is_error) {
      rr.result.IsError = true;
      rr.result.Summary = answer.error_message;
      rr.err = base::Error(answer.error_message);
      return;
    }
    if (const json::value* u = JsonGet(answer.result, "usage")) {
      int64_t in = JsonInt(*u, "inputTokens"), outp = JsonInt(*u, "outputTokens");
      // The final usage replaces the counts gathered on the way if either number is positive: 1200
      // in and 0 out stores both, while two zeros keep the earlier figures.
      if (in > 0 || outp > 0) {
        rr.result.InputTokens = in;
        rr.result.OutputTokens = outp;
        if (req_.OnUsage) req_.OnUsage(in, outp);
      }
    }
    std::string reason = JsonStr(answer.result, "stopReason");
    std::string stop_text;
    // The agent reports a cancel although ctx_ is not done, so the turn ends as interrupted.
    if (reason == "cancelled") {
      rr.err = base::Error(ErrInterrupted, std::string(ErrInterrupted.name));
    } else if (reason == "max_tokens") {
      stop_text = "the agent stopped: the model's output limit was reached";
    } else if (reason == "max_turn_requests") {
      stop_text = "the agent stopped: too many model requests in one turn";
    } else if (reason == "refusal") {
      stop_text = "the agent refused to continue";
    }
    // The reason takes the place of the summary, while the text collected in the result stays.
    // Stop reasons not named above leave the turn a success.
    if (!stop_text.empty()) {
      rr.result.IsError = true;
      rr.result.Summary = stop_text;
      rr.err = base::Error(stop_text);
    }
  });
}

}  // namespace

// Nothing is returned: a turn that cannot begin, for example for an unknown Kind, ends through the
// same end() as one that ran.
void ACP::Start(const base::Context& ctx, const Request& req, OutputFunc out, DoneFunc done) {
  StartChildTurn<ACPRun>(*this, ctx, req, std::move(out), std::move(done));
}

RunResult ACP::Run(const base::Context& ctx, const Request& req, const OutputFunc& out) {
  return WaitForTurn(*this, ctx, req, out);
}

}  // namespace zvt::executor
