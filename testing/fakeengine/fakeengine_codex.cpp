// The codex personality: `codex app-server` speaking JSON-RPC lines (without the "jsonrpc"
// member) on standard input and output. Every line read is logged. ZVT_FAKE_CODEX holds
// comma-separated variants:
//
//   approval        ask for a command approval during the turn and report the decision
//   reroute         report a model reroute
//   reroute2        report two reroutes of turn "t1"
//   no-mcp-status   answer mcpServerStatus/list as an unknown method (an older codex)
//   hang            start the turn and then go quiet (its pid goes to ZVT_FAKE_PID)
//   fail            end the turn as failed
//   die             exit in the middle of the turn

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/json.hpp"
#include "testing/fakeengine/personality.hpp"

namespace {

namespace json = boost::json;

// Compares whole comma-separated parts, so "reroute2" does not switch on "reroute". An unset
// variable has no variants, and the environment is read again on each call.
bool has_variant(std::string_view name) {
  const char* v = std::getenv("ZVT_FAKE_CODEX");
  if (v == nullptr) return false;
  std::string_view all = v;
  size_t pos = 0;
  // pos equals all.size() after a trailing comma or for an empty value. substr accepts that and
  // gives an empty part, while a larger pos would throw.
  while (pos <= all.size()) {
    size_t comma = all.find(',', pos);
    std::string_view part = all.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (part == name) return true;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return false;
}

// The flush hands each message over at once; on a pipe it would otherwise sit in the buffer while
// the client waits for it. The line must hold no raw newline, since a newline ends the message.
void send(const std::string& line) { std::cout << line << "\n" << std::flush; }

// Lenient lookup: a value that is not an object, a missing key and a member that is not a string
// all give "", so callers cannot tell absent from empty.
std::string str(const json::value& v, std::string_view key) {
  if (!v.is_object()) return "";
  auto* m = v.as_object().if_contains(key);
  return m != nullptr && m->is_string() ? std::string(m->as_string()) : std::string();
}

// Writes one record for the launch, ahead of the request lines that read_line logs. An unset
// variable is logged as "", the same as an empty one.
void log_start(const std::vector<std::string>& args) {
  std::string rec;
  zvt::base::JsonWriter w(rec);
  w.begin_object();
  w.field("start", "codex");
  w.key("argv");
  w.begin_array();
  for (auto& a : args) w.string(a);
  w.end_array();
  const char* home = std::getenv("CODEX_HOME");
  w.field("codex_home", home != nullptr ? home : "");
  const char* proxy = std::getenv("HTTPS_PROXY");
  w.field("https_proxy", proxy != nullptr ? proxy : "");
  char cwd[4096];
  w.field("cwd", ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "");
  w.end_object();
  fakeengine::log_line(rec);
}

// Returns the next line that parses as a JSON object, so callers may use as_object() on v
// unchecked. Blank and malformed lines are logged and then skipped without an answer. False means
// that the input has ended.
bool read_line(json::value& v, std::string& raw) {
  for (;;) {
    if (!std::getline(std::cin, raw)) return false;
    fakeengine::log_line(raw);
    json::error_code ec;
    v = json::parse(raw, ec);
    if (!ec && v.is_object()) return true;
  }
}

// result is pasted in as it stands and must already be valid JSON. The id is serialized from the
// parsed value, so a string id goes back as a string and a number as a number.
std::string result_line(const json::value& id, const std::string& result) {
  return "{\"id\":" + json::serialize(id) + ",\"result\":" + result + "}";
}

// Unlike the result above, msg is plain text and is escaped here.
std::string error_line(const json::value& id, int code, const std::string& msg) {
  std::string out = "{\"id\":" + json::serialize(id) + ",\"error\":{\"code\":" + std::to_string(code) + ",\"message\":";
  zvt::base::append_json_string(out, msg);
  return out + "}}";
}

// Gives a complete JSON string with its quotes, which is why the templates below leave the quotes
// out where a jstr value is spliced in.
std::string jstr(std::string_view s) {
  std::string out;
  zvt::base::append_json_string(out, s);
  return out;
}

// Runs one turn on the thread; false when the fake should end.
bool run_turn(const json::value& id, const json::value& params, const std::string& thread) {
  // The texts of all input items are joined with nothing between them: "a" and "b" give "ab". An
  // item without a string "text" adds nothing.
  std::string text;
  if (auto* in = params.as_object().if_contains("input"); in != nullptr && in->is_array())
    for (auto& item : in->as_array()) text += str(item, "text");
  const std::string turn = "turn_1";
  // The request is answered before any variant acts, so "hang" and "die" strike a turn that the
  // client already knows as started.
  send(result_line(id, R"({"turn":{"id":"turn_1","status":"inProgress","items":[],"error":null}})"));
  send(R"({"method":"turn/started","params":{"threadId":)" + jstr(thread) +
       R"(,"turn":{"id":"turn_1","status":"inProgress","items":[]}}})");
  // The pid lets whoever started the fake find the process. This loop reads no input, so closing
  // standard input does not end it; it takes a signal.
  if (has_variant("hang")) {
    if (const char* pf = std::getenv("ZVT_FAKE_PID")) std::ofstream(pf) << ::getpid() << "\n";
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // Leaves after turn/started with no turn/completed, and with an exit status that differs from
  // the 0 and 2 of codex_main.
  if (has_variant("die")) std::exit(7);
  std::string decision;
  if (has_variant("approval")) {
    send(R"({"method":"item/started","params":{"threadId":)" + jstr(thread) +
         R"(,"turnId":"turn_1","item":{"type":"commandExecution","id":"call_1","command":"make test","cwd":"/w","status":"inProgress","commandActions":[]}}})");
    // Here the roles turn round: this is a request from the fake to the client, with its own id
    // 900, by which the loop below knows the reply.
    send(R"({"id":900,"method":"item/commandExecution/requestApproval","params":{"threadId":)" + jstr(thread) +
         R"(,"turnId":"turn_1","itemId":"call_1","startedAtMs":1,"reason":"runs the tests","command":"make test","cwd":"/w"}})");
    json::value v;
    std::string raw;
    // Other messages that arrive during the wait are logged and dropped, with no answer. An error
    // reply or the end of input leaves decision empty, and the turn still runs to its end.
    while (read_line(v, raw)) {
      auto* rid = v.as_object().if_contains("id");
      if (rid == nullptr || !rid->is_int64() || rid->as_int64() != 900) continue;
      if (auto* r = v.as_object().if_contains("result")) decision = str(*r, "decision");
      break;
    }
    send(R"({"method":"serverRequest/resolved","params":{"threadId":)" + jstr(thread) + R"(,"requestId":900}})");
    // Only the exact decision "accept" completes the command with exit code 0. Every other value,
    // the empty one too, reports it as declined.
    send(R"({"method":"item/completed","params":{"threadId":)" + jstr(thread) +
         R"(,"turnId":"turn_1","item":{"type":"commandExecution","id":"call_1","command":"make test","cwd":"/w","status":)" +
         (decision == "accept" ? std::string(R"("completed","exitCode":0)") : std::string(R"("declined")")) +
         R"(,"commandActions":[]}}})");
  }
  if (has_variant("reroute"))
    send(R"({"method":"model/rerouted","params":{"threadId":)" + jstr(thread) +
         R"(,"turnId":"turn_1","fromModel":"gpt-big","toModel":"gpt-safe","reason":"highRiskCyberActivity"}})");
  // Both notices name turn "t1", not the running "turn_1", and both start from "gpt-big", so the
  // second does not continue from the first one's target.
  if (has_variant("reroute2"))
    for (const char* to : {"gpt-safe", "gpt-safer"})
      send(R"({"method":"model/rerouted","params":{"threadId":)" + jstr(thread) +
           R"(,"turnId":"t1","fromModel":"gpt-big","toModel":")" + to + R"(","reason":"highRiskCyberActivity"}})");
  // The reply shows what was received: the text "hi" with the decision "accept" gives "echo: hi
  // (accept)", and with no decision "echo: hi".
  std::string reply = "echo: " + text + (decision.empty() ? "" : " (" + decision + ")");
  send(R"({"method":"item/started","params":{"threadId":)" + jstr(thread) +
       R"(,"turnId":"turn_1","item":{"type":"agentMessage","id":"msg_1","text":""}}})");
  // Streams the reply as two deltas that join up to the text of item/completed. "echo: hi" has 8
  // bytes and is sent as "echo" and ": hi".
  size_t half = reply.size() / 2;
  for (auto part : {reply.substr(0, half), reply.substr(half)})
    send(R"({"method":"item/agentMessage/delta","params":{"threadId":)" + jstr(thread) +
         R"(,"turnId":"turn_1","itemId":"msg_1","delta":)" + jstr(part) + "}}");
  send(R"({"method":"item/completed","params":{"threadId":)" + jstr(thread) +
       R"(,"turnId":"turn_1","item":{"type":"agentMessage","id":"msg_1","text":)" + jstr(reply) + "}}}");
  // The total (100 + 13 = 113) and the last step (10 + 3 = 13) differ on purpose of the data, so a
  // client that mixes them up shows a different number.
  send(R"({"method":"thread/tokenUsage/updated","params":{"threadId":)" + jstr(thread) +
       R"(,"turnId":"turn_1","tokenUsage":{"total":{"totalTokens":113,"inputTokens":100,"outputTokens":13},"last":{"totalTokens":13,"inputTokens":10,"cachedInputTokens":0,"outputTokens":3,"reasoningOutputTokens":0},"modelContextWindow":1000}}})");
  // A failed turn still delivers the whole reply first. The error notice and the turn's own error
  // carry different messages, so it can be seen which of them a client shows.
  if (has_variant("fail")) {
    send(R"({"method":"error","params":{"error":{"message":"stream disconnected"},"willRetry":false,"threadId":)" +
         jstr(thread) + R"(,"turnId":"turn_1"}})");
    send(R"({"method":"turn/completed","params":{"threadId":)" + jstr(thread) +
         R"(,"turn":{"id":"turn_1","status":"failed","error":{"message":"the model is unavailable"},"items":[]}}})");
  } else {
    send(R"({"method":"turn/completed","params":{"threadId":)" + jstr(thread) +
         R"(,"turn":{"id":"turn_1","status":"completed","error":null,"durationMs":5,"items":[]}}})");
  }
  (void)turn;
  return true;
}

// Serves requests one after another until standard input ends. args is the whole argv, so the
// subcommand is args[1].
int codex_main(const std::vector<std::string>& args) {
  if (args.size() >= 2 && args[1] == "--version") {
    std::cout << "codex-cli 0.0.1-fake\n";
    return 0;
  }
  if (args.size() < 2 || args[1] != "app-server") {
    std::cerr << "fake codex: only app-server is played\n";
    return 2;
  }
  log_start(args);
  // Set by the first initialize and never cleared. Until then every other request is refused with
  // -32600, and a second initialize is refused too.
  bool initialized = false;
  json::value v;
  std::string raw;
  while (read_line(v, raw)) {
    const json::object& o = v.as_object();
    std::string method = str(v, "method");
    const json::value* id = o.if_contains("id");
    // Missing params become an empty object, so that the lookups below and as_object() in run_turn
    // have an object to work on.
    json::value params = o.contains("params") ? o.at("params") : json::value(json::object());
    if (id == nullptr) continue;  // notifications need no answer
    if (method == "initialize") {
      if (initialized) {
        send(error_line(*id, -32600, "Already initialized"));
        continue;
      }
      initialized = true;
      send(result_line(*id, R"({"userAgent":"codex/0.0.1-fake","codexHome":"/tmp","platformFamily":"unix","platformOs":"linux"})"));
    } else if (!initialized) {
      send(error_line(*id, -32600, "Not initialized"));
    } else if (method == "mcpServerStatus/list") {
      if (has_variant("no-mcp-status"))
        send(error_line(*id, -32601, "Method not found"));
      else
        send(result_line(*id, R"({"data":[],"nextCursor":null})"));
    } else if (method == "thread/start" || method == "thread/resume" || method == "thread/fork") {
      // New and forked threads have fixed ids, while a resumed one keeps the id the client asked
      // for. No list of threads is kept, so any id can be resumed.
      std::string thread = method == "thread/start" ? "thr_new" : method == "thread/fork" ? "thr_fork" : str(params, "threadId");
      std::string model = str(params, "model");
      if (model.empty()) model = "gpt-fake";
      // A resumed thread reports the usage it had so far, as codex does.
      if (method == "thread/resume")
        send(R"({"method":"thread/tokenUsage/updated","params":{"threadId":)" + jstr(thread) +
             R"(,"turnId":"turn_0","tokenUsage":{"total":{"inputTokens":500,"outputTokens":50},"last":{"inputTokens":500,"outputTokens":50}}}})");
      // The answer precedes thread/started. On a resume the usage notice has gone out even before
      // this answer, so a client meets it while its request is still pending.
      send(result_line(*id, R"({"thread":{"id":)" + jstr(thread) + R"(,"preview":"","ephemeral":false},"model":)" +
                                jstr(model) + R"(,"modelProvider":"fake","cwd":"/w","approvalPolicy":"on-request","approvalsReviewer":"user","sandbox":{"type":"workspaceWrite"}})"));
      send(R"({"method":"thread/started","params":{"thread":{"id":)" + jstr(thread) + "}}}");
    } else if (method == "turn/start") {
      // The turn runs inside this loop, so later requests wait until it is over. The thread id is
      // taken as given, without a check that it was started.
      std::string thread = str(params, "threadId");
      if (!run_turn(*id, params, thread)) return 0;
    } else if (method == "model/list") {
      // One model is the default and has two efforts; the other has an empty effort list and no
      // isDefault member, so a client has to cope with both shapes.
      send(result_line(*id, R"({"data":[{"id":"m1","model":"gpt-fake","displayName":"GPT Fake","isDefault":true,"supportedReasoningEfforts":[{"reasoningEffort":"low","description":""},{"reasoningEffort":"high","description":""}]},{"id":"m2","model":"gpt-mini","displayName":"GPT Mini","supportedReasoningEfforts":[]}],"nextCursor":null})"));
    } else {
      send(error_line(*id, -32601, "Method not found"));
    }
  }
  return 0;
}

}  // namespace

// Registers during static initialization, before main runs. The macro builds a variable name from
// the function name, so it must be given a plain identifier.
FAKEENGINE_PERSONALITY("codex", codex_main);
