// Public share tunnels: a visitor's HTTP traffic, carried by the relay as WebSocket
// messages, forwarded to a local TCP port with the requests marked as tunnelled.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "server/transport/relay_socket.hpp"

namespace zvt::transport {

// Set on every forwarded request ("1"), and to the scope window of a window share.
inline constexpr std::string_view kTunnelHeader = "X-Zvt-Tunnel";
inline constexpr std::string_view kShareWinHeader = "X-Zvt-Share-Win";

// The incoming messages of a WebSocket, of any kind, as one byte stream.
class wsReader {
 public:
  wsReader(base::Context ctx, std::shared_ptr<RelaySocket> ws) : ctx(std::move(ctx)), ws(std::move(ws)) {}
  // Up to n bytes; 0 at the end of the stream (the peer closed); an error otherwise.
  base::Result<size_t> Read(char* out, size_t n);

 private:
  base::Context ctx;
  std::shared_ptr<RelaySocket> ws;
  std::string buf;  // the unread rest of the current message
  size_t off = 0;
};

// One connected TCP socket to a local port. Read and Write may run in two tasks at once;
// Shutdown wakes both.
class localTCP {
 public:
  explicit localTCP(int fd) : fd_(fd) {}
  ~localTCP();
  localTCP(const localTCP&) = delete;
  localTCP& operator=(const localTCP&) = delete;

  // 0 at the end of the stream.
  base::Result<size_t> Read(char* out, size_t n);
  base::Status Write(std::string_view data);
  void Shutdown();

 private:
  int fd_;
};

// Connects to 127.0.0.1:port within `limit` (or until the context ends).
base::Result<std::unique_ptr<localTCP>> dialLocalPort(const base::Context& ctx, std::string_view port,
                                                      std::chrono::milliseconds limit);

// The page a visitor gets when nothing listens on the shared port. A failed write is ignored.
void writePubHTTPError(const base::Context& ctx, RelaySocket& ws, std::string_view port);
std::string pubHTTPErrorPage(std::string_view port);

// Moves bytes both ways until one direction ends, then closes the TCP connection and the
// WebSocket (status 1000).
void pumpPubData(const base::Context& ctx, std::shared_ptr<RelaySocket> ws, std::shared_ptr<localTCP> tcp,
                 std::string_view port, std::string_view scope_window);

using readFn = std::function<base::Result<size_t>(char* out, size_t n)>;  // 0: end of stream
using writeFn = std::function<base::Status(std::string_view data)>;

// The visitor-to-local direction: requests parsed one after another and rewritten; what is
// not HTTP, and everything after an upgrade, is copied unchanged. Ends with the copy's
// result, a write failure or the end of the stream (Ok).
base::Status forwardVisitorRequests(const readFn& in, const writeFn& out, std::string_view port,
                                    std::string_view scope_window);

}  // namespace zvt::transport
