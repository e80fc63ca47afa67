#include "server/transport/ws_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <thread>

#include "base/log.hpp"
#include "server/transport/addr.hpp"
#include "server/transport/io_pool.hpp"
#include "server/transport/websocket_impl.hpp"
#include "base/workers.hpp"

namespace zvt::transport {

namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kRequestTimeout = 30s;

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return fmt::format("{}:{}", asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string(), ep.port());
    return fmt::format("[{}]:{}", v6.to_string(), ep.port());
  }
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

}  // namespace

struct WsServer::State {
  tcp::acceptor acceptor{asio::make_strand(ioPool())};
  std::string addr;
  std::string path;
  Filter filter;
  OnSocket on_socket;
  std::optional<base::Context> ctx;

  std::mutex mu;
  std::condition_variable cv;
  int active = 0;  // guarded by mu: connections handed to on_socket and not yet returned

  void handOver(HttpRequest req, std::shared_ptr<WebSocket::Impl> impl, std::shared_ptr<State> self) {
    {
      std::lock_guard lk(mu);
      ++active;
    }
    if (!base::try_go([self, req = std::move(req), impl = std::move(impl)] {
          self->on_socket(*self->ctx, req, std::make_unique<WebSocket>(impl));
          std::lock_guard lk(self->mu);
          --self->active;
          self->cv.notify_all();
        })) {
      // No thread to be had: the socket is dropped (and closed), the server goes on.
      std::lock_guard lk(mu);
      --active;
      cv.notify_all();
    }
  }
};

namespace {

asio::awaitable<void> serveHttpConn(std::shared_ptr<WsServer::State> st, tcp::socket sock) {
  beast::error_code ec;
  std::string remote;
  {
    auto ep = sock.remote_endpoint(ec);
    if (ec) co_return;
    remote = endpointText(ep);
  }
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  stream.expires_after(kRequestTimeout);
  co_await http::async_read(stream, buf, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;

  HttpRequest view;
  view.method = std::string(req.method_string());
  view.target = std::string(req.target());
  view.remote = remote;
  for (const auto& f : req) view.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));

  std::string_view path = view.target;
  path = path.substr(0, path.find('?'));
  std::optional<HttpReply> reply;
  if (path != st->path) {
    reply.emplace();
    reply->status = 404;
    reply->set("Content-Type", "text/plain; charset=utf-8");
    reply->body = "404 page not found";
  } else if (!websocket::is_upgrade(req)) {
    reply.emplace();
    reply->status = 426;
    reply->set("Content-Type", "text/plain; charset=utf-8");
    reply->body = "websocket upgrade required";
  } else if (st->filter) {
    reply = st->filter(view);
  }
  if (reply) {
    http::response<http::string_body> res{static_cast<http::status>(reply->status), req.version()};
    for (const auto& [k, v] : reply->headers) res.set(k, v);
    res.body() = reply->body;
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    co_return;
  }

  stream.expires_never();
  auto impl = std::make_shared<WebSocket::Impl>(stream.release_socket(), remote, /*server=*/true);
  impl->init();
  // The library's origin check is not used: the caller's filter decides.
  co_await impl->ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    base::logf("websocket accept failed: {}", ec.message());
    co_return;
  }
  st->handOver(std::move(view), std::move(impl), st);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<WsServer::State> st, std::shared_ptr<Waiter<base::Status>> done) {
  for (;;) {
    beast::error_code ec;
    tcp::socket sock(asio::make_strand(ioPool()));
    co_await st->acceptor.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!st->acceptor.is_open() || ec == asio::error::operation_aborted) break;
      // Out of descriptors and the like: back off instead of spinning.
      asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);  // small frames go out at once
    auto ex = sock.get_executor();
    asio::co_spawn(ex, serveHttpConn(st, std::move(sock)), asio::detached);
  }
  done->set(base::Ok());
}

}  // namespace

WsServer::WsServer(std::shared_ptr<State> st) : st_(std::move(st)) {}

WsServer::~WsServer() {
  auto st = st_;
  asio::post(st->acceptor.get_executor(), [st] {
    beast::error_code ec;
    st->acceptor.close(ec);
  });
}

base::Result<std::unique_ptr<WsServer>> WsServer::Listen(std::string_view addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return base::Failf("listen tcp {}: missing port in address", addr);
  unsigned port = 0;
  auto [p, perr] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (hp->port.empty() || perr != std::errc() || p != hp->port.data() + hp->port.size() || port > 65535) {
    return base::Failf("listen tcp {}: invalid port", addr);
  }
  beast::error_code ec;
  asio::ip::address ip;
  if (hp->host.empty()) {
    ip = asio::ip::address_v4::any();
  } else if (hp->host == "localhost") {
    ip = asio::ip::address_v4::loopback();
  } else {
    ip = asio::ip::make_address(hp->host, ec);
    if (ec) return base::Failf("listen tcp {}: no such host", addr);
  }
  auto st = std::make_shared<State>();
  tcp::endpoint ep(ip, static_cast<uint16_t>(port));
  auto& a = st->acceptor;
  if (a.open(ep.protocol(), ec); ec) return base::Failf("listen tcp {}: socket: {}", addr, ec.message());
  a.set_option(asio::socket_base::reuse_address(true), ec);
  if (a.bind(ep, ec); ec) {
    base::Error e(fmt::format("listen tcp {}: bind: {}", addr, ec.message()));
    if (ec == asio::error::address_in_use) e = e.with_id(ErrAddrInUse);
    return base::Fail(e);
  }
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return base::Failf("listen tcp {}: listen: {}", addr, ec.message());
  }
  st->addr = endpointText(a.local_endpoint(ec));
  return std::unique_ptr<WsServer>(new WsServer(std::move(st)));
}

std::string WsServer::Addr() const { return st_->addr; }

base::Status WsServer::Serve(const base::Context& ctx, std::string path, Filter filter, OnSocket on_socket) {
  st_->path = std::move(path);
  st_->filter = std::move(filter);
  st_->on_socket = std::move(on_socket);
  st_->ctx = ctx;
  auto done = std::make_shared<Waiter<base::Status>>();
  asio::co_spawn(st_->acceptor.get_executor(), acceptLoop(st_, done), asio::detached);
  ctx.wait();
  asio::post(st_->acceptor.get_executor(), [st = st_] {
    beast::error_code ec;
    st->acceptor.close(ec);
  });
  (void)done->wait(base::Context::Background());
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [&] { return st_->active == 0; });
  return base::Ok();
}

}  // namespace zvt::transport
