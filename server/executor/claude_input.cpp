/*
 * Builds the JSON that goes to the claude agent's standard input. User messages, control requests
 * and control answers are whole lines made through JsonLine, while toolDeny and toolAllow return
 * bare objects without a newline, in the form controlSuccess takes as its response. Nothing is
 * sent or remembered here.
 */
#include "server/executor/claude_input.hpp"

#include "server/executor/engine_input.hpp"

namespace zvt::executor {

namespace {

// Our answer to a control request of the engine's; fields follow the request's id.
std::string controlResponse(std::string_view request_id, std::string_view subtype,
                            const std::function<void(base::JsonWriter&)>& fields) {
  return JsonLine([&](base::JsonWriter& w) {
    w.field("type", "control_response");
    w.key("response");
    w.begin_object();
    w.field("subtype", subtype);
    w.field("request_id", request_id);
    // Called without a check, unlike in controlRequest, so callers must pass a function that is
    // not empty.
    fields(w);
    w.end_object();
  });
}

}  // namespace

std::string userEnvelope(std::string_view prompt, std::string_view uuid) {
  return JsonLine([&](base::JsonWriter& w) {
    w.field("type", "user");
    w.key("message");
    w.begin_object();
    w.field("role", "user");
    w.field("content", prompt);
    w.end_object();
    w.key("parent_tool_use_id");
    w.null();
    // Leaves the lambda only; the line is still closed and returned, just without id and origin.
    if (uuid.empty()) return;
    w.field("uuid", uuid);
    w.key("origin");
    w.begin_object();
    w.field("kind", "human");
    w.end_object();
  });
}

std::string controlRequest(std::string_view id, std::string_view subtype,
                           const std::function<void(base::JsonWriter&)>& fields) {
  return JsonLine([&](base::JsonWriter& w) {
    w.field("type", "control_request");
    w.field("request_id", id);
    w.key("request");
    w.begin_object();
    w.field("subtype", subtype);
    // With no fields the request holds its subtype alone. An interrupt with one field reads
    // {"subtype":"interrupt","cancel_queued":true}.
    if (fields) fields(w);
    w.end_object();
  });
}

std::string controlSuccess(std::string_view request_id, std::string_view response_json) {
  return controlResponse(request_id, "success", [&](base::JsonWriter& w) {
    w.key("response");
    // Goes in as it stands, so it must be valid JSON and hold no line break, or the line would be
    // broken.
    w.raw(response_json);
  });
}

std::string controlError(std::string_view request_id, std::string_view message) {
  return controlResponse(request_id, "error", [&](base::JsonWriter& w) { w.field("error", message); });
}

std::string toolDeny(std::string_view message) {
  std::string out;
  base::JsonWriter w(out);
  w.begin_object();
  w.field("behavior", "deny");
  w.field("message", message);
  w.end_object();
  return out;
}

std::string toolAllow(std::string_view input_json) {
  std::string out;
  base::JsonWriter w(out);
  w.begin_object();
  w.field("behavior", "allow");
  w.key("updatedInput");
  // Raw JSON text again, whereas the message of toolDeny is written as a string.
  w.raw(input_json);
  w.end_object();
  return out;
}

}  // namespace zvt::executor
