// Serving the relay's connections: accepted ones wait on the shared readers until their first
// bytes, a worker reads each request, checks the token and hands CONNECT to a tunnel and an
// absolute URL to the forwarder; where a target is dialled is decided here too.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "base/workers.hpp"
#include "server/egress/relay_impl.hpp"

namespace zvt::egress {

using base::Error;
using base::Result;
using base::Status;
namespace http = boost::beast::http;

namespace {

// Connections that have sent nothing yet wait on the shared readers, holding no thread; a
// worker takes one when its first bytes come. Those held by a worker are capped, and of them
// those that have not yet shown the token more tightly still: any local program can connect.
// When the waiting or the unproven places are full the oldest of them makes room, so that
// connections which never finish a head cannot shut out one that shows the token.
constexpr size_t kWaitingMax = 256;
constexpr size_t kServingMax = 128;
constexpr size_t kUnprovenMax = 32;

}  // namespace

bool Relay::Impl::authorized(const Headers& hs) const { return token_ok(hs, token); }

bool Relay::Impl::localAllowed(std::string_view host_port, bool has_port) const {
  std::function<bool(int)> ok;
  {
    std::lock_guard lk(mu);
    ok = localOK;
  }
  if (!ok) return true;
  int port = 80;
  if (has_port) {
    std::string h, p;
    port = 0;
    if (split_host_port(host_port, h, p) && !p.empty() && p.size() <= 5 &&
        p.find_first_not_of("0123456789") == std::string::npos)
      port = std::stoi(p);
  }
  return ok(port);
}

Result<StreamPtr> Relay::Impl::dial(const base::Context& c, const std::string& target, uint64_t& gen_out) {
  std::optional<Upstream> cur;
  {
    std::lock_guard lk(mu);
    cur = up;
    gen_out = gen;
  }
  if (IsLoopback(target)) {
    if (!localAllowed(target, true)) return Fail(DialError{&ErrRefused, "this local port is not allowed"});
    auto s = dialHost(c, target);
    if (!s) return Fail(DialError{&ErrRefused, "local"});
    return s;
  }
  if (!cur) return Fail(DialError{&ErrUnreachable, "no proxy set"});
  auto s = cur->Dial(c, target);
  if (!s) {
    if (!c.done()) note(&s.error());
    return s;
  }
  auto self = shared_from_this();
  bool hooked = (*s)->on_first_byte([self](const Error* e) { self->note(e); });
  if (!hooked) note(nullptr);
  return s;
}

void Relay::Impl::accept_loop() {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(ln, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return;
    }
    // Answers go out as a head and then a body: without this the body waits for the
    // client's delayed acknowledgement of the head.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::unique_lock lk(mu);
    if (closed) {
      ::close(fd);
      return;
    }
    if (waiting.size() >= kWaitingMax) {
      // The one that has waited longest goes; its watch is stopped outside the lock, as its
      // handler takes the lock.
      auto oldest = waiting.begin();
      for (auto it = waiting.begin(); it != waiting.end(); ++it)
        if (it->second.serial < oldest->second.serial) oldest = it;
      const int old_fd = oldest->first;
      Waiting old = std::move(oldest->second);
      waiting.erase(oldest);
      lk.unlock();
      if (old.expiry) (void)old.expiry->stop();
      old.watch.stop();
      ::close(old_fd);
      lk.lock();
      if (closed) {
        ::close(fd);
        return;
      }
    }
    std::weak_ptr<Impl> w = weak_from_this();
    base::Watched watch = base::FdWatch::shared().watch_once(fd, [w, fd] {
      if (auto self = w.lock()) self->ready(fd);
    });
    if (!watch) {
      ::close(fd);
      continue;
    }
    const uint64_t serial = ++waitSerial;
    auto expiry = base::after_func(o.header_timeout, [w, fd, serial] {
      if (auto self = w.lock()) self->expire(fd, serial);
    });
    waiting.emplace(fd, Waiting{std::move(watch), serial, std::move(expiry)});
  }
}

// A waiting connection that sent nothing within the head's time-out is closed. The serial
// tells it from a later connection that was given the same descriptor.
void Relay::Impl::expire(int fd, uint64_t serial) {
  base::Watched watch;
  {
    std::lock_guard lk(mu);
    auto it = waiting.find(fd);
    if (it == waiting.end() || it->second.serial != serial) return;
    watch = std::move(it->second.watch);
    waiting.erase(it);
  }
  watch.stop();
  ::close(fd);
}

// The first bytes (or the hang-up) of a waiting connection: a worker takes it, if one may.
void Relay::Impl::ready(int fd) {
  base::Watched watch;
  bool refuse = false;
  uint64_t id = 0;
  {
    std::lock_guard lk(mu);
    auto it = waiting.find(fd);
    if (it == waiting.end()) return;  // Close or the time-out took it
    watch = std::move(it->second.watch);
    if (it->second.expiry) (void)it->second.expiry->stop();
    waiting.erase(it);
    if (!closed && serving < kServingMax && unproven >= kUnprovenMax) {
      // The oldest head still unfinished makes room. Its worker still counts as serving
      // until it has ended, which keeps the threads bounded.
      for (auto u = unprovenConns.begin(); u != unprovenConns.end(); ++u) {
        if (!u->second) continue;
        u->second->close();
        unprovenConns.erase(u);
        --unproven;
        break;
      }
    }
    refuse = closed || serving >= kServingMax || unproven >= kUnprovenMax;
    if (!refuse) {
      ++serving, ++unproven;
      id = ++unprovenSerial;
      unprovenConns.emplace(id, nullptr);
    }
  }
  watch.stop();  // from its own run: no wait
  if (refuse) {
    ::close(fd);
    return;
  }
  auto self = shared_from_this();
  if (!base::try_go([self, fd, id] { self->serve(fd, id); })) {
    // No thread to be had: this connection is refused, the server goes on.
    settle(id);
    std::lock_guard lk(mu);
    --serving;
    ::close(fd);
  }
}

// The connection `id` is past the token or gone: it leaves the unproven ones, unless it was
// already put out to make room.
void Relay::Impl::settle(uint64_t id) {
  std::lock_guard lk(mu);
  if (unprovenConns.erase(id) > 0) --unproven;
}

void Relay::Impl::serve(int fd, uint64_t id) {
  bool proven = false;
  StreamPtr client = std::make_unique<TcpStream>(fd);
  // Declared after the stream, so that it is off the lists before the stream goes.
  struct Count {
    Impl* i;
    uint64_t id;
    ~Count() {
      i->settle(id);
      std::lock_guard lk(i->mu);
      --i->serving;
    }
  } count{this, id};
  {
    std::lock_guard lk(mu);
    auto u = unprovenConns.find(id);
    if (u != unprovenConns.end()) u->second = client.get();
  }
  if (token.empty()) {
    // Without a token only this user's own programs may use the relay.
    std::string peer = client->remote_addr(), local = client->local_addr();
    if (!socket_owned_by("/proc", peer, local, uid)) return;
  }
  Stream* raw = client.get();
  {
    std::lock_guard lk(mu);
    if (closed) return;
    clients.insert(raw);
  }
  bool first = true;
  while (client && serve_one(client, first, proven, id)) first = false;
  if (!client) return;  // a tunnel took it, and took it off the list
  std::lock_guard lk(mu);
  clients.erase(raw);
}

// One request; true when the connection may carry another.
bool Relay::Impl::serve_one(StreamPtr& client, bool first, bool& proven, uint64_t id) {
  client->set_deadline(Clock::now() + (first ? o.header_timeout : o.keepalive_idle));
  SyncStream<Stream> rd(*client);
  boost::beast::flat_buffer buf;
  http::request_parser<http::buffer_body> p;
  limit(p);
  boost::system::error_code ec;
  http::read_header(rd, buf, p, ec);
  if (ec) {
    if (ec != http::error::end_of_stream && !rd.last_error())
      (void)client->write(plain_response(400, "Bad Request", "400 Bad Request", true));
    return false;
  }
  client->set_deadline(std::nullopt);
  auto& req = p.get();
  Headers hs = header_list(req);
  bool keep = p.keep_alive();
  bool has_body = p.chunked() || (p.content_length() && *p.content_length() > 0);

  if (!authorized(hs)) {
    std::string r = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"orvane\"\r\n"
                    "Content-Length: 0\r\n";
    if (has_body || !keep) r += "Connection: close\r\n";
    r += "\r\n";
    if (!client->write(r)) return false;
    return keep && !has_body;
  }
  if (!proven) {
    proven = true;
    settle(id);
  }
  std::string target(req.target());
  RelayHead h = classify(req.method() == http::verb::connect, target);
  if (h.kind == RelayHead::BadTarget) {
    (void)client->write(plain_response(400, "Bad Request", "bad target\n", true));
    return false;
  }
  if (h.kind == RelayHead::Connect) {
    {
      std::lock_guard lk(mu);  // from here the tunnel's own records close it
      clients.erase(client.get());
    }
    StreamPtr owned = std::move(client);
    serveConnect(std::move(owned), buf, target);
    return false;
  }
  if (h.kind == RelayHead::ProxyOnly) {
    bool close = has_body || !keep;
    if (!client->write(plain_response(400, "Bad Request", "proxy only\n", close))) return false;
    return !close;
  }
  return serveForward(*client, p, rd, buf, hs) && keep;
}

void Relay::Impl::serveConnect(StreamPtr client, boost::beast::flat_buffer& buf, const std::string& target) {
  auto [c, cancel] = ctx.with_cancel();
  uint64_t g = 0;
  auto s = dial(c, target, g);
  cancel();
  if (!s) {
    (void)client->write(plain_response(502, "Bad Gateway", "Orvane: " + s.error().message() + "\n", true));
    return;
  }
  if (!client->write("HTTP/1.1 200 Connection established\r\n\r\n")) {
    (*s)->close();
    return;
  }
  StreamPtr src = std::move(client);
  if (buf.size() > 0) {
    std::string held(static_cast<const char*>(buf.data().data()), buf.size());
    src = std::make_unique<BufConn>(std::move(src), std::move(held));
  }
  auto l = std::make_shared<Live>();
  l->gen = g;
  tunnel(std::move(src), std::move(*s), std::move(l));
}

}  // namespace zvt::egress
