// JSON-RPC over a child's standard input and output, one message a line, as the codex
// app-server and the ACP agents speak it. The child is a LineChild, read by the shared
// readers; RpcChild waits for its messages on the caller's thread, for the callers that
// can (model lists, tests). Included only by the drivers' .cpp files.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/process.hpp"
#include "server/executor/codex.hpp"
#include "server/executor/line_child.hpp"

namespace zvt::executor {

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

inline constexpr int kRpcMethodNotFound = -32601;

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

// The framing of the messages written to a child.
class RpcWriter : public RpcResponder {
 public:
  // with_version: whether messages carry "jsonrpc":"2.0".
  RpcWriter(std::shared_ptr<LineChild> child, bool with_version)
      : child_(std::move(child)), with_version_(with_version) {}

  // Sends a request with params (JSON text) and returns its id.
  base::Result<int64_t> request(std::string_view method, std::string_view params);
  base::Status notify(std::string_view method, std::string_view params);
  base::Status respond(const boost::json::value& id, std::string_view result) override;
  base::Status respondError(const boost::json::value& id, int code, std::string_view message) override;

 protected:
  std::shared_ptr<LineChild> child_;

 private:
  bool with_version_;
  int64_t next_id_ = 0;
};

// A child whose messages the caller waits for.
class RpcChild : public RpcWriter {
 public:
  // What the child's readers leave for the waiting caller.
  struct Inbox {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> lines;
    std::optional<base::Error> closed;
  };
  RpcChild(std::shared_ptr<LineChild> child, std::shared_ptr<Inbox> inbox, bool with_version)
      : RpcWriter(std::move(child), with_version), inbox_(std::move(inbox)) {}
  ~RpcChild() override;  // ends the process group and reaps it
  RpcChild(const RpcChild&) = delete;
  RpcChild& operator=(const RpcChild&) = delete;

  // The next message from the child. Fails when the context ends (the child keeps running),
  // when the child closes its output, or on an unreadable line.
  base::Result<RpcMessage> next(const base::Context& ctx);
  // The next raw output line, for engines that print plain JSON lines; fails like next().
  base::Result<std::string> nextLine(const base::Context& ctx);

  // Ends the process group: SIGTERM, SIGKILL after the grace, then reaps the child.
  // Graceful: first end its input and give it exit_wait to finish writing and exit.
  void stop(bool graceful = false);
  // The last bytes the child wrote to its standard error, trimmed and valid UTF-8.
  std::string stderrTail() const { return child_->stderrTail(); }
  // How the child ended, once stopped or gone; "" while it runs.
  std::string exitText() { return child_->exitText(); }
  pid_t pid() const { return child_->pid(); }

 private:
  std::shared_ptr<Inbox> inbox_;
  bool stopped_ = false;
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
