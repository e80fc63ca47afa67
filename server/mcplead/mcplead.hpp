// `zvt mcp-lead`: the MCP server that a group lead's agent starts. It speaks
// newline-delimited JSON-RPC on standard input and output and relays each tool list and
// tool call as one request over the server's control socket, under the window's lead token.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace zvt::mcplead {

// A request that never reached the server: nothing was done, so it is safe to retry.
inline constexpr base::ErrorId ErrNotSent{"the request never reached Orvane"};
base::Error notSentErr(std::string_view cause);

struct CallResult {
  std::string text;
  bool isError = false;
};

// The bridge's way to the server.
class Ctl {
 public:
  virtual ~Ctl() = default;
  virtual base::Result<CallResult> Call(const std::string& tool, const std::string& args) = 0;
  virtual base::Result<std::string> Tools() = 0;
};

// Ctl over ctl.sock: one connection per request.
class SocketCtl : public Ctl {
 public:
  std::string Path;
  std::string Token;
  std::chrono::milliseconds Timeout{0};  // zero or less: 70 s

  base::Result<CallResult> Call(const std::string& tool, const std::string& args) override;
  base::Result<std::string> Tools() override;
  // Sends the lines and reads one reply line (trimmed).
  base::Result<std::string> roundTrip(const std::vector<std::string>& lines);
};

// Serves MCP on `in_fd`/`out_fd` until the input ends; waits for running calls. An error
// when reading failed (an over-long line).
base::Result<void> Serve(int in_fd, int out_fd, std::shared_ptr<Ctl> ctl, const std::string& version,
                         const std::string& locale);

using EnvLookup = std::function<std::string(const char* name)>;
// The program mode: 0 at the end of input, 1 when serving failed, 2 for a missing or
// malformed environment.
int Main(const std::string& version, int in_fd, int out_fd, int err_fd, const EnvLookup& env);

// One server's message handling, without a socket: the fuzz target and tests drive it.
class Server {
 public:
  Server(std::shared_ptr<Ctl> ctl, std::string version, bool zh, int out_fd);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // One trimmed, non-empty line. Tool calls run on tasks of their own.
  void handle(std::string_view line);
  // Waits until every running tool call has written its answer.
  void wait();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// True when a locale selects the Chinese texts: empty or beginning with "zh".
bool zhLocale(std::string_view locale);

}  // namespace zvt::mcplead
