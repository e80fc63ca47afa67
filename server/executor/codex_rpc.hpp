// JSON-RPC over a child's standard input and output, one message a line, as the codex
// app-server and the ACP agents speak it. Everything runs on the caller's thread: the
// reader pumps the child's output only while the caller waits for a message. Included
// only by the drivers' .cpp files.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/process.hpp"
#include "server/executor/claude_stream.hpp"
#include "server/executor/codex.hpp"

namespace zvt::executor {

struct RpcSettings {
  std::chrono::milliseconds kill_grace{2000};  // SIGTERM, then SIGKILL after this
  // After a finished exchange: how long the child may take to exit once its input ends.
  std::chrono::milliseconds exit_wait{3000};
  size_t max_line = size_t(64) << 20;
  size_t stderr_tail = 8192;
};

struct RpcMessage {
  enum Kind { Response, Request, Notification };
  Kind kind = Notification;
  boost::json::value id;  // requests and responses
  std::string method;     // requests and notifications
  boost::json::value params;
  boost::json::value result;
  // A response that is an error.
  bool is_error = false;
  int64_t error_code = 0;
  std::string error_message;
};

// The child ended (or closed its output) before the awaited message.
inline constexpr base::ErrorId ErrRpcClosed{"engine closed its output"};

// Where a turn's answers to the engine's own requests go.
class RpcResponder {
 public:
  virtual ~RpcResponder() = default;
  virtual base::Status respond(const boost::json::value& id, std::string_view result) = 0;
  virtual base::Status respondError(const boost::json::value& id, int code, std::string_view message) = 0;
};

// One output line as a message; none for a line that is neither a call nor an answer
// (some builds print debug lines on standard output). Fails on an unreadable line.
base::Result<std::optional<RpcMessage>> ParseRpcLine(std::string_view line);

class RpcChild : public RpcResponder {
 public:
  // with_version: whether messages carry "jsonrpc":"2.0".
  RpcChild(base::Process proc, bool with_version, RpcSettings settings);
  ~RpcChild() override;  // ends the process group and reaps it
  RpcChild(const RpcChild&) = delete;
  RpcChild& operator=(const RpcChild&) = delete;

  // Sends a request with params (JSON text) and returns its id.
  base::Result<int64_t> request(std::string_view method, std::string_view params);
  base::Status notify(std::string_view method, std::string_view params);
  base::Status respond(const boost::json::value& id, std::string_view result) override;
  base::Status respondError(const boost::json::value& id, int code, std::string_view message) override;

  // The next message from the child. Fails when the context ends (the child keeps running),
  // when the child closes its output, or on an unreadable line.
  base::Result<RpcMessage> next(const base::Context& ctx);
  // The next raw output line, for engines that print plain JSON lines; fails like next().
  base::Result<std::string> nextLine(const base::Context& ctx);
  // Writes text as it stands, then ends the child's input.
  base::Status writeAndClose(std::string text);

  // Ends the process group: SIGTERM, SIGKILL after the grace, then reaps the child.
  // Graceful: first end its input and give it exit_wait to finish writing and exit.
  void stop(bool graceful = false);
  // The last bytes the child wrote to its standard error, trimmed and valid UTF-8.
  std::string stderrTail() const;
  // How the child ended, once stopped or gone; "" while it runs.
  std::string exitText();
  pid_t pid() const { return pid_; }

 private:
  // Writes text as it stands (a line with its newline), reading output meanwhile.
  base::Status write(std::string text);
  // Waits up to timeout_ms for output (and, with data, for room to write some of it).
  base::Status pump(int timeout_ms, std::string* data);

  base::Process proc_;
  int wake_ = -1;
  pid_t pid_ = -1;
  bool with_version_;
  RpcSettings settings_;
  LineSplitter splitter_;
  std::deque<std::string> lines_;
  std::string err_tail_;
  bool out_eof_ = false, err_eof_ = false;
  int64_t next_id_ = 0;
  bool stopped_ = false;
  std::optional<base::ExitStatus> status_;
};

// Starts the program with piped standard streams in its own process group.
base::Result<std::unique_ptr<RpcChild>> StartRpcChild(base::ProcessSpec invocation, bool with_version,
                                                     const RpcSettings& settings);

// JSON text of a value (for params built from parsed parts).
std::string JsonText(const boost::json::value& v);
// Member accessors that treat a missing or mistyped member as empty.
std::string JsonStr(const boost::json::value& v, std::string_view key);
int64_t JsonInt(const boost::json::value& v, std::string_view key);
const boost::json::value* JsonGet(const boost::json::value& v, std::string_view key);

}  // namespace zvt::executor
