// The ACP personality (grok, copilot, agy, and gemini run with --acp): an Agent Client
// Protocol agent on standard input and output. Every line read is logged, after one start
// record with the argv, the folder and the environment entries an agent cares about.
// ZVT_FAKE_ACP holds comma-separated variants:
//
//   permission      ask for permission to run a command during the prompt
//   hang            after the first chunk wait for session/cancel (pid to ZVT_FAKE_PID)
//   ignore-cancel   with hang: never answer, even when cancelled
//   auth            refuse sessions until authenticate is called
//   v2              answer initialize with protocol version 2
//   stop=<reason>   end the prompt with that stop reason
//   error           answer the prompt with an error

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

namespace fakeengine {
// Has external linkage, unlike the helpers in the unnamed namespaces, so another source file can
// declare it and call it; changing the signature affects more than the wrappers at the end.
int acp_main(const std::vector<std::string>& args);
}

namespace {

namespace json = boost::json;

// Scans the list left to right and returns what follows the first '=' of the first entry whose key
// matches. With "hang,stop=refusal" and name "stop", the entry "hang" fails, pos moves to 5, and
// "refusal" is returned. A bare entry and a missing one both give "", so a caller that must tell
// them apart passes present. Spaces are not trimmed: in "hang, v2" the second key is " v2" and
// does not match "v2".
std::string variant_value(std::string_view name, bool* present = nullptr) {
  const char* v = std::getenv("ZVT_FAKE_ACP");
  if (present) *present = false;
  if (v == nullptr) return "";
  std::string_view all = v;
  size_t pos = 0;
  // The bound includes size() because a trailing comma leaves pos there; substr then yields an
  // empty entry and the missing next comma ends the loop.
  while (pos <= all.size()) {
    size_t comma = all.find(',', pos);
    std::string_view part = all.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    std::string_view key = part.substr(0, part.find('='));
    if (key == name) {
      if (present) *present = true;
      return part.find('=') == std::string_view::npos ? "" : std::string(part.substr(part.find('=') + 1));
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return "";
}

bool has_variant(std::string_view name) {
  bool p = false;
  variant_value(name, &p);
  return p;
}

// The newline ends the message and the flush pushes it out at once; without it a client waiting on
// a pipe could block while the reply sits in the buffer.
void send(const std::string& line) { std::cout << line << "\n" << std::flush; }

std::string jstr(std::string_view s) {
  std::string out;
  zvt::base::append_json_string(out, s);
  return out;
}

// A non-object, a missing key and a value that is not a string all come back as "", so callers
// need no type checks but cannot tell these cases apart.
std::string str(const json::value& v, std::string_view key) {
  if (!v.is_object()) return "";
  auto* m = v.as_object().if_contains(key);
  return m != nullptr && m->is_string() ? std::string(m->as_string()) : std::string();
}

// The id is serialized from its JSON value, so a string id keeps its quotes and a number stays a
// number. The result is pasted in unescaped and must already be valid JSON.
std::string result_line(const json::value& id, const std::string& result) {
  return R"({"jsonrpc":"2.0","id":)" + json::serialize(id) + ",\"result\":" + result + "}";
}

std::string error_line(const json::value& id, int code, const std::string& msg) {
  return R"({"jsonrpc":"2.0","id":)" + json::serialize(id) + R"(,"error":{"code":)" + std::to_string(code) +
         ",\"message\":" + jstr(msg) + "}}";
}

// Builds a notification: it has no id, so no answer is expected. The body must be complete JSON,
// while the session id is escaped here.
std::string update(const std::string& session, const std::string& body) {
  return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":)" + jstr(session) + ",\"update\":" +
         body + "}}";
}

std::string chunk(const std::string& session, const std::string& text) {
  return update(session, R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":)" + jstr(text) + "}}");
}

// Only variables that are set appear under env; one set to an empty value is still logged, as "".
void log_start(const std::vector<std::string>& args) {
  std::string rec;
  zvt::base::JsonWriter w(rec);
  w.begin_object();
  w.field("start", "acp");
  w.key("argv");
  w.begin_array();
  for (auto& a : args) w.string(a);
  w.end_array();
  char cwd[4096];
  w.field("cwd", ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "");
  w.key("env");
  w.begin_object();
  for (const char* name : {"GEMINI_API_KEY", "XAI_API_KEY", "COPILOT_GITHUB_TOKEN", "GROK_DISABLE_AUTOUPDATER",
                           "COPILOT_AUTO_UPDATE", "HTTPS_PROXY"})
    if (const char* v = std::getenv(name)) w.field(name, v);
  w.end_object();
  w.end_object();
  fakeengine::log_line(rec);
}

// Logs each line before parsing it, so malformed input reaches the log too. Lines that are not
// JSON objects are then skipped, which is why callers may use as_object() on v after a true
// return. False means the input has ended.
bool read_line(json::value& v) {
  std::string raw;
  for (;;) {
    if (!std::getline(std::cin, raw)) return false;
    fakeengine::log_line(raw);
    json::error_code ec;
    v = json::parse(raw, ec);
    if (!ec && v.is_object()) return true;
  }
}

}  // namespace

namespace fakeengine {

int acp_main(const std::vector<std::string>& args) {
  log_start(args);
  bool authed = !has_variant("auth");
  json::value v;
  // Ids for requests this agent sends itself. The counter lives outside the loop so that each
  // permission request gets a fresh one: 500, then 501.
  int next_request = 500;
  while (read_line(v)) {
    const json::object& o = v.as_object();
    std::string method = str(v, "method");
    // Points into v, so it is valid only until v is next written. The nested read loops below
    // therefore read into their own variables, as the prompt still has to be answered with this
    // id.
    const json::value* id = o.if_contains("id");
    json::value params = o.contains("params") ? o.at("params") : json::value(json::object());
    // Notifications get no reply, so a session/cancel that arrives while no prompt is waiting is
    // logged and dropped here.
    if (id == nullptr) continue;
    if (method == "initialize") {
      send(result_line(*id, std::string(R"({"protocolVersion":)") + (has_variant("v2") ? "2" : "1") +
                                R"(,"agentCapabilities":{"loadSession":true,"promptCapabilities":{"image":false,"embeddedContext":false}},"agentInfo":{"name":"fake-acp","version":"0.0.1"},"authMethods":[{"id":"fake-api-key","name":"Use an API key"},{"id":"fake-login","name":"Log in"}]})"));
    } else if (method == "authenticate") {
      // The latest call decides: any other method id, including the advertised "fake-login", is
      // refused and also clears an earlier success.
      authed = str(params, "methodId") == "fake-api-key";
      send(authed ? result_line(*id, "{}") : error_line(*id, -32602, "unknown method"));
    } else if (method == "session/new" || method == "session/load") {
      if (!authed) {
        send(error_line(*id, -32000, "Authentication required"));
        continue;
      }
      auto* mcp = params.as_object().if_contains("mcpServers");
      // Only a present, empty array passes; a missing key is refused as well.
      if (mcp == nullptr || !mcp->is_array() || !mcp->as_array().empty()) {
        send(error_line(*id, -32602, "mcpServers must be an empty list"));
        continue;
      }
      if (method == "session/load") {
        std::string sid = str(params, "sessionId");
        // The old conversation is replayed before the result, since the result tells the client
        // that loading is complete.
        send(update(sid, R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"old question"}})"));
        send(chunk(sid, "old answer"));
        send(result_line(*id, "{}"));
      } else {
        send(result_line(*id, R"({"sessionId":"sess_new","modes":{"currentModeId":"default","availableModes":[{"id":"default","name":"Default"},{"id":"plan","name":"Plan"}]},"configOptions":[{"id":"model","name":"Model","category":"model","type":"select","currentValue":"fake-1","options":[{"value":"fake-1","name":"Fake 1"},{"value":"fake-2","name":"Fake 2"}]}]})"));
      }
    } else if (method == "session/set_mode") {
      send(result_line(*id, "{}"));
    } else if (method == "session/set_config_option" || method == "session/set_model") {
      send(result_line(*id, R"({"configOptions":[]})"));
    } else if (method == "session/prompt") {
      std::string sid = str(params, "sessionId");
      std::string text;
      // Text blocks are joined without a separator and blocks without text add nothing, so "a", an
      // image and "b" are echoed as "echo: ab".
      if (auto* p = params.as_object().if_contains("prompt"); p != nullptr && p->is_array())
        for (auto& b : p->as_array()) text += str(b, "text");
      send(chunk(sid, "echo: " + text));
      if (has_variant("hang")) {
        // Written after the first chunk and before the wait. The temporary stream closes at the
        // end of the statement, so the file is complete before the wait begins.
        if (const char* pf = std::getenv("ZVT_FAKE_PID")) std::ofstream(pf) << ::getpid() << "\n";
        json::value c;
        // Other messages are logged but not answered during the wait. End of input leaves the loop
        // just as a cancel does.
        while (read_line(c)) {
          if (str(c, "method") == "session/cancel") break;
        }
        // From here not even closing the input ends the process; it has to be killed.
        if (has_variant("ignore-cancel"))
          for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        send(chunk(sid, " (stopping)"));
        send(result_line(*id, R"({"stopReason":"cancelled"})"));
        continue;
      }
      if (has_variant("permission")) {
        send(update(sid, R"({"sessionUpdate":"tool_call","toolCallId":"call_1","title":"Run make test","kind":"execute","status":"pending","rawInput":{"command":"make test"}})"));
        int rid = next_request++;
        send(R"({"jsonrpc":"2.0","id":)" + std::to_string(rid) +
             R"(,"method":"session/request_permission","params":{"sessionId":)" + jstr(sid) +
             R"(,"toolCall":{"toolCallId":"call_1","title":"Run make test","kind":"execute","rawInput":{"command":"make test"}},"options":[{"optionId":"yes-always","name":"Always allow","kind":"allow_always"},{"optionId":"yes","name":"Allow","kind":"allow_once"},{"optionId":"no","name":"Reject","kind":"reject_once"},{"optionId":"never","name":"Never","kind":"reject_always"}]}})");
        json::value r;
        std::string choice;
        while (read_line(r)) {
          auto* rr = r.as_object().if_contains("id");
          // Skips everything but the answer to this request, notifications included. The id must
          // come back as an integer; the string "500" does not match.
          if (rr == nullptr || !rr->is_int64() || rr->as_int64() != rid) continue;
          if (auto* res = r.as_object().if_contains("result"))
            if (auto* oc = res->as_object().if_contains("outcome")) {
              // A chosen option arrives as {"outcome":"selected","optionId":"yes"} and becomes
              // "yes"; a cancelled request stays "cancelled", and an error response leaves choice
              // empty.
              choice = str(*oc, "outcome");
              if (choice == "selected") choice = str(*oc, "optionId");
            }
          break;
        }
        // No command is run; the choice only sets the reported status, and anything but the two
        // allow options counts as failed.
        bool ran = choice == "yes" || choice == "yes-always";
        send(update(sid, std::string(R"({"sessionUpdate":"tool_call_update","toolCallId":"call_1","status":)") +
                             (ran ? "\"completed\"" : "\"failed\"") + "}"));
        send(chunk(sid, "chose " + choice));
      }
      send(update(sid, R"({"sessionUpdate":"usage_update","used":42,"size":1000,"cost":{"amount":0.25,"currency":"USD"}})"));
      // Checked after the usage update and before the stop reason, so the client still sees usage
      // and "error" wins over "stop".
      if (has_variant("error")) {
        send(error_line(*id, -32603, "the model is unavailable"));
        continue;
      }
      // The flag separates "stop=" from no entry at all: the first sends an empty reason, the
      // second "end_turn".
      bool stop_given = false;
      std::string reason = variant_value("stop", &stop_given);
      send(result_line(*id, R"({"stopReason":)" + jstr(stop_given ? reason : "end_turn") + "}"));
    } else {
      send(error_line(*id, -32601, "Method not found"));
    }
  }
  return 0;
}

}  // namespace fakeengine

namespace {
// The three wrappers share one implementation, so behaviour differs by environment and input, not
// by engine name.
int acp_personality(const std::vector<std::string>& args) { return fakeengine::acp_main(args); }
int acp_personality_copilot(const std::vector<std::string>& args) { return fakeengine::acp_main(args); }
int acp_personality_agy(const std::vector<std::string>& args) { return fakeengine::acp_main(args); }
}  // namespace

FAKEENGINE_PERSONALITY("grok", acp_personality);
FAKEENGINE_PERSONALITY("copilot", acp_personality_copilot);
FAKEENGINE_PERSONALITY("agy", acp_personality_agy);
