// A loopback stand-in for the Messages API, enough for the claude agent to run real
// turns: streamed (server-sent events) or whole replies, and one tool use when the
// prompt asks for it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/httpfake/http_fake.hpp"

namespace zvt::testing {

class FakeMessagesAPI {
 public:
  // A prompt holding this word gets a Bash tool use first; the tool's result then gets
  // kToolDone as the answer.
  static constexpr const char* kToolWord = "RUN_TOOL";
  static constexpr const char* kToolCommand = "echo fake-tool-ran";
  // A prompt holding this word gets a Bash tool use that runs kBgCommand in the background.
  static constexpr const char* kBgWord = "RUN_BG";
  static constexpr const char* kBgCommand = "for i in 1 2 3; do echo bg-line-$i; done; sleep 25";
  // A prompt holding this word and a tool name right after it ("CALL_TOOL:mcp__x__y") gets
  // a use of that tool, whether or not the request lists it; its input is the JSON object
  // that follows the name on the same line ("CALL_TOOL:mcp__x__y{"a":1}"), else empty.
  static constexpr const char* kNamedToolWord = "CALL_TOOL:";
  // A last user message holding kSayOpen, text, kSayClose is answered with that text.
  static constexpr const char* kSayOpen = "SAY<<";
  static constexpr const char* kSayClose = ">>";
  static constexpr const char* kAnswer = "Hello from the fake API.";
  static constexpr const char* kToolDone = "The tool has run.";

  FakeMessagesAPI();
  // From now on every message reply carries the unified rate-limit headers of the five-hour
  // window: used as a fraction, the reset in Unix seconds; a rejected window answers 429.
  void setFiveHour(double used, int64_t resetsAt, bool rejected = false);
  // From now on every message request is refused with 400, its error quoting the key the
  // request carried (as some providers do).
  void refuseQuotingKey();
  // From now on every message request is answered with `status` and an error carrying
  // `message`; a status of 0 answers normally again.
  void refuseWith(int status, std::string message);
  std::string url() const { return http_->url(); }
  // Bodies of the message requests seen so far.
  std::vector<std::string> messageBodies();
  // The message requests themselves (headers included).
  std::vector<HttpRequest> messageRequests();

 private:
  struct Limits;
  std::shared_ptr<Limits> limits_;
  std::unique_ptr<HttpFake> http_;
};

}  // namespace zvt::testing
