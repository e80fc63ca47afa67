// Internal: serving a client WebSocket that was just accepted, from its I/O strand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "server/transport/client_socket.hpp"
#include "server/transport/websocket_impl.hpp"

namespace zvt::transport {

// serveClientSocket for a connection on its strand: the sealed handshake runs there, each
// message on the I/O thread that carries it, so no thread waits for the client's answers. A
// started handler is started there too; a plain one takes a worker thread. `ended` runs once
// it is over: on that thread after a plain handler, when a started one says so, or on the
// strand when the handshake failed.
boost::asio::awaitable<void> serveAcceptedSocket(base::Context ctx, HttpRequest req,
                                                 std::shared_ptr<WebSocket::Impl> impl, ClientSocketOptions opts,
                                                 Handler handler, std::function<void()> ended);

}  // namespace zvt::transport
