// Internal: the Beast streams behind a RelaySocket, over plain TCP or TLS. Included only by
// .cpp files (the relay client and the test relay, which accepts the same sockets).
#pragma once

#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <atomic>
#include <charconv>
#include <functional>

#include "base/strings.hpp"
#include "server/transport/relay_socket.hpp"
#include "server/transport/websocket_impl.hpp"

namespace zvt::transport {

using PlainWS = beast::websocket::stream<beast::tcp_stream>;
using TlsWS = beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

inline base::Error relayClosedError(const beast::websocket::close_reason& cr) {
  return base::Error(ErrWSClosed, fmt::format("websocket closed: status = {} and reason = {}", static_cast<int>(cr.code),
                                              base::quote(std::string(cr.reason.data(), cr.reason.size()))));
}

// How many bytes of messages a relay socket takes before a writer waits for them to go out.
inline constexpr size_t kRelayWriteAhead = 1 << 20;

// The state of one socket. Strand-only fields are touched only from the stream's strand.
template <class Stream>
struct relaySockState : std::enable_shared_from_this<relaySockState<Stream>> {
  relaySockState(Stream s, std::shared_ptr<void> keep) : ws(std::move(s)), keep_(std::move(keep)) {}

  // ---- strand-only ----
  Stream ws;
  beast::flat_buffer rbuf;
  struct WriteItem {
    enum Kind { kData, kPing, kClose } kind;
    std::string data;
    bool binary = true;
    int code = 0;
    std::shared_ptr<Waiter<base::Status>> done;  // none for a message written ahead
    std::function<void(base::Status)> pinged;    // a ping's: told of a failed write
  };
  std::deque<WriteItem> wq;
  bool writing = false;
  // Pings waiting for their pong, by sequence number; each callback runs at most once.
  std::map<uint64_t, std::function<void(base::Status)>> pings;
  uint64_t ping_seq = 0;

  // ---- shared ----
  mutable std::mutex mu;
  std::optional<base::Error> failed;  // guarded by mu
  CloseStatus peer_close;             // guarded by mu
  bool reading = false;               // guarded by mu
  // Bytes of messages handed over and not yet written (guarded by mu): a writer goes on
  // without waiting for each message while they stay under kRelayWriteAhead.
  size_t ahead = 0;
  std::condition_variable_any room;

  std::shared_ptr<void> keep_;  // the TLS context the stream refers to

  // Also wakes writers waiting for room.
  void fail(base::Error e) {
    {
      std::lock_guard lk(mu);
      if (!failed) failed = std::move(e);
    }
    room.notify_all();
  }
  std::optional<base::Error> failure() const {
    std::lock_guard lk(mu);
    return failed;
  }

  // Sets the options and the pong hook; call on the strand before the first operation.
  void init() {
    namespace websocket = beast::websocket;
    websocket::stream_base::timeout t;
    t.handshake_timeout = std::chrono::seconds(5);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    std::weak_ptr<relaySockState> weak = this->weak_from_this();
    ws.control_callback([weak](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      auto self = weak.lock();
      if (!self) return;
      uint64_t seq = 0;
      auto [p, ec] = std::from_chars(payload.data(), payload.data() + payload.size(), seq);
      if (ec != std::errc() || p != payload.data() + payload.size()) return;
      // A pong answers its ping and every earlier one.
      while (!self->pings.empty() && self->pings.begin()->first <= seq) {
        auto done = std::move(self->pings.begin()->second);
        self->pings.erase(self->pings.begin());
        done(base::Ok());
      }
    });
  }

  // Queues a ping whose pong or failure goes to `done`; returns its number (0: failed at once).
  uint64_t startPing(std::function<void(base::Status)> done) { return startPingOn(*this, std::move(done)); }

  void drop() {
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
  }

  void pump() {
    if (writing || wq.empty()) return;
    writing = true;
    auto self = this->shared_from_this();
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
      if (item.kind == WriteItem::kData && !item.done) {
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
        ws.async_ping(beast::websocket::ping_data(it.data), done);
        break;
      case WriteItem::kClose:
        ws.async_close(beast::websocket::close_reason(static_cast<beast::websocket::close_code>(it.code), it.data),
                       done);
        break;
    }
  }

  void startRead(std::shared_ptr<Waiter<base::Result<WebSocket::Message>>> w) {
    auto self = this->shared_from_this();
    ws.async_read(rbuf, [self, w](const beast::error_code& ec, size_t) {
      if (ec) {
        base::Error e = wsError("read", ec);
        if (ec == beast::websocket::error::closed) {
          const auto& cr = self->ws.reason();
          e = relayClosedError(cr);
          std::lock_guard lk(self->mu);
          self->peer_close = CloseStatus{static_cast<int>(cr.code), std::string(cr.reason.data(), cr.reason.size())};
        }
        self->fail(e);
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
};

template <class Stream>
class relaySock final : public RelaySocket {
 public:
  using State = relaySockState<Stream>;
  explicit relaySock(std::shared_ptr<State> st) : st_(std::move(st)) {}
  ~relaySock() override {
    asio::post(st_->ws.get_executor(), [s = st_] { s->drop(); });
  }

  base::Result<Message> Read(const base::Context& ctx) override {
    {
      std::lock_guard lk(st_->mu);
      if (st_->failed) return base::Fail(*st_->failed);
      if (st_->reading) return base::Failf("websocket read: another read is in progress");
      st_->reading = true;
    }
    auto w = std::make_shared<Waiter<base::Result<Message>>>();
    asio::post(st_->ws.get_executor(), [s = st_, w] { s->startRead(w); });
    auto r = w->wait(ctx);
    {
      std::lock_guard lk(st_->mu);
      st_->reading = false;
    }
    if (!r) {
      st_->fail(ctx.err());
      Drop();
      return base::Fail(ctx.err());
    }
    return std::move(*r);
  }

  base::Status Write(const base::Context& ctx, std::string_view data, bool binary) override {
    if (auto f = st_->failure()) return base::Fail(*f);
    auto w = std::make_shared<Waiter<base::Status>>();
    asio::post(st_->ws.get_executor(), [s = st_, w, d = std::string(data), binary]() mutable {
      s->wq.push_back({State::WriteItem::kData, std::move(d), binary, 0, w, nullptr});
      s->pump();
    });
    auto r = w->wait(ctx);
    if (!r) {
      st_->fail(ctx.err());
      Drop();
      return base::Fail(ctx.err());
    }
    return *r;
  }

  base::Status WriteAhead(const base::Context& ctx, std::string_view data, bool binary) override {
    {
      std::unique_lock lk(st_->mu);
      if (st_->failed) return base::Fail(*st_->failed);
      auto fits = [&] { return st_->ahead == 0 || st_->ahead + data.size() <= kRelayWriteAhead; };
      if (!ctx.done()) st_->room.wait(lk, ctx.stop_token(), [&] { return st_->failed || fits(); });
      if (st_->failed) return base::Fail(*st_->failed);
      if (ctx.done() || !fits()) {
        lk.unlock();
        st_->fail(ctx.err());
        Drop();
        return base::Fail(ctx.err());
      }
      st_->ahead += data.size();
    }
    asio::post(st_->ws.get_executor(), [s = st_, d = std::string(data), binary]() mutable {
      s->wq.push_back({State::WriteItem::kData, std::move(d), binary, 0, nullptr, nullptr});
      s->pump();
    });
    return base::Ok();
  }

  base::Result<bool> TryWriteAhead(size_t size, const std::function<std::string()>& make, bool binary) override {
    return tryWriteAhead(st_, kRelayWriteAhead, size, make, binary);
  }

  base::Status Ping(const base::Context& ctx) override { return pingOn(st_, ctx); }

  void PingAsync(std::function<void(base::Status)> done) override { pingAsyncOn(st_, std::move(done)); }

  base::Status Close(int code, std::string_view reason) override {
    if (st_->failure()) {
      Drop();
      return base::Ok();
    }
    auto w = std::make_shared<Waiter<base::Status>>();
    asio::post(st_->ws.get_executor(), [s = st_, w, code, r = std::string(reason)]() mutable {
      s->wq.push_back({State::WriteItem::kClose, std::move(r), true, code, w, nullptr});
      s->pump();
    });
    (void)w->wait_for(std::chrono::seconds(6));
    st_->fail(base::Error("websocket: use of closed connection"));
    Drop();
    return base::Ok();
  }

  void Drop() override {
    asio::post(st_->ws.get_executor(), [s = st_] { s->drop(); });
  }

  void SetReadLimit(uint64_t bytes) override {
    asio::post(st_->ws.get_executor(), [s = st_, bytes] { s->ws.read_message_max(bytes); });
  }

  CloseStatus PeerClose() const override {
    std::lock_guard lk(st_->mu);
    return st_->peer_close;
  }

 private:
  std::shared_ptr<State> st_;
};

// The server side, for the test relay: upgrades an already read request on a stream that
// runs on its strand. `keep` holds what the stream refers to (its TLS context).
template <class Next>
asio::awaitable<base::Result<std::shared_ptr<RelaySocket>>> acceptRelaySocket(
    Next next, beast::http::request<beast::http::string_body> req, std::shared_ptr<void> keep) {
  using Stream = beast::websocket::stream<Next>;
  beast::get_lowest_layer(next).expires_never();
  auto st = std::make_shared<relaySockState<Stream>>(Stream(std::move(next)), std::move(keep));
  st->init();
  beast::error_code ec;
  co_await st->ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::Fail(wsError("accept", ec));
  co_return std::shared_ptr<RelaySocket>(std::make_shared<relaySock<Stream>>(st));
}

}  // namespace zvt::transport
