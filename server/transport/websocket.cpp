#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <charconv>

#include "base/strings.hpp"
#include "server/transport/addr.hpp"
#include "server/transport/io_pool.hpp"
#include "server/transport/websocket_impl.hpp"

namespace zvt::transport {

namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Bounds the close handshake and the opening handshake alike.
constexpr auto kHandshakeTimeout = 5s;
// How many bytes of messages a connection takes before a writer waits for them to go out.
constexpr size_t kWriteAhead = 1 << 20;

}  // namespace

base::Error closedError(const websocket::close_reason& cr) {
  return base::Error(ErrWSClosed, fmt::format("websocket closed: status = {} and reason = {}",
                                              static_cast<int>(cr.code), base::quote(std::string(cr.reason.data(), cr.reason.size()))));
}

base::Error wsError(std::string_view what, const beast::error_code& ec) {
  return base::Error(fmt::format("websocket {}: {}", what, ec.message()));
}

void WebSocket::Impl::init() {
  websocket::stream_base::timeout t;
  t.handshake_timeout = kHandshakeTimeout;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  std::weak_ptr<Impl> weak = weak_from_this();
  if (own_frames) {
    // Data frames written here are plain whole frames: never compressed (permessage-deflate
    // is not offered nor accepted on these sockets) and never split by Beast either.
    websocket::permessage_deflate pmd;
    pmd.server_enable = false;
    pmd.client_enable = false;
    ws.set_option(pmd);
    ws.auto_fragment(false);
  }
  out().onFail([weak](const beast::error_code& ec) {
    if (auto self = weak.lock()) self->fail(wsError("write", ec));
  });
  ws.control_callback([weak](websocket::frame_type kind, beast::string_view payload) {
    if (kind != websocket::frame_type::pong) return;
    auto self = weak.lock();
    if (!self) return;
    uint64_t seq = 0;
    auto [p, ec] = std::from_chars(payload.data(), payload.data() + payload.size(), seq);
    if (ec != std::errc() || p != payload.data() + payload.size()) return;  // not one of ours
    // A pong answers its ping and every earlier one.
    while (!self->pings.empty() && self->pings.begin()->first <= seq) {
      auto done = std::move(self->pings.begin()->second);
      self->pings.erase(self->pings.begin());
      done(base::Ok());
    }
  });
}

void WebSocket::Impl::fail(base::Error e) {
  {
    std::lock_guard lk(mu);
    if (!failed) failed = std::move(e);
  }
  room.notify_all();
  out().markFailed();
}

void WebSocket::Impl::drop() {
  out().close();
  std::lock_guard lk(mu);
  dropped = true;
}

void corkSocket(WebSocket::Impl& impl, bool on) {
  int v = on ? 1 : 0;
  // A socket that cannot cork just sends each write as before.
  (void)::setsockopt(beast::get_lowest_layer(impl.ws).socket().native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
}

void WebSocket::Impl::holdOut() {
  held = true;
  out().cork(true);
}

void WebSocket::Impl::releaseOut() {
  if (held.exchange(false)) out().cork(false);
}

void WebSocket::Impl::dropSoon() {
  {
    std::lock_guard lk(mu);
    if (dropped) return;
  }
  asio::post(ws.get_executor(), [self = shared_from_this()] { self->drop(); });
}

void WebSocket::Impl::pump() {
  if (writing || wq.empty()) return;
  writing = true;
  auto self = shared_from_this();
  auto done = [self](const beast::error_code& ec) {
    WriteItem item = std::move(self->wq.front());
    self->wq.pop_front();
    self->writing = false;
    if (ec) {
      base::Error e = wsError("write", ec);
      self->fail(e);
      if (item.done) item.done->set(base::Fail(e));
      if (item.pinged) item.pinged(base::Fail(e));
    } else if (item.kind != WriteItem::kPing && item.done) {
      item.done->set(base::Ok());  // a ping completes with its pong
    }
    if (item.kind == WriteItem::kData) {
      {
        std::lock_guard lk(self->mu);
        self->ahead -= item.data.size();
      }
      self->room.notify_all();
    }
    self->pump();
  };
  WriteItem& it = wq.front();
  switch (it.kind) {
    case WriteItem::kData:
      ws.binary(it.binary);
      ws.async_write(asio::buffer(it.data), [done](const beast::error_code& ec, size_t) { done(ec); });
      break;
    case WriteItem::kPing:
      ws.async_ping(websocket::ping_data(it.data), done);
      break;
    case WriteItem::kClose:
      ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(it.code), it.data), done);
      break;
  }
}

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() { impl_->dropSoon(); }

const std::string& WebSocket::RemoteAddr() const { return impl_->remote; }

CloseStatus WebSocket::PeerClose() const {
  std::lock_guard lk(impl_->mu);
  return impl_->peer_close;
}

void WebSocket::SetReadLimit(uint64_t bytes) {
  asio::post(impl_->ws.get_executor(), [self = impl_, bytes] { self->ws.read_message_max(bytes); });
}

namespace {

void startRead(std::shared_ptr<WebSocket::Impl> self,
               std::shared_ptr<Waiter<base::Result<WebSocket::Message>>> w) {
  self->ws.async_read(self->rbuf, [self, w](const beast::error_code& ec, size_t) {
    if (ec) {
      base::Error e = wsError("read", ec);
      if (ec == websocket::error::closed) {
        const auto& cr = self->ws.reason();
        e = closedError(cr);
        std::lock_guard lk(self->mu);
        self->peer_close = CloseStatus{static_cast<int>(cr.code), std::string(cr.reason.data(), cr.reason.size())};
      }
      self->fail(e);
      if (!beast::get_lowest_layer(self->ws).socket().is_open()) {
        std::lock_guard lk(self->mu);
        self->dropped = true;
      }
      auto pings = std::move(self->pings);
      self->pings.clear();
      for (auto& [id, done] : pings) done(base::Fail(e));
      w->set(base::Fail(e));
      return;
    }
    WebSocket::Message m{self->ws.got_binary(), beast::buffers_to_string(self->rbuf.data())};
    self->rbuf.consume(self->rbuf.size());
    w->set(std::move(m));
  });
}

}  // namespace

void WebSocket::Impl::readEarly() {
  auto w = std::make_shared<Waiter<base::Result<WebSocket::Message>>>();
  {
    std::lock_guard lk(mu);
    early = w;
  }
  startRead(shared_from_this(), std::move(w));
}

base::Result<WebSocket::Message> WebSocket::Read(const base::Context& ctx) {
  impl_->releaseOut();
  std::shared_ptr<Waiter<base::Result<Message>>> w;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->failed) return base::Fail(*impl_->failed);
    if (impl_->reading) return base::Failf("websocket read: another read is in progress");
    w = std::move(impl_->early);
    impl_->early.reset();
    impl_->reading = true;
  }
  if (!w) {
    w = std::make_shared<Waiter<base::Result<Message>>>();
    asio::post(impl_->ws.get_executor(), [self = impl_, w] { startRead(self, w); });
  }
  auto r = w->wait(ctx);
  {
    std::lock_guard lk(impl_->mu);
    impl_->reading = false;
  }
  if (!r) {
    impl_->fail(ctx.err());
    asio::post(impl_->ws.get_executor(), [self = impl_] { self->drop(); });
    return base::Fail(ctx.err());
  }
  return std::move(*r);
}

void WebSocket::ReadAsync(const base::Context& ctx, std::function<void(base::Result<Message>)> done) {
  impl_->releaseOut();
  std::shared_ptr<Waiter<base::Result<Message>>> w;
  {
    std::unique_lock lk(impl_->mu);
    if (impl_->failed) {
      auto e = *impl_->failed;
      lk.unlock();
      return done(base::Fail(std::move(e)));
    }
    if (impl_->reading) {
      lk.unlock();
      return done(base::Failf("websocket read: another read is in progress"));
    }
    w = std::move(impl_->early);
    impl_->early.reset();
    impl_->reading = true;
  }
  const bool fresh = !w;
  if (fresh) w = std::make_shared<Waiter<base::Result<Message>>>();
  // A context that ends first drops the socket, which ends the read, as Read does.
  struct Hook {
    base::Context::Callback cb;
    Hook(const base::Context& c, std::function<void()> fn) : cb(c.on_done(std::move(fn))) {}
  };
  struct Guard {
    std::unique_ptr<Hook> stop;
  };
  auto guard = std::make_shared<Guard>();
  guard->stop = std::make_unique<Hook>(ctx, [weak = std::weak_ptr<Impl>(impl_), ctx] {
    auto self = weak.lock();
    if (!self) return;
    self->fail(ctx.err());
    asio::post(self->ws.get_executor(), [self] { self->drop(); });
  });
  w->then([self = impl_, guard, ctx, done = std::move(done)](base::Result<Message> r) mutable {
    {
      std::lock_guard lk(self->mu);
      self->reading = false;
    }
    guard->stop.reset();
    if (!r && ctx.done()) r = base::Fail(ctx.err());
    done(std::move(r));
  });
  if (fresh) asio::post(impl_->ws.get_executor(), [self = impl_, w] { startRead(self, w); });
}

namespace {

// What a data frame sent on the caller's thread comes to.
base::Status frameSent(WebSocket::Impl& impl, SendQueue::Sent r, const beast::error_code& ec, const base::Context* ctx) {
  switch (r) {
    case SendQueue::Sent::kOk:
    case SendQueue::Sent::kFull:
      return base::Ok();
    case SendQueue::Sent::kClosed:
      return base::Failf("websocket: use of closed connection");
    case SendQueue::Sent::kStopped:
      impl.fail(ctx->err());
      impl.dropSoon();
      return base::Fail(ctx->err());
    case SendQueue::Sent::kFailed:
      break;
  }
  if (ec) {
    // As a failed asynchronous write would: the connection is unusable from here on.
    base::Error e = wsError("write", ec);
    impl.fail(e);
    return base::Fail(e);
  }
  return base::Fail(impl.failure().value_or(base::Error("websocket: use of closed connection")));
}

}  // namespace

base::Status WebSocket::Write(const base::Context& ctx, std::string_view data, bool binary) {
  if (impl_->own_frames) {
    if (auto f = impl_->failure()) return base::Fail(*f);
    if (ctx.done()) {
      impl_->fail(ctx.err());
      impl_->dropSoon();
      return base::Fail(ctx.err());
    }
    const FrameHead h = serverFrameHead(data.size(), binary);
    beast::error_code ec;
    auto r = impl_->out().sendFrame(h.view(), data, kWriteAhead, &ctx, ec);
    return frameSent(*impl_, r, ec, &ctx);
  }
  {
    // Handed over without waiting for the write: a failed write shows in the next call.
    std::unique_lock lk(impl_->mu);
    if (impl_->failed) return base::Fail(*impl_->failed);
    if (ctx.done()) {
      lk.unlock();
      impl_->fail(ctx.err());
      asio::post(impl_->ws.get_executor(), [self = impl_] { self->drop(); });
      return base::Fail(ctx.err());
    }
    auto fits = [&] { return impl_->ahead == 0 || impl_->ahead + data.size() <= kWriteAhead; };
    impl_->room.wait(lk, ctx.stop_token(), [&] { return impl_->failed || fits(); });
    if (impl_->failed) return base::Fail(*impl_->failed);
    if (!fits()) {
      lk.unlock();
      impl_->fail(ctx.err());
      asio::post(impl_->ws.get_executor(), [self = impl_] { self->drop(); });
      return base::Fail(ctx.err());
    }
    impl_->ahead += data.size();
  }
  asio::post(impl_->ws.get_executor(), [self = impl_, d = std::string(data), binary]() mutable {
    self->wq.push_back({Impl::WriteItem::kData, std::move(d), binary, 0, nullptr, nullptr});
    self->pump();
  });
  return base::Ok();
}

base::Result<bool> WebSocket::TryWrite(size_t size, const std::function<std::string()>& make, bool binary) {
  if (!impl_->own_frames) return tryWriteAhead(impl_, kWriteAhead, size, make, binary);
  if (auto f = impl_->failure()) return base::Fail(*f);
  if (!impl_->out().reserve(size, kWriteAhead)) return false;
  std::string d = make();
  const FrameHead h = serverFrameHead(d.size(), binary);
  beast::error_code ec;
  auto r = impl_->out().sendReserved(h.view(), d, size, ec);
  ZVT_TRYV(frameSent(*impl_, r, ec, nullptr));
  return true;
}

// On the strand.
uint64_t WebSocket::Impl::startPing(std::function<void(base::Status)> done) { return startPingOn(*this, std::move(done)); }

void WebSocket::PingAsync(std::function<void(base::Status)> done) { pingAsyncOn(impl_, std::move(done)); }

base::Status WebSocket::Ping(const base::Context& ctx) { return pingOn(impl_, ctx); }

base::Status WebSocket::Close(int code, std::string_view reason) {
  impl_->releaseOut();
  if (impl_->failure()) {
    impl_->dropSoon();
    return base::Ok();
  }
  auto w = std::make_shared<Waiter<base::Status>>();
  asio::post(impl_->ws.get_executor(), [self = impl_, w, code, r = std::string(reason)]() mutable {
    self->wq.push_back({Impl::WriteItem::kClose, std::move(r), true, code, w, nullptr});
    self->pump();
  });
  // Whether the peer answered or not, the connection is over after this.
  (void)w->wait_for(kHandshakeTimeout + 1s);
  impl_->fail(base::Error("websocket: use of closed connection"));
  asio::post(impl_->ws.get_executor(), [self = impl_] { self->drop(); });
  return base::Ok();
}

// ---- dialling ----

namespace {

struct DialState {
  std::string host, port, path, host_header;
  std::vector<std::pair<std::string, std::string>> headers;
  HttpReply refusal;
};

asio::awaitable<void> dialCoro(std::shared_ptr<WebSocket::Impl> impl, std::shared_ptr<DialState> st,
                               std::shared_ptr<Waiter<base::Status>> w) {
  beast::error_code ec;
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver res(ex);
  auto results = co_await res.async_resolve(st->host, st->port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    w->set(base::Fail(wsError("dial", ec)));
    co_return;
  }
  co_await asio::async_connect(impl->ws.next_layer().socket(), results, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    w->set(base::Fail(wsError("dial", ec)));
    co_return;
  }
  beast::get_lowest_layer(impl->ws).socket().set_option(asio::ip::tcp::no_delay(true), ec);  // small frames go out at once
  impl->init();
  auto headers = st->headers;
  impl->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  websocket::response_type resp;
  co_await impl->ws.async_handshake(resp, st->host_header, st->path,
                                    asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (ec == websocket::error::upgrade_declined) {
      st->refusal.status = static_cast<int>(resp.result_int());
      for (const auto& f : resp) st->refusal.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      st->refusal.body = resp.body();
      w->set(base::Failf("websocket dial: server answered HTTP {}", st->refusal.status));
    } else {
      w->set(base::Fail(wsError("handshake", ec)));
    }
    co_return;
  }
  w->set(base::Ok());
}

}  // namespace

base::Result<std::unique_ptr<WebSocket>> DialWebSocket(const base::Context& ctx, std::string_view host_port,
                                                       std::string_view path, const DialOptions& opts,
                                                       HttpReply* refusal) {
  auto hp = splitHostPort(host_port);
  if (!hp) return base::Failf("websocket dial {}: missing port in address", host_port);
  auto st = std::make_shared<DialState>();
  st->host = hp->host;
  st->port = hp->port;
  st->path = std::string(path);
  st->host_header = opts.host_header.empty() ? std::string(host_port) : opts.host_header;
  st->headers = opts.headers;
  auto impl = std::make_shared<WebSocket::Impl>(tcp::socket(asio::make_strand(ioPool())), std::string(host_port),
                                                /*server=*/false);
  auto w = std::make_shared<Waiter<base::Status>>();
  asio::co_spawn(impl->ws.get_executor(), dialCoro(impl, st, w), asio::detached);
  auto r = w->wait(ctx);
  if (!r) {
    asio::post(impl->ws.get_executor(), [impl] { impl->drop(); });
    return base::Fail(ctx.err().wrap("websocket dial"));
  }
  if (!*r) {
    if (refusal) *refusal = st->refusal;
    asio::post(impl->ws.get_executor(), [impl] { impl->drop(); });
    return base::Fail(r->error());
  }
  return std::make_unique<WebSocket>(impl);
}

}  // namespace zvt::transport
