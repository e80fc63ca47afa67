// The lines the claude agent reads on its standard input in stream-json mode: user messages,
// our control requests, and the answers to the control requests it sends. Each ends with
// its newline.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace zvt::executor {

// Answers to a tool question nobody can take, and to one the user refused.
inline constexpr std::string_view kNoOneToAsk = "No one is available to answer this right now.";
inline constexpr std::string_view kToolRefused = "The user did not allow this tool.";

// The user message that carries a prompt. With a uuid (a message of a persistent stream) it
// also carries that id and says a person wrote it.
std::string userEnvelope(std::string_view prompt, std::string_view uuid = {});

// A control request of ours; fields writes the request's fields after its subtype.
std::string controlRequest(std::string_view id, std::string_view subtype,
                           const std::function<void(base::JsonWriter&)>& fields = {});
// The answer to the engine's control request, its response given as JSON text.
std::string controlSuccess(std::string_view request_id, std::string_view response_json);
std::string controlError(std::string_view request_id, std::string_view message);

// Responses to a tool question: refused with the reason told to the model, or allowed with
// the tool input (JSON text) to run it with.
std::string toolDeny(std::string_view message);
std::string toolAllow(std::string_view input_json);

}  // namespace zvt::executor
