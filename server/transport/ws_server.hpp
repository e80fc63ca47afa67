// A plain HTTP listener that upgrades requests on one path to WebSockets and hands each
// connection, in a thread of its own, to a callback.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "server/transport/conn.hpp"
#include "server/transport/http.hpp"
#include "server/transport/websocket.hpp"

namespace zvt::transport {

class WsServer {
 public:
  // Answers a request before any upgrade; nullopt lets the upgrade go ahead.
  using Filter = std::function<std::optional<HttpReply>(const HttpRequest&)>;
  // Serves one upgraded connection; the connection counts as finished when it returns.
  using OnSocket = std::function<void(const base::Context&, const HttpRequest&, std::unique_ptr<WebSocket>)>;

  // Binds "host:port" ("" host: every interface; port 0: any free port).
  static base::Result<std::unique_ptr<WsServer>> Listen(std::string_view addr);
  ~WsServer();

  // The bound address, host and port.
  std::string Addr() const;

  // Accepts until the context ends, then stops listening and waits for the connections it
  // handed out to finish (their context is `ctx`, so they end with it).
  base::Status Serve(const base::Context& ctx, std::string path, Filter filter, OnSocket on_socket);

  struct State;

 private:
  explicit WsServer(std::shared_ptr<State> st);
  std::shared_ptr<State> st_;
};

}  // namespace zvt::transport
