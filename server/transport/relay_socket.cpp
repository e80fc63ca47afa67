#include "server/transport/relay_socket.hpp"

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/transport/addr.hpp"
#include "server/transport/io_pool.hpp"
#include "server/transport/relay_socket_impl.hpp"
#include "server/transport/ws_channel.hpp"

namespace zvt::transport {

namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::string queryEscape(std::string_view v) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(v.size());
  for (unsigned char ch : v) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' ||
        ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

// ---- dialling ----

namespace {

struct DialState {
  RelayEndpoint ep;
  std::string target;
};

template <class Stream>
asio::awaitable<void> upgradeOn(std::shared_ptr<relaySockState<Stream>> st, std::shared_ptr<DialState> d,
                                std::shared_ptr<Waiter<base::Status>> w) {
  beast::error_code ec;
  st->init();
  st->ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, "zvt");
  }));
  websocket::response_type resp;
  co_await st->ws.async_handshake(resp, d->ep.HostHeader(), d->target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (ec == websocket::error::upgrade_declined) {
      w->set(base::Failf("websocket dial: relay answered HTTP {}: {}", resp.result_int(),
                         base::trim_space(std::string_view(resp.body()).substr(0, 200))));
    } else {
      w->set(base::Fail(wsError("handshake", ec)));
    }
    co_return;
  }
  w->set(base::Ok());
}

template <class Stream>
asio::awaitable<bool> connectOn(std::shared_ptr<relaySockState<Stream>> st, std::shared_ptr<DialState> d,
                                std::shared_ptr<Waiter<base::Status>> w) {
  beast::error_code ec;
  tcp::resolver res(st->ws.get_executor());
  auto results = co_await res.async_resolve(d->ep.host, d->ep.port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    w->set(base::Fail(wsError("dial", ec)));
    co_return false;
  }
  co_await beast::get_lowest_layer(st->ws).async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    w->set(base::Fail(wsError("dial", ec)));
    co_return false;
  }
  beast::get_lowest_layer(st->ws).socket().set_option(asio::ip::tcp::no_delay(true), ec);  // small frames go out at once
  co_return true;
}

asio::awaitable<void> dialPlain(std::shared_ptr<relaySockState<PlainWS>> st, std::shared_ptr<DialState> d,
                                std::shared_ptr<Waiter<base::Status>> w) {
  bool ok = co_await connectOn(st, d, w);
  if (!ok) co_return;
  co_await upgradeOn(st, d, w);
}

asio::awaitable<void> dialTLS(std::shared_ptr<relaySockState<TlsWS>> st, std::shared_ptr<DialState> d,
                              std::shared_ptr<Waiter<base::Status>> w) {
  bool ok = co_await connectOn(st, d, w);
  if (!ok) co_return;
  auto& tls = st->ws.next_layer();
  const bool is_ip = ipIsLoopback(d->ep.host).has_value();
  if (!is_ip) SSL_set_tlsext_host_name(tls.native_handle(), d->ep.host.c_str());
  tls.set_verify_mode(asio::ssl::verify_peer);
  tls.set_verify_callback(asio::ssl::host_name_verification(d->ep.host));
  beast::error_code ec;
  co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    w->set(base::Fail(base::Error(fmt::format("tls handshake: {}", ec.message()))));
    co_return;
  }
  co_await upgradeOn(st, d, w);
}

template <class Stream>
base::Result<std::shared_ptr<RelaySocket>> finishDial(const base::Context& ctx,
                                                      std::shared_ptr<relaySockState<Stream>> st,
                                                      std::shared_ptr<Waiter<base::Status>> w) {
  auto r = w->wait(ctx);
  if (!r) {
    asio::post(st->ws.get_executor(), [st] { st->drop(); });
    // Let the dial finish on the dropped socket, so that no handshake is still running
    // on the pool once the caller has moved on (or the process is on its way out).
    (void)w->wait_for(std::chrono::seconds(5));
    return base::Fail(ctx.err().wrap("websocket dial"));
  }
  if (!*r) {
    asio::post(st->ws.get_executor(), [st] { st->drop(); });
    return base::Fail(r->error());
  }
  return std::shared_ptr<RelaySocket>(std::make_shared<relaySock<Stream>>(st));
}

}  // namespace

base::Result<std::shared_ptr<RelaySocket>> DialRelaySocket(const base::Context& ctx, const RelayEndpoint& ep,
                                                           std::string_view path_and_query, const RelayTLS& tls) {
  auto d = std::make_shared<DialState>();
  d->ep = ep;
  d->target = ep.prefix + std::string(path_and_query);
  auto w = std::make_shared<Waiter<base::Status>>();
  if (!ep.tls) {
    auto st = std::make_shared<relaySockState<PlainWS>>(PlainWS(asio::make_strand(ioPool())), nullptr);
    asio::co_spawn(st->ws.get_executor(), dialPlain(st, d, w), asio::detached);
    return finishDial(ctx, st, w);
  }
  auto sslctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  beast::error_code ec;
  sslctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  if (tls.ca_pem.empty()) {
    sslctx->set_default_verify_paths(ec);
  } else {
    sslctx->add_certificate_authority(asio::buffer(tls.ca_pem), ec);
  }
  if (ec) return base::Failf("tls trust store: {}", ec.message());
  auto st = std::make_shared<relaySockState<TlsWS>>(TlsWS(asio::make_strand(ioPool()), *sslctx), sslctx);
  asio::co_spawn(st->ws.get_executor(), dialTLS(st, d, w), asio::detached);
  return finishDial(ctx, st, w);
}

// ---- sealed channel ----

base::Status relayChannel::CloseMsg() { return s_->Close(kCloseNormal, "bye"); }
base::Status relayChannel::PingMsg(const base::Context& ctx) { return s_->Ping(ctx); }

base::Result<std::string> relayChannel::ReadMsg(const base::Context& ctx) {
  auto m = ZVT_TRY(s_->Read(ctx));
  if (!m.binary) return base::Failf("expected binary frame");
  return std::move(m.data);
}

base::Status relayChannel::WriteMsg(const base::Context& ctx, std::string_view msg) {
  return s_->WriteAhead(ctx, msg, /*binary=*/true);
}

base::Result<Handed> relayChannel::TryWriteMsg(size_t size, const std::function<std::string()>& make) {
  auto taken = ZVT_TRY(s_->TryWriteAhead(size, make, /*binary=*/true));
  return taken ? Handed::kTaken : Handed::kFull;
}

}  // namespace zvt::transport
