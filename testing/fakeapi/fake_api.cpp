/*
 * Plays the Messages API for tests, with replies decided by marker words in the last user message.
 * The constructor's handler routes each request: a POST to the messages path first passes refusal,
 * then messages builds a plain or streamed answer, and apply adds the usage limit headers or turns
 * it into a 429. The setters change a Limits object that the handler shares, under its mutex, so a
 * change takes effect for requests handled after it. messageRequests and messageBodies let a test
 * read back what the client sent.
 */
#include "testing/fakeapi/fake_api.hpp"

#include <atomic>
#include <mutex>
#include <optional>

#include <boost/json.hpp>

namespace zvt::testing {

namespace json = boost::json;

namespace {

// Shared by every instance in the process, so message and tool ids do not repeat between them;
// atomic, so requests may be handled on several threads.
std::atomic<int> g_seq{0};

// The blank line ends the event. Serialized JSON escapes line breaks inside strings, so the data
// always fits on its one line.
std::string sse(std::string_view event, const json::value& data) {
  return "event: " + std::string(event) + "\ndata: " + json::serialize(data) + "\n\n";
}

// What the last user message holds: its text, and whether it returns a tool result.
void last_user(const json::object& req, std::string& text, bool& tool_result) {
  // Without a messages array, or without any user message, both outputs keep the values the caller
  // gave them.
  auto* msgs = req.if_contains("messages");
  if (msgs == nullptr || !msgs->is_array()) return;
  for (auto& m : msgs->as_array()) {
    if (!m.is_object()) continue;
    auto* role = m.as_object().if_contains("role");
    if (role == nullptr || !role->is_string() || role->as_string() != "user") continue;
    // Reset at each user message, so the last one wins even when it has no content. A tool result
    // from an earlier turn therefore does not count.
    text.clear();
    tool_result = false;
    auto* c = m.as_object().if_contains("content");
    if (c == nullptr) continue;
    if (c->is_string()) {
      text = c->as_string();
      continue;
    }
    if (!c->is_array()) continue;
    for (auto& b : c->as_array()) {
      if (!b.is_object()) continue;
      auto* type = b.as_object().if_contains("type");
      if (type == nullptr || !type->is_string()) continue;
      if (type->as_string() == "tool_result") tool_result = true;
      // Several text blocks are joined with nothing between them, so the marker words are searched
      // in the whole message at once.
      if (type->as_string() == "text")
        if (auto* t = b.as_object().if_contains("text"); t != nullptr && t->is_string()) text += t->as_string();
    }
  }
}

// Picks the reply in a fixed order: the background command, a named tool, the plain tool command,
// then text. A tool is used only when the request offers tools and its last user message holds no
// tool result; without the second condition a client would be sent round the tool loop again.
HttpResponse messages(const HttpRequest& r) {
  json::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (ec || !v.is_object()) return {400, R"({"type":"error","error":{"type":"invalid_request_error","message":"bad json"}})", "application/json"};
  const json::object& req = v.as_object();
  std::string model = "claude-fake-1";
  if (auto* m = req.if_contains("model"); m != nullptr && m->is_string()) model = m->as_string();
  bool stream = false;
  if (auto* s = req.if_contains("stream"); s != nullptr && s->is_bool()) stream = s->as_bool();
  std::string text;
  bool tool_result = false;
  last_user(req, text, tool_result);
  // Only the main conversation offers tools; side requests (titles and the like) get text.
  bool has_tools = false;
  if (auto* t = req.if_contains("tools"); t != nullptr && t->is_array() && !t->as_array().empty()) has_tools = true;
  bool use_bg = has_tools && !tool_result && text.find(FakeMessagesAPI::kBgWord) != std::string::npos;
  std::string named;
  json::object namedInput;
  if (size_t at = text.find(FakeMessagesAPI::kNamedToolWord); has_tools && !tool_result && at != std::string::npos) {
    // The name runs from the end of the marker to the next blank, line break or brace. Read{"a":1}
    // gives the tool Read with that object as input, while a space before the brace gives Read
    // with an empty input.
    at += std::string_view(FakeMessagesAPI::kNamedToolWord).size();
    size_t end = text.find_first_of(" \t\r\n{", at);
    named = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // A JSON object right after the name, up to the end of its line, is the tool's input.
    if (end != std::string::npos && text[end] == '{') {
      // The object has to fit on one line and be the last thing on it. If it is cut by a line
      // break or followed by other text, parsing fails and the input stays empty.
      size_t eol = text.find('\n', end);
      json::error_code jec;
      json::value in = json::parse(text.substr(end, eol == std::string::npos ? std::string::npos : eol - end), jec);
      if (!jec && in.is_object()) namedInput = in.as_object();
    }
  }
  // If nothing follows the marker, named is empty and the choice falls to the plain tool word,
  // then to text.
  bool use_tool = use_bg || !named.empty() ||
                  (has_tools && !tool_result && text.find(FakeMessagesAPI::kToolWord) != std::string::npos);
  std::string answer = tool_result ? FakeMessagesAPI::kToolDone : FakeMessagesAPI::kAnswer;
  // Text between the two markers replaces the standard answer. Without the closing marker the
  // standard answer stays, and after a tool result the markers are not looked at.
  if (size_t at = text.find(FakeMessagesAPI::kSayOpen); !tool_result && at != std::string::npos) {
    at += std::string_view(FakeMessagesAPI::kSayOpen).size();
    if (size_t end = text.find(FakeMessagesAPI::kSayClose, at); end != std::string::npos) answer = text.substr(at, end - at);
  }
  // One number serves both ids of a reply: the first gives msg_fake_1 and, with a tool,
  // toolu_fake_1.
  int n = ++g_seq;
  std::string id = "msg_fake_" + std::to_string(n);
  json::object usage{{"input_tokens", 12}, {"output_tokens", 5}, {"cache_creation_input_tokens", 0},
                     {"cache_read_input_tokens", 0}};
  json::object block;
  // Tested before the named tool, so a message with both markers gets the background command.
  if (use_bg) {
    block = {{"type", "tool_use"},
             {"id", "toolu_fake_" + std::to_string(n)},
             {"name", "Bash"},
             {"input", json::object{{"command", FakeMessagesAPI::kBgCommand},
                                    {"description", "Count in the background"},
                                    {"run_in_background", true}}}};
  } else if (!named.empty()) {
    block = {{"type", "tool_use"}, {"id", "toolu_fake_" + std::to_string(n)}, {"name", named}, {"input", namedInput}};
  } else if (use_tool) {
    block = {{"type", "tool_use"},
             {"id", "toolu_fake_" + std::to_string(n)},
             {"name", "Bash"},
             {"input", json::object{{"command", FakeMessagesAPI::kToolCommand}, {"description", "Say it"}}}};
  } else {
    block = {{"type", "text"}, {"text", answer}};
  }
  // "tool_use" tells the client to run the tool and send its result back; that next request gets
  // text and "end_turn", which closes the exchange.
  std::string stop = use_tool ? "tool_use" : "end_turn";
  if (!stream) {
    json::object msg{{"id", id},          {"type", "message"},     {"role", "assistant"},
                     {"model", model},    {"content", json::array{block}}, {"stop_reason", stop},
                     {"stop_sequence", nullptr}, {"usage", usage}};
    return {200, json::serialize(msg), "application/json"};
  }
  std::string body;
  // A streamed message opens with empty content and no stop reason; the block and the reason
  // follow in later events, and clients put the message together from them in this order.
  json::object start_msg{{"id", id},          {"type", "message"}, {"role", "assistant"}, {"model", model},
                         {"content", json::array{}}, {"stop_reason", nullptr}, {"stop_sequence", nullptr},
                         {"usage", usage}};
  body += sse("message_start", json::object{{"type", "message_start"}, {"message", start_msg}});
  if (use_tool) {
    // The block starts with an empty input, and the real one follows as JSON text in a single
    // delta. Clients build the input from the deltas, so block keeps the full copy for that step.
    json::object empty_tool = block;
    empty_tool["input"] = json::object{};
    body += sse("content_block_start",
                json::object{{"type", "content_block_start"}, {"index", 0}, {"content_block", empty_tool}});
    body += sse("content_block_delta",
                json::object{{"type", "content_block_delta"},
                             {"index", 0},
                             {"delta", json::object{{"type", "input_json_delta"},
                                                    {"partial_json", json::serialize(block["input"])}}}});
  } else {
    body += sse("content_block_start",
                json::object{{"type", "content_block_start"},
                             {"index", 0},
                             {"content_block", json::object{{"type", "text"}, {"text", ""}}}});
    // Two deltas, so the reply really streams.
    std::string a = answer.substr(0, answer.size() / 2), b = answer.substr(answer.size() / 2);
    // The cut is at half the byte length, so a 5-byte answer goes out as 2 and 3 bytes; a 1-byte
    // answer makes the first delta empty.
    for (auto& part : {a, b})
      body += sse("content_block_delta",
                  json::object{{"type", "content_block_delta"},
                               {"index", 0},
                               {"delta", json::object{{"type", "text_delta"}, {"text", part}}}});
  }
  body += sse("content_block_stop", json::object{{"type", "content_block_stop"}, {"index", 0}});
  body += sse("message_delta", json::object{{"type", "message_delta"},
                                            {"delta", json::object{{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                                            {"usage", json::object{{"output_tokens", 5}}}});
  body += sse("message_stop", json::object{{"type", "message_stop"}});
  return {200, body, "text/event-stream"};
}

}  // namespace

// What the test has set for later replies. Setters write it from the test's thread while the
// handler reads it, so both sides lock mu.
struct FakeMessagesAPI::Limits {
  struct FiveHour {
    // A fraction of the limit, not a percentage: 0.8 is where the warning starts.
    double used;
    int64_t resetsAt;
    bool rejected;
  };
  std::mutex mu;
  std::optional<FiveHour> five;  // guarded by mu
  bool quoteKey = false;         // guarded by mu
  int refuseStatus = 0;          // guarded by mu
  std::string refuseMessage;     // guarded by mu

  // The error reply to send instead of an answer, or nothing to let the request through. A status
  // set by refuseWith goes before the key-quoting refusal, and its error type is
  // authentication_error whatever the status.
  std::optional<HttpResponse> refusal(const HttpRequest& r) {
    {
      std::lock_guard l(mu);
      if (refuseStatus != 0) {
        json::object err{{"type", "authentication_error"}, {"message", refuseMessage}};
        return HttpResponse{refuseStatus, json::serialize(json::object{{"type", "error"}, {"error", err}}),
                            "application/json"};
      }
      if (!quoteKey) return std::nullopt;
    }
    std::string key;
    if (auto it = r.headers.find("x-api-key"); it != r.headers.end()) key = it->second;
    // Used only when x-api-key is absent or empty. The header value is quoted whole, so any scheme
    // word in front of the key appears in the message too.
    if (auto it = r.headers.find("authorization"); key.empty() && it != r.headers.end()) key = it->second;
    json::object err{{"type", "authentication_error"}, {"message", "invalid api key: " + key}};
    return HttpResponse{400, json::serialize(json::object{{"type", "error"}, {"error", err}}), "application/json"};
  }

  // The headers of the subscription's usage limits, as the Messages API sends them.
  HttpResponse apply(HttpResponse r) {
    std::lock_guard l(mu);
    // Until setFiveHour is called, replies carry no limit headers.
    if (!five) return r;
    // With used 0.5 the status is "allowed", with 0.85 "allowed_warning". rejected overrides both,
    // whatever used says.
    const std::string status = five->rejected ? "rejected" : five->used >= 0.8 ? "allowed_warning" : "allowed";
    const std::string reset = std::to_string(five->resetsAt);
    r.headers["anthropic-ratelimit-unified-status"] = status;
    r.headers["anthropic-ratelimit-unified-reset"] = reset;
    r.headers["anthropic-ratelimit-unified-representative-claim"] = "five_hour";
    r.headers["anthropic-ratelimit-unified-5h-status"] = status;
    r.headers["anthropic-ratelimit-unified-5h-reset"] = reset;
    r.headers["anthropic-ratelimit-unified-5h-utilization"] = json::serialize(json::value(five->used));
    // The answer already built is replaced, but the limit headers set above stay on the 429, so
    // the client can read when the limit resets.
    if (five->rejected) {
      r.status = 429;
      r.body = R"({"type":"error","error":{"type":"rate_limit_error","message":"Number of requests has exceeded your rate limit"}})";
      r.content_type = "application/json";
    }
    return r;
  }
};

// The handler keeps its own shared pointer to the limits, so they live as long as it does. It
// copies limits_ while http_ is being initialised, so limits_ must be declared before http_ in the
// class.
FakeMessagesAPI::FakeMessagesAPI()
    : limits_(std::make_shared<Limits>()),
      http_(std::make_unique<HttpFake>([limits = limits_](const HttpRequest& r) -> HttpResponse {
        // The query is cut off before matching: "/v1/messages?x=1" is handled as "/v1/messages".
        std::string path = r.target.substr(0, r.target.find('?'));
        // Token counts are answered before any refusal or limit is looked at, so they succeed even
        // when messages are refused.
        if (r.method == "POST" && path == "/v1/messages/count_tokens") return {200, R"({"input_tokens":12})", "application/json"};
        if (r.method == "POST" && path == "/v1/messages") {
          if (auto no = limits->refusal(r)) return *no;
          return limits->apply(messages(r));
        }
        return {404, R"({"type":"error","error":{"type":"not_found_error","message":"not here"}})", "application/json"};
      })) {}

void FakeMessagesAPI::setFiveHour(double used, int64_t resetsAt, bool rejected) {
  std::lock_guard l(limits_->mu);
  // Replaces all three values at once, so no reply mixes old and new ones.
  limits_->five = Limits::FiveHour{used, resetsAt, rejected};
}

void FakeMessagesAPI::refuseQuotingKey() {
  std::lock_guard l(limits_->mu);
  limits_->quoteKey = true;
}

void FakeMessagesAPI::refuseWith(int status, std::string message) {
  std::lock_guard l(limits_->mu);
  // Status 0 switches this refusal off again, since refusal takes 0 as not set.
  limits_->refuseStatus = status;
  limits_->refuseMessage = std::move(message);
}

// Selects by the start of the target, so requests with a query are included. Token counts share
// that prefix and have to be excluded by name.
std::vector<HttpRequest> FakeMessagesAPI::messageRequests() {
  std::vector<HttpRequest> out;
  for (auto& r : http_->requests())
    if (r.target.starts_with("/v1/messages") && !r.target.starts_with("/v1/messages/count_tokens"))
      out.push_back(std::move(r));
  return out;
}

std::vector<std::string> FakeMessagesAPI::messageBodies() {
  std::vector<std::string> out;
  for (auto& r : messageRequests()) out.push_back(std::move(r.body));
  return out;
}

}  // namespace zvt::testing
