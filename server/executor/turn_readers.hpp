// What one turn reads from the codex app-server, an ACP agent and the legacy gemini stream,
// apart from the processes: the drivers feed them each message or line as it arrives.
// Included only by the drivers' .cpp files and the fuzz targets.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "server/executor/codex_rpc.hpp"
#include "server/executor/executor.hpp"

namespace zvt::executor {

// An approval the engine waits for, to be asked aside: `answer` sends the decision.
struct PendingApproval {
  std::string tool_id, tool, input;
  std::function<base::Status(bool allow)> answer;
};
// Given, the approvals that ask the user go to it instead of being decided inline.
using ApprovalDefer = std::function<void(PendingApproval)>;

// The state of one codex turn, read from the app-server's notifications; its approval
// requests are answered through `to`.
class CodexTurn {
 public:
  CodexTurn(const Request& req, const OutputFunc& out, RpcResponder& to) : req_(req), out_(out), to_(to) {}

  std::string turn_id;
  bool completed = false;
  Result res;
  std::optional<base::Error> err;
  ApprovalDefer defer;

  base::Status handle(RpcMessage& m);

 private:
  void onItem(const boost::json::value* item, bool done);
  base::Status answer(RpcMessage& m);
  base::Status decide(const boost::json::value& id, bool legacy, bool allow);

  const Request& req_;
  const OutputFunc& out_;
  RpcResponder& to_;
  std::map<std::string, std::string> streamed_;  // item id → text shown so far
  std::map<std::string, int64_t> started_;
  std::string last_error_;
};

// What one ACP prompt turn reads from the agent.
class ACPTurn {
 public:
  ACPTurn(const Request& req, const OutputFunc& out, RpcResponder& to) : req_(req), out_(out), to_(to) {}

  std::string session_id;
  bool replaying = false;  // a loaded session's history is not new output
  bool cancelling = false;
  Result res;
  ApprovalDefer defer;

  base::Status handle(RpcMessage& m);
  void endSegment();

 private:
  void onTool(const boost::json::value& u, bool first);
  base::Status answer(RpcMessage& m);

  const Request& req_;
  const OutputFunc& out_;
  RpcResponder& to_;
  std::string segment_;  // the agent message being streamed
  std::map<std::string, std::string> kinds_, titles_;
  std::map<std::string, int64_t> started_;
};

// One turn of the legacy gemini stream: one JSON object a line.
class GeminiTurn {
 public:
  GeminiTurn(const Request& req, const OutputFunc& out) : req_(req), out_(out) {}

  // Reads one output line; lines that are not JSON objects are skipped.
  void line(std::string_view text);
  void endSegment();

  Result res;
  bool done = false;  // the result line came
  std::string last_error;
  std::optional<base::Error> err;  // the result reported a failure

 private:
  const Request& req_;
  const OutputFunc& out_;
  std::string segment_;
  std::map<std::string, int64_t> shell_started_;
};

}  // namespace zvt::executor
