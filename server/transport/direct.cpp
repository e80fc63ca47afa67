#include "server/transport/direct.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <condition_variable>
#include <list>
#include <map>
#include <set>
#include <thread>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/timer.hpp"
#include "base/workers.hpp"
#include "base/strings.hpp"
#include "server/transport/accepted_socket.hpp"
#include "server/transport/addr.hpp"
#include "server/transport/client_socket.hpp"
#include "server/transport/direct_internal.hpp"
#include "server/transport/io_pool.hpp"
#include "server/transport/media.hpp"
#include "server/transport/websocket_impl.hpp"
#include "server/transport/ws_server.hpp"

namespace zvt::transport {

namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using direct::Resp;

namespace {

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return fmt::format("{}:{}", asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string(), ep.port());
    return fmt::format("[{}]:{}", v6.to_string(), ep.port());
  }
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// One plain connection's stream; empty once it was handed to a WebSocket. `ex` is the
// stream's strand, fixed at the start, so other threads may post to it while `s` changes.
struct ConnBox {
  asio::any_io_executor ex;
  std::optional<beast::tcp_stream> s;
  std::shared_ptr<void> loopHold;  // its place in its loop's count; moves with the socket
};

}  // namespace

struct Direct::State : std::enable_shared_from_this<Direct::State> {
  asio::io_context& acceptIo = ioPool();
  tcp::acceptor acceptor{asio::make_strand(acceptIo)};
  bool listening = false;
  std::string bound;

  // Fixed once Serve starts.
  std::string path;
  std::string encKey;
  DirectSettings settings;
  direct::MediaConfig media;
  direct::WebConfig web;
  bool webOn = false, fileOn = false, uploadOn = false;
  std::string pingBody;
  std::unique_ptr<hsFuse> fuse;
  // Tunnelled visitors all arrive from loopback; their failures must not lock the
  // desktop app's own page out, so they count apart.
  std::unique_ptr<hsFuse> tunnelFuse;
  Handler handler;
  std::optional<base::Context> ctx;

  std::mutex mu;
  std::condition_variable cv;
  int requests = 0;  // guarded by mu: plain requests being answered
  int sessions = 0;  // guarded by mu: upgraded connections with the handler
  uint64_t nextConn = 0;
  std::map<uint64_t, std::weak_ptr<ConnBox>> conns;  // guarded by mu

  // Connections that have not yet sent their first request or finished the handshake,
  // by peer host, oldest first; each with its socket (asked how long its peer has been
  // silent) and the way to close it.
  struct Pending {
    uint64_t id;
    int fd;
    std::chrono::steady_clock::time_point since;
    std::function<void()> evict;
  };
  std::map<std::string, std::list<Pending>> pending;  // guarded by mu
  std::set<std::string> sweeping;                     // guarded by mu: hosts with a sweep waiting

  // Past its cap a host's connections that have been silent longest give way, but only
  // once silent for the grace, so that a storm of clients from one address (phones behind
  // one NAT, a tunnel) that all make progress loses none of them; past the hard cap the
  // one silent longest gives way at once, whatever it does.
  void addPending(const std::string& host, uint64_t id, int fd, std::function<void()> evict) {
    std::vector<std::function<void()>> gone;
    bool sweep = false;
    {
      std::lock_guard lk(mu);
      auto& l = pending[host];
      l.push_back({id, fd, std::chrono::steady_clock::now(), std::move(evict)});
      if (l.size() > hardCap()) {
        gone = trimLocked(l, /*hard=*/true);
      } else if (l.size() > softCap()) {
        sweep = sweeping.insert(host).second;
      }
    }
    for (auto& g : gone) g();
    if (sweep) armSweep(host);
  }
  size_t softCap() const { return std::max<size_t>(1, settings.pendingPerHost); }
  size_t hardCap() const { return std::max(softCap(), settings.pendingPerHostMax); }
  // With mu: closes (by the functions returned) the connections silent longest while the
  // list is over its cap: those silent for the grace, or past the hard cap any.
  std::vector<std::function<void()>> trimLocked(std::list<Pending>& l, bool hard) {
    const auto now = std::chrono::steady_clock::now();
    const auto grace = static_cast<uint32_t>(std::max<int64_t>(0, settings.silentGrace.count()));
    struct Seen {
      std::list<Pending>::iterator it;
      uint32_t ms;
    };
    std::vector<Seen> seen;
    seen.reserve(l.size());
    for (auto it = l.begin(); it != l.end(); ++it) {
      // Counted from the accept at most (a socket the kernel cannot tell about: from it).
      auto age = static_cast<uint32_t>(
          std::min<int64_t>(UINT32_MAX, std::chrono::duration_cast<std::chrono::milliseconds>(now - it->since).count()));
      seen.push_back({it, std::min(age, peerSilenceMs(it->fd).value_or(age))});
    }
    // Silent longest first; the oldest first among equals.
    std::stable_sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) { return a.ms > b.ms; });
    std::vector<std::function<void()>> gone;
    const size_t cap = hard ? hardCap() : softCap();
    for (const auto& c : seen) {
      if (l.size() <= cap) break;
      if (!hard && c.ms < grace) break;
      gone.push_back(std::move(c.it->evict));
      l.erase(c.it);
    }
    return gone;
  }
  // Looks again at an over-cap host a little later, until it is under its cap.
  void armSweep(const std::string& host) {
    auto every = std::max<std::chrono::milliseconds>(settings.silentGrace / 4, std::chrono::milliseconds(20));
    base::after_func(every, [weak = weak_from_this(), host] {
      if (auto self = weak.lock()) self->sweep(host);
    });
  }
  void sweep(const std::string& host) {
    std::vector<std::function<void()>> gone;
    bool again = false;
    {
      std::lock_guard lk(mu);
      auto it = pending.find(host);
      if (it != pending.end() && it->second.size() > softCap()) {
        gone = trimLocked(it->second, /*hard=*/false);
        again = it->second.size() > softCap();
      }
      if (!again) sweeping.erase(host);
    }
    for (auto& g : gone) g();
    if (again) armSweep(host);
  }
  void setEvict(const std::string& host, uint64_t id, std::function<void()> evict) {
    std::lock_guard lk(mu);
    for (auto& p : pending[host]) {
      if (p.id == id) p.evict = std::move(evict);
    }
  }
  void donePending(const std::string& host, uint64_t id) {
    std::lock_guard lk(mu);
    auto it = pending.find(host);
    if (it == pending.end()) return;
    it->second.remove_if([&](const Pending& p) { return p.id == id; });
    if (it->second.empty()) pending.erase(it);
  }

  size_t uploads = 0;  // guarded by mu: uploads in progress
  bool beginUpload() {
    std::lock_guard lk(mu);
    if (uploads >= std::max<size_t>(1, settings.uploadsAtOnce)) return false;
    ++uploads;
    return true;
  }
  void endUpload() {
    std::lock_guard lk(mu);
    --uploads;
  }

  void track(int State::*counter, int delta) {
    {
      std::lock_guard lk(mu);
      this->*counter += delta;
    }
    cv.notify_all();
  }
};

namespace {

// Runs blocking work (files, sealing) on a worker thread and resumes the coroutine
// on its executor with the result.
template <class T>
asio::awaitable<T> offload(std::function<T()> fn) {
  auto ex = co_await asio::this_coro::executor;
  auto init = [ex, fn = std::move(fn)](auto handler) mutable {
    base::go([ex, fn = std::move(fn), handler = std::move(handler)]() mutable {
      T v = fn();
      asio::post(ex, [handler = std::move(handler), v = std::move(v)]() mutable { std::move(handler)(std::move(v)); });
    });
  };
  T out = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(T)>(std::move(init), asio::use_awaitable);
  co_return out;
}

HttpRequest viewOf(const http::request_header<>& h, const std::string& remote) {
  HttpRequest v;
  v.method = std::string(h.method_string());
  v.target = std::string(h.target());
  v.remote = remote;
  for (const auto& f : h) v.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return v;
}

Resp fromReply(const HttpReply& r) {
  Resp out;
  out.status = r.status;
  out.headers = r.headers;
  out.body = r.body;
  return out;
}

// Writes one answer; true when the connection may carry another request.
asio::awaitable<bool> writeResp(std::shared_ptr<Direct::State> st, std::shared_ptr<ConnBox> box, unsigned version,
                                bool keepAlive, Resp resp) {
  beast::error_code ec;
  http::response<http::empty_body> res{static_cast<http::status>(resp.status), version};
  for (const auto& [k, v] : resp.headers) {
    if (!base::iequals_ascii(k, "Content-Length")) res.set(k, v);
  }
  const bool noBody = resp.status == 204 || resp.status == 304 || (resp.status >= 100 && resp.status < 200);
  if (!noBody) res.content_length(resp.bodySize());
  const bool again = keepAlive && !resp.close && !st->ctx->done();
  res.keep_alive(again);
  http::response_serializer<http::empty_body> sr(res);
  box->s->expires_after(st->settings.idleTimeout);
  co_await http::async_write_header(*box->s, sr, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  if (!noBody && !resp.head) {
    if (resp.file.valid()) {
      std::string chunk(64 * 1024, '\0');
      uint64_t sent = 0;
      while (sent < resp.len) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), resp.len - sent));
        ssize_t n = ::pread(resp.file.get(), chunk.data(), want, static_cast<off_t>(resp.off + sent));
        if (n <= 0) co_return false;  // the file shrank: the length sent is wrong now
        box->s->expires_after(st->settings.idleTimeout);
        co_await asio::async_write(*box->s, asio::buffer(chunk.data(), static_cast<size_t>(n)),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        sent += static_cast<uint64_t>(n);
      }
    } else if (!resp.body.empty()) {
      box->s->expires_after(st->settings.idleTimeout);
      co_await asio::async_write(*box->s, asio::buffer(resp.body), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
    }
  }
  co_return again;
}

Resp route(const Direct::State& st, const HttpRequest& r, const PeerSocket& peer, const std::string& path) {
  if (path == "/zvt-ping") {
    Resp out;
    out.set("Content-Type", "application/json");
    out.set("Cache-Control", "no-store");
    out.body = st.pingBody;
    return out;
  }
  if (path == "/file" && st.fileOn) return direct::handleFile(st.media, r);
  if (path == "/approval") return direct::handleApproval(st.media, r);
  if (st.webOn) return direct::webUI(st.web, r, peer);
  return direct::text(404, "404 page not found");
}

asio::awaitable<void> serveUpgrade(std::shared_ptr<Direct::State> st, std::shared_ptr<ConnBox> box,
                                   beast::flat_buffer buf, std::shared_ptr<http::request_parser<http::empty_body>> hp,
                                   HttpRequest view, std::string peerHost, uint64_t id) {
  beast::error_code ec;
  constexpr uint64_t kBodyMax = 64 * 1024;
  if (auto declared = hp->content_length(); declared && *declared > kBodyMax) co_return;
  http::request_parser<http::string_body> p(std::move(*hp));
  p.body_limit(kBodyMax);
  if (!p.is_done()) {
    box->s->expires_after(st->settings.idleTimeout);
    co_await http::async_read(*box->s, buf, p, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
  http::request<http::string_body> req = p.release();
  hsFuse* fuse = view.header(kTunnelHeader) ? st->tunnelFuse.get() : st->fuse.get();
  std::optional<Resp> refusal;
  if (!sameOriginOK(view, st->media.token)) {
    refusal = direct::text(403, "forbidden");
  } else if (auto blocked = refuseIfBlocked(*fuse, view)) {
    refusal = fromReply(*blocked);
  } else if (!websocket::is_upgrade(req)) {
    refusal = direct::text(426, "websocket upgrade required");
  }
  if (refusal) {
    refusal->close = true;
    (void)co_await writeResp(st, box, req.version(), false, std::move(*refusal));
    box->s->socket().shutdown(tcp::socket::shutdown_send, ec);
    co_return;
  }
  box->s->expires_never();
  auto impl = std::make_shared<WebSocket::Impl>(box->s->release_socket(), view.remote, /*server=*/true);
  box->s.reset();
  impl->loopHold = std::move(box->loopHold);
  impl->init();
  st->setEvict(peerHost, id, [weak = std::weak_ptr<WebSocket::Impl>(impl)] {
    if (auto i = weak.lock()) asio::post(i->ws.get_executor(), [i] { i->drop(); });
  });
  // The upgrade's answer waits for the handshake's first message, so both leave in one
  // segment (the handshake uncorks once that message is written).
  if (!st->encKey.empty()) corkSocket(*impl, true);
  // The library's own origin check stays off: sameOriginOK decided above.
  co_await impl->ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    st->donePending(peerHost, id);
    base::logf("websocket accept failed: {}", ec.message());
    co_return;
  }
  st->track(&Direct::State::sessions, +1);
  ClientSocketOptions opts;
  opts.enc_key = st->encKey;
  opts.fuse = fuse;
  opts.handshake_limit = st->settings.handshakeLimit;
  opts.read_limit = st->settings.wsReadLimit;
  opts.handshakeDone = [st, peerHost, id] { st->donePending(peerHost, id); };
  // Named first: g++ 12 mishandles temporaries with destructors inside a co_await.
  base::Context ctx = *st->ctx;
  Handler handler = st->handler;
  std::function<void()> ended = [st] { st->track(&Direct::State::sessions, -1); };
  co_await serveAcceptedSocket(std::move(ctx), std::move(view), std::move(impl), std::move(opts), std::move(handler),
                               std::move(ended));
}

// True when the connection may carry another request.
asio::awaitable<bool> serveUpload(std::shared_ptr<Direct::State> st, std::shared_ptr<ConnBox> box,
                                  std::shared_ptr<beast::flat_buffer> buf,
                                  std::shared_ptr<http::request_parser<http::empty_body>> hp, HttpRequest view) {
  const unsigned version = hp->get().version();
  const bool keepAlive = hp->get().keep_alive();
  const bool sealed = !st->media.mediaKey.empty();
  auto up = std::make_shared<direct::Upload>();
  if (auto early = direct::uploadCheck(st->media, view, *up)) {
    early->close = true;
    (void)co_await writeResp(st, box, version, false, std::move(*early));
    co_return false;
  }
  const auto declared = hp->content_length();
  if (declared && *declared > st->settings.uploadMax) {
    Resp over = direct::text(500, sealed ? "read failed" : "write failed");
    over.close = true;
    (void)co_await writeResp(st, box, version, false, std::move(over));
    co_return false;
  }
  // Each upload holds a file and a stream of work; a few at once are plenty.
  if (!st->beginUpload()) {
    Resp busy = direct::text(503, "too many uploads");
    busy.set("Retry-After", "1");
    busy.close = true;
    (void)co_await writeResp(st, box, version, false, std::move(busy));
    co_return false;
  }
  // Given back before the answer goes out, so that the client's next upload finds it free.
  struct Slot {
    std::shared_ptr<Direct::State> st;
    bool held = true;
    void release() {
      if (held) st->endUpload();
      held = false;
    }
    ~Slot() { release(); }
  };
  Slot slot{st};
  // Named first: g++ 12 mishandles temporaries with destructors inside a co_await.
  std::function<std::optional<Resp>()> prepJob = [st, view, up]() -> std::optional<Resp> {
    return direct::uploadPrepare(st->media, view, *up);
  };
  std::optional<Resp> prep = co_await offload<std::optional<Resp>>(std::move(prepJob));
  if (prep) {
    slot.release();
    prep->close = true;
    (void)co_await writeResp(st, box, version, false, std::move(*prep));
    co_return false;
  }
  beast::error_code ec;
  if (base::iequals_ascii(view.header("Expect").value_or(""), "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await asio::async_write(*box->s, asio::buffer(kContinue.data(), kContinue.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  http::request_parser<http::buffer_body> bp(std::move(*hp));
  bp.body_limit(st->settings.uploadMax);
  // Sealed or not, the body streams into the temporary file: a sealed one is opened as it
  // arrives and only renamed into place once its tag checks out.
  std::optional<mediaOpener> opener;
  if (sealed) {
    auto o = mediaOpener::start(st->media.mediaKey);
    if (o) opener.emplace(std::move(*o));
  }
  std::string chunk(64 * 1024, '\0');
  std::string opened;
  std::optional<Resp> failed;
  if (sealed && !opener) failed = direct::text(400, "decrypt failed");
  while (!failed && !bp.is_done()) {
    bp.get().body().data = chunk.data();
    bp.get().body().size = chunk.size();
    box->s->expires_after(st->settings.idleTimeout);
    co_await http::async_read(*box->s, *buf, bp, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      failed = direct::text(500, sealed ? "read failed" : "write failed");
      break;
    }
    std::string_view data(chunk.data(), chunk.size() - bp.get().body().size);
    if (opener) {
      opened.clear();
      if (!opener->put(data, opened)) {
        failed = direct::text(400, "decrypt failed");
        break;
      }
      data = opened;
    }
    if (!base::write_all(up->tmp.get(), data)) {
      failed = direct::text(500, "write failed");
      break;
    }
  }
  if (!failed && opener && !opener->finish()) failed = direct::text(400, "decrypt failed");
  if (failed) {
    direct::uploadAbandon(*up);
    slot.release();
    failed->close = true;
    (void)co_await writeResp(st, box, version, false, std::move(*failed));
    co_return false;
  }
  std::function<Resp()> finishJob = [st, up]() mutable { return direct::uploadFinish(st->media, *up); };
  Resp done = co_await offload<Resp>(std::move(finishJob));
  slot.release();
  bool again = co_await writeResp(st, box, version, keepAlive, std::move(done));
  co_return again;
}

asio::awaitable<void> serveConn(std::shared_ptr<Direct::State> st, std::shared_ptr<ConnBox> box, PeerSocket peer,
                                uint64_t id) {
  auto buf = std::make_shared<beast::flat_buffer>();
  const std::string peerHost = hostOf(peer.remote);
  bool first = true;
  for (;;) {
    auto hp = std::make_shared<http::request_parser<http::empty_body>>();
    hp->header_limit(16 * 1024);
    // Each route sets its own body limit once it is known; the parser's default (1 MiB)
    // would refuse a large upload before its own limit applies.
    hp->body_limit(boost::none);
    beast::error_code ec;
    if (first) {
      box->s->expires_after(st->settings.firstRequestTimeout);
    } else {
      box->s->expires_after(st->settings.idleTimeout);
    }
    co_await http::async_read_header(*box->s, *buf, *hp, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    HttpRequest view = viewOf(hp->get(), peer.remote);
    const std::string path = direct::requestPath(view);
    if (path == st->path) {
      // Pending until the handshake ends; the session's thread says when.
      co_await serveUpgrade(st, box, std::move(*buf), hp, std::move(view), peerHost, id);
      break;
    }
    if (first) st->donePending(peerHost, id);
    first = false;
    st->track(&Direct::State::requests, +1);
    bool again = false;
    if (path == "/upload" && st->uploadOn) {
      again = co_await serveUpload(st, box, buf, hp, std::move(view));
    } else {
      const unsigned version = hp->get().version();
      const bool keepAlive = hp->get().keep_alive();
      constexpr uint64_t kBodyMax = 1 << 20;
      const auto declared = hp->content_length();
      http::request_parser<http::string_body> p(std::move(*hp));
      p.body_limit(kBodyMax);
      bool ok = !declared || *declared <= kBodyMax;
      if (ok && !p.is_done()) {
        co_await http::async_read(*box->s, *buf, p, asio::redirect_error(asio::use_awaitable, ec));
        ok = !ec;
      }
      if (ok) {
        std::function<Resp()> job = [st, view, peer, path] { return route(*st, view, peer, path); };
        Resp resp = co_await offload<Resp>(std::move(job));
        again = co_await writeResp(st, box, version, keepAlive, std::move(resp));
      }
    }
    st->track(&Direct::State::requests, -1);
    if (!again) break;
  }
  if (box->s) {
    st->donePending(peerHost, id);
    beast::error_code ec;
    box->s->socket().shutdown(tcp::socket::shutdown_send, ec);
    box->s->close();
  }
  std::lock_guard lk(st->mu);
  st->conns.erase(id);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Direct::State> st, std::shared_ptr<Waiter<base::Status>> done) {
  for (;;) {
    beast::error_code ec;
    // Served on the acceptor's own loop while that is not busier than the others: handing
    // each connection to another loop's thread was a third of a connection's server CPU.
    ConnLoop loop = connLoop(st->acceptIo);
    tcp::socket sock(asio::make_strand(loop.ioc));
    co_await st->acceptor.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!st->acceptor.is_open() || ec == asio::error::operation_aborted) break;
      loop.hold.reset();
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Frames are small and often come in pairs; without this the second waits for the
    // client's delayed acknowledgement.
    sock.set_option(tcp::no_delay(true), ec);
    PeerSocket peer;
    auto rep = sock.remote_endpoint(ec);
    if (ec) continue;
    peer.remote = endpointText(rep);
    auto lep = sock.local_endpoint(ec);
    if (!ec) peer.local = endpointText(lep);
    auto ex = sock.get_executor();
    auto box = std::make_shared<ConnBox>();
    box->ex = ex;
    box->s.emplace(std::move(sock));
    box->loopHold = std::move(loop.hold);
    uint64_t id;
    {
      std::lock_guard lk(st->mu);
      id = st->nextConn++;
      st->conns[id] = box;
    }
    // Closed on its own strand; a box already handed to a WebSocket is empty by then.
    const int fd = box->s->socket().native_handle();
    st->addPending(hostOf(peer.remote), id, fd, [ex, weak = std::weak_ptr<ConnBox>(box)] {
      asio::post(ex, [weak] {
        auto b = weak.lock();
        beast::error_code ec;
        if (b && b->s) b->s->socket().close(ec);
      });
    });
    asio::co_spawn(ex, serveConn(st, box, std::move(peer), id), asio::detached);
  }
  done->set(base::Ok());
}

std::string pingBodyOf(const std::string& id) {
  std::string out = "{\"quorrel\":true,\"id\":";
  base::append_json_string(out, id);
  out += "}";
  return out;
}

}  // namespace

Direct::Direct() : st_(std::make_shared<State>()) {}

Direct::~Direct() {
  auto st = st_;
  asio::post(st->acceptor.get_executor(), [st] {
    beast::error_code ec;
    st->acceptor.close(ec);
  });
}

base::Status Direct::Listen() {
  if (st_->listening) return base::Ok();
  auto hp = splitHostPort(Addr);
  if (!hp) return base::Failf("listen tcp {}: missing port in address", Addr);
  unsigned port = 0;
  auto [p, perr] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (hp->port.empty() || perr != std::errc() || p != hp->port.data() + hp->port.size() || port > 65535) {
    return base::Failf("listen tcp {}: invalid port", Addr);
  }
  beast::error_code ec;
  asio::ip::address ip;
  if (hp->host.empty()) {
    ip = asio::ip::address_v4::any();
  } else if (hp->host == "localhost") {
    ip = asio::ip::address_v4::loopback();
  } else {
    ip = asio::ip::make_address(hp->host, ec);
    if (ec) return base::Failf("listen tcp {}: no such host", Addr);
  }
  tcp::endpoint ep(ip, static_cast<uint16_t>(port));
  auto& a = st_->acceptor;
  if (a.open(ep.protocol(), ec); ec) return base::Failf("listen tcp {}: socket: {}", Addr, ec.message());
  a.set_option(asio::socket_base::reuse_address(true), ec);
  if (a.bind(ep, ec); ec) {
    base::Error e(fmt::format("listen tcp {}: bind: {}", Addr, ec.message()));
    if (ec == asio::error::address_in_use) e = e.with_id(ErrAddrInUse);
    a.close(ec);
    return base::Fail(e);
  }
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec) {
    a.close(ec);
    return base::Failf("listen tcp {}: listen: {}", Addr, ec.message());
  }
  st_->bound = endpointText(a.local_endpoint(ec));
  st_->listening = true;
  return base::Ok();
}

std::string Direct::BoundAddr() const { return st_->bound; }

base::Status Direct::Serve(const base::Context& ctx, Handler h) {
  auto st = st_;
  st->path = Path;
  st->encKey = EncKey;
  st->settings = settings;
  if (!st->settings.peerIsOwnUser) {
    st->settings.peerIsOwnUser = [](const PeerSocket& p) { return socketOwnedBy(p, ::geteuid()); };
  }
  st->media.token = Token;
  st->media.mediaKey = EncKey.empty() ? "" : deriveMediaKey(EncKey);
  st->media.resolveRead = ResolveRead;
  st->media.resolveWrite = ResolveWrite;
  st->media.approval = ResolveApproval;
  st->media.note = NoteUpload;
  st->media.settings = &st->settings;
  st->fileOn = static_cast<bool>(ResolveRead);
  st->uploadOn = static_cast<bool>(ResolveWrite);
  st->fuse = std::make_unique<hsFuse>(settings.fuse);
  st->tunnelFuse = std::make_unique<hsFuse>(settings.fuse);
  st->pingBody = pingBodyOf(PingID);
  st->web = {WebRoot, Token, st->settings.peerIsOwnUser};
  if (!WebRoot.empty()) {
    struct stat sb {};
    if (::stat(WebRoot.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) {
      st->webOn = true;
      base::logf("web UI: serving {} on /", WebRoot);
    } else {
      base::logf("web UI: {} not found — disabled", WebRoot);
    }
  }
  ZVT_TRYV(Listen());
  st->handler = std::move(h);
  st->ctx = ctx;

  auto done = std::make_shared<Waiter<base::Status>>();
  asio::co_spawn(st->acceptor.get_executor(), acceptLoop(st, done), asio::detached);
  base::logf("direct transport listening on ws://{}{} (AES-GCM frames, no TLS)", Addr, Path);
  ctx.wait();

  asio::post(st->acceptor.get_executor(), [st] {
    beast::error_code ec;
    st->acceptor.close(ec);
  });
  (void)done->wait(base::Context::Background());
  {
    std::unique_lock lk(st->mu);
    st->cv.wait_for(lk, st->settings.shutdownGrace, [&] { return st->requests == 0; });
  }
  std::vector<std::shared_ptr<ConnBox>> open;
  {
    std::lock_guard lk(st->mu);
    for (auto& [id, w] : st->conns) {
      if (auto b = w.lock()) open.push_back(std::move(b));
    }
  }
  for (auto& b : open) {
    // Each stream is closed on its own strand, where alone `s` may be looked at; a box
    // already handed on is empty.
    asio::post(b->ex, [b] {
      beast::error_code ec;
      if (b->s) b->s->socket().close(ec);
    });
  }
  std::unique_lock lk(st->mu);
  st->cv.wait(lk, [&] { return st->sessions == 0; });
  return base::Ok();
}

}  // namespace zvt::transport
