// Reading one turn of the claude agent's stream-json output: line splitting with a size
// cap, and the turn state that turns lines into ordered chunks, markers, usage, sub-agent
// events, rate-limit reports and the Result.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"
#include "server/executor/executor.hpp"

namespace boost::json {
class object;
}

namespace zvt::executor {

// Splits a byte stream at "\n". A line that grows beyond the cap is an error, never cut.
class LineSplitter {
 public:
  explicit LineSplitter(size_t max_line) : max_(max_line) {}
  // Appends data and calls fn for every complete line (without its "\n").
  base::Status feed(std::string_view data, const std::function<void(std::string_view)>& fn);
  // The unterminated rest at the end of the stream.
  std::string_view rest() const { return buf_; }
  // Reads what the non-blocking fd has now, handing each complete line to fn and, at the
  // end of the stream, the unterminated rest. True once the stream has ended; fails on a
  // line over the cap.
  base::Result<bool> drain(int fd, const std::function<void(std::string_view)>& fn);

 private:
  size_t max_;
  std::string buf_;
};

// Reads what the non-blocking fd has now onto tail, keeping its last keep bytes. True once
// the stream has ended.
bool DrainTail(int fd, std::string& tail, size_t keep);

// The end of what an engine wrote to its standard error, for an error message: its last
// 2000 bytes, trimmed, starting on a whole rune, as valid UTF-8.
std::string ErrorTail(std::string_view err);

// Starts claude in its own process group with its three standard streams piped, in `dir`. The
// route's words (a confinement wrapper) go before the command.
base::Result<base::Process> StartClaudeProcess(std::vector<std::string> argv, const std::vector<std::string>& prefix,
                                               base::Environ env, const std::string& dir);

// The restored-part count of a compaction-keep hook's output, 0 when it is none.
int compactKeepRestoredParts(std::string_view hook_name, std::string_view output);

// Parses a rate-limit event's info object (JSON text) into its windows, unique by kind.
std::vector<RateLimitWindow> parseRateLimit(std::string_view info_json);

struct TurnSink {
  OutputFunc out;
  std::function<void(int64_t input, int64_t output)> usage;
  std::function<void(const AgentEvent&)> agent;
  std::function<void(const std::vector<RateLimitWindow>&)> rate_limit;
  // Tool-use id, name, input text → allowed. Unset: every tool question is refused.
  std::function<bool(const std::string&, const std::string&, const std::string&)> approval;
};

class TurnReader {
 public:
  using Clock = std::function<int64_t()>;  // Unix milliseconds
  TurnReader(const Request& req, TurnSink sink, Clock now_ms);

  // Handles one stdout line; returns a line to write back to the engine (with "\n"), if any.
  std::optional<std::string> line(std::string_view text);
  // The same for a line its caller has parsed already.
  std::optional<std::string> line(const boost::json::object& o);

  bool done() const { return done_; }
  // The turn's result as read so far; open background tasks included.
  Result result() const;
  // The error the result line reported (an interruption or an error answer).
  const std::optional<base::Error>& error() const { return err_; }

 private:
  struct Pending {
    std::string description;
    bool command = false;
    bool background = false;
  };
  void onSystem(const boost::json::object& o);
  void onAssistant(const boost::json::object& o);
  void onUser(const boost::json::object& o);
  void onResult(const boost::json::object& o);
  std::optional<std::string> onControl(const boost::json::object& o);
  void addBg(const std::string& id, const std::string& name);
  void removeBg(const std::string& id);
  void emit(std::string_view chunk);

  Request req_;
  TurnSink sink_;
  Clock now_;
  bool done_ = false;
  Result res_;
  std::optional<base::Error> err_;
  std::string init_model_, last_model_;
  std::map<std::string, std::pair<int64_t, int64_t>> msg_usage_;  // message id → in, out
  std::map<std::string, Pending> pending_;  // tool-use id → sub-agent or command
  std::map<std::string, std::string> bg_names_;  // background bash tool-use id → its name
  std::vector<BgTask> bg_;
};

}  // namespace zvt::executor
