#include "server/egress/relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "base/fdwatch.hpp"
#include "base/strings.hpp"
#include "base/timer.hpp"
#include "base/workers.hpp"
#include "server/egress/beast_stream.hpp"

namespace zvt::egress {

using base::Error;
using base::Result;
using base::Status;
namespace http = boost::beast::http;
using SysClock = std::chrono::system_clock;

namespace {

constexpr size_t kCopyBuf = 32 * 1024;
constexpr size_t kMaxHead = 1 << 20;
// Connections that have sent nothing yet wait on the shared readers, holding no thread; a
// worker takes one when its first bytes come. Those held by a worker are capped, and of them
// those that have not yet shown the token more tightly still: any local program can connect.
// When the waiting or the unproven places are full the oldest of them makes room, so that
// connections which never finish a head cannot shut out one that shows the token.
constexpr size_t kWaitingMax = 256;
constexpr size_t kServingMax = 128;
constexpr size_t kUnprovenMax = 32;

int64_t ns(SysClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

bool hop_by_hop(std::string_view name) {
  for (std::string_view h : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                             "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"}) {
    if (base::iequals_ascii(name, h)) return true;
  }
  return false;
}

// The names listed in Connection headers, lower-cased.
std::set<std::string> connection_tokens(const Headers& hs) {
  std::set<std::string> out;
  for (const auto& [k, v] : hs) {
    if (!base::iequals_ascii(k, "Connection")) continue;
    for (auto part : base::split(v, ',')) {
      auto t = base::trim_space(part);
      if (!t.empty()) out.insert(base::ascii_lower(t));
    }
  }
  return out;
}

std::string plain_response(int code, std::string_view reason, std::string_view body, bool close) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Content-Length: {}\r\n{}\r\n{}",
      code, reason, body.size(), close ? "Connection: close\r\n" : "", body);
}

bool token_ok(const Headers& hs, const std::string& token) {
  if (token.empty()) return true;
  std::string want = basicAuth("zvt", token);
  for (const auto& [k, v] : hs) {
    if (!base::iequals_ascii(k, "Proxy-Authorization")) continue;
    if (v.size() != want.size()) return false;  // other lengths fail at once
    return CRYPTO_memcmp(v.data(), want.data(), want.size()) == 0;
  }
  return false;
}

// After the credentials: what kind of request this is, by its method and target.
RelayHead classify(bool connect, const std::string& target) {
  RelayHead h;
  h.target = target;
  if (connect) {
    std::string host, port;
    if (!split_host_port(target, host, port) || host.empty() || port.empty()) {
      h.kind = RelayHead::BadTarget;
      return h;
    }
    h.kind = RelayHead::Connect;
    h.host = host;
    h.local = IsLoopback(target);
    return h;
  }
  auto u = boost::urls::parse_uri(target);
  if (!u || !base::iequals_ascii(u->scheme(), "http") || u->encoded_host().empty()) {
    h.kind = RelayHead::ProxyOnly;
    return h;
  }
  h.kind = RelayHead::Forward;
  h.host = u->host_type() == boost::urls::host_type::ipv6 ? u->host_ipv6_address().to_string()
                                                         : std::string(u->encoded_host());
  h.local = IsLoopback(h.host);
  return h;
}

Headers header_list(const http::request<http::buffer_body>& req) {
  Headers hs;
  for (const auto& f : req) hs.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return hs;
}

void limit(http::request_parser<http::buffer_body>& p) {
  p.header_limit(kMaxHead);
  p.body_limit(boost::none);
}

// Bytes in memory as a stream.
struct MemReader {
  std::string_view data;
  Result<size_t> read(char* p, size_t n) {
    n = std::min(n, data.size());
    std::memcpy(p, data.data(), n);
    data.remove_prefix(n);
    return n;
  }
  Status write(std::string_view) { return base::Ok(); }
};

}  // namespace

RelayHead inspect_relay_head(std::string_view bytes, std::string_view token) {
  MemReader m{bytes};
  SyncStream<MemReader> rd(m);
  boost::beast::flat_buffer buf;
  http::request_parser<http::buffer_body> p;
  limit(p);
  boost::system::error_code ec;
  http::read_header(rd, buf, p, ec);
  if (ec) return {};
  if (!token_ok(header_list(p.get()), std::string(token))) return {.kind = RelayHead::Unauthorized};
  return classify(p.get().method() == http::verb::connect, std::string(p.get().target()));
}

struct Live {
  uint64_t gen = 0;
  std::atomic<int64_t> last{0};
  std::function<void()> close;
};

struct Relay::Impl : std::enable_shared_from_this<Relay::Impl> {
  RelayOptions o;
  int ln = -1;
  int port = 0;
  std::string token;
  unsigned uid = getuid();

  mutable std::mutex mu;
  std::optional<Upstream> up;
  uint64_t gen = 0;
  std::map<uint64_t, SysClock::time_point> staleAt;
  std::set<std::shared_ptr<Live>> lives;
  std::shared_ptr<HttpTransport> tr;
  bool closed = false;
  bool janitor = false;
  std::function<bool(int)> localOK;
  SysClock::time_point lastOK{}, lastErr{};
  const base::ErrorId* errKind = nullptr;
  std::string errText;
  int fails = 0;
  std::set<Stream*> clients;  // every accepted connection, closed by Close
  // Accepted, nothing read yet. Each waits at most the head's time-out, as a served one would:
  // otherwise idle connections that never send would fill the waiting places for good.
  struct Waiting {
    base::Watched watch;
    uint64_t serial = 0;
    std::shared_ptr<base::Timer> expiry;
  };
  std::map<int, Waiting> waiting;
  uint64_t waitSerial = 0;
  size_t serving = 0, unproven = 0;      // connections a worker holds; of them, not yet past the token
  // The unproven ones by age: null until its worker has made the stream. One put out to make
  // room leaves this list and the count at once; its worker ends when its read fails.
  std::map<uint64_t, Stream*> unprovenConns;
  uint64_t unprovenSerial = 0;
  std::condition_variable_any wake;

  std::atomic<uint64_t> upBytes{0}, downBytes{0};
  std::thread acceptor;
  base::CancelFunc cancel_all;
  base::Context ctx = base::Context::Background();

  SysClock::time_point now() const { return o.now ? o.now() : SysClock::now(); }
  void touch(Live& l) const { l.last.store(ns(now())); }
  std::chrono::nanoseconds idle(const Live& l) const { return std::chrono::nanoseconds(ns(now()) - l.last.load()); }

  void accept_loop();
  void ready(int fd);
  void expire(int fd, uint64_t serial);
  void serve(int fd, uint64_t id);
  void settle(uint64_t id);
  bool serve_one(StreamPtr& client, bool first, bool& proven, uint64_t id);
  bool authorized(const Headers& hs) const;
  bool localAllowed(std::string_view host_port, bool has_port) const;
  Result<StreamPtr> dial(const base::Context& c, const std::string& target, uint64_t& gen_out);
  void serveConnect(StreamPtr client, boost::beast::flat_buffer& buf, const std::string& target);
  bool serveForward(Stream& client, http::request_parser<http::buffer_body>& p, SyncStream<Stream>& rd,
                    boost::beast::flat_buffer& buf, const Headers& hs);
  void note(const Error* err);
  bool enter(const std::shared_ptr<Live>& l);
  void leave(const std::shared_ptr<Live>& l);
  void watchStaleLocked();
  bool sweepStale();
  void tunnel(StreamPtr a, StreamPtr b, std::shared_ptr<Live> l);
};

// ---- tunnels ----

namespace {

struct Tunnel {
  Relay::Impl* r;
  std::shared_ptr<Live> live;
  StreamPtr client, up;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::once_flag shut_once, linger_once;
  std::thread linger_thread;

  void shut() {
    std::call_once(shut_once, [this] {
      {
        std::lock_guard lk(mu);
        done = true;
      }
      cv.notify_all();
      client->close();
      up->close();
    });
  }

  void linger() {
    std::unique_lock lk(mu);
    for (;;) {
      auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(r->o.half) - r->idle(*live);
      if (remaining <= std::chrono::nanoseconds::zero()) {
        lk.unlock();
        shut();
        return;
      }
      if (cv.wait_for(lk, remaining, [this] { return done; })) return;
    }
  }

  void copy(Stream& from, Stream& to, std::atomic<uint64_t>& counter) {
    std::vector<char> buf(kCopyBuf);
    for (;;) {
      auto n = from.read(buf.data(), buf.size());
      if (!n) return shut();
      if (*n == 0) {
        if (!closeWrite(to)) return shut();
        bool lingering = true;
        std::call_once(linger_once, [&] {
          try {
            linger_thread = std::thread([this] { linger(); });
          } catch (const std::system_error&) {
            lingering = false;  // no thread for the wait: the tunnel ends now
          }
        });
        if (!lingering) shut();
        return;
      }
      r->touch(*live);
      counter.fetch_add(*n, std::memory_order_relaxed);
      if (!to.write(std::string_view(buf.data(), *n))) return shut();
    }
  }

  void run() {
    std::thread t;
    try {
      t = std::thread([this] { copy(*client, *up, r->upBytes); });
    } catch (const std::system_error&) {
      shut();  // no thread for the other direction: refuse the tunnel
      return;
    }
    copy(*up, *client, r->downBytes);
    t.join();
    shut();
    if (linger_thread.joinable()) linger_thread.join();
  }
};

}  // namespace

void Relay::Impl::tunnel(StreamPtr a, StreamPtr b, std::shared_ptr<Live> l) {
  auto t = std::make_shared<Tunnel>();
  t->r = this;
  t->live = std::move(l);
  t->client = std::move(a);
  t->up = std::move(b);
  // The sweeper may call close after the tunnel is gone.
  t->live->close = [w = std::weak_ptr<Tunnel>(t)] {
    if (auto s = w.lock()) s->shut();
  };
  if (!enter(t->live)) {
    t->shut();
    return;
  }
  t->run();
  leave(t->live);
}

// ---- bookkeeping ----

void Relay::Impl::note(const Error* err) {
  std::lock_guard lk(mu);
  if (!err) {
    lastOK = now();
    errKind = nullptr;
    errText.clear();
    fails = 0;
    return;
  }
  if (err->is(ErrRefused)) return;  // the hop works; the target refused
  lastErr = now();
  fails++;
  if (auto d = DialError::from(*err)) {
    errKind = d->Kind;
    errText = d->Detail;
  } else {
    errKind = &ErrOther;
    errText.clear();
  }
}

bool Relay::Impl::enter(const std::shared_ptr<Live>& l) {
  touch(*l);
  std::lock_guard lk(mu);
  if (closed) return false;
  lives.insert(l);
  if (l->gen != gen && !staleAt.contains(l->gen)) {
    staleAt[l->gen] = now();
    watchStaleLocked();
  }
  return true;
}

void Relay::Impl::leave(const std::shared_ptr<Live>& l) {
  std::lock_guard lk(mu);
  lives.erase(l);
}

void Relay::Impl::watchStaleLocked() {
  if (janitor || closed) return;
  janitor = true;
  try {
    std::thread([self = shared_from_this()] {
      for (;;) {
        {
          std::unique_lock lk(self->mu);
          self->wake.wait_for(lk, self->o.sweep_every, [&] { return self->closed; });
        }
        if (!self->sweepStale()) return;
      }
    }).detach();
  } catch (const std::system_error&) {
    janitor = false;  // tried again at the next change of hop
  }
}

bool Relay::Impl::sweepStale() {
  std::vector<std::shared_ptr<Live>> pick;
  bool more;
  {
    std::lock_guard lk(mu);
    auto t = now();
    std::set<uint64_t> used;
    for (const auto& l : lives) {
      auto it = staleAt.find(l->gen);
      if (it == staleAt.end()) continue;
      used.insert(l->gen);
      if (idle(*l) >= o.stale_idle || t - it->second >= o.stale_max) pick.push_back(l);
    }
    std::erase_if(staleAt, [&](const auto& kv) { return !used.contains(kv.first); });
    more = !staleAt.empty() && !closed;
    janitor = more;
  }
  for (auto& l : pick) l->close();
  return more;
}

// ---- admission ----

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

// ---- serving ----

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

bool Relay::Impl::serveForward(Stream& client, http::request_parser<http::buffer_body>& p, SyncStream<Stream>& rd,
                               boost::beast::flat_buffer& buf, const Headers& hs) {
  auto& req = p.get();
  std::string target(req.target());
  auto u = boost::urls::parse_uri(target);
  std::string host = u->host_type() == boost::urls::host_type::ipv6 ? u->host_ipv6_address().to_string()
                                                                    : std::string(u->encoded_host());
  bool local = IsLoopback(host);
  bool has_body = p.chunked() || (p.content_length() && *p.content_length() > 0);
  std::optional<Upstream> cur;
  std::shared_ptr<HttpTransport> t;
  uint64_t g;
  {
    std::lock_guard lk(mu);
    cur = up;
    t = tr;
    g = gen;
  }
  auto fail = [&](const std::string& text) {
    (void)client.write(plain_response(502, "Bad Gateway", "Orvane: " + text + "\n", has_body));
    return !has_body;
  };
  if (!local && !cur) return fail(DialError{&ErrUnreachable, "no proxy set"}.text());
  if (local) {
    if (!localAllowed(std::string(u->encoded_host_and_port()), u->has_port()))
      return fail(DialError{&ErrRefused, "this local port is not allowed"}.text());
    HttpTransportOptions lo;
    lo.keep_alive = false;
    t = make_http_transport(std::nullopt, lo);
  }
  auto [c, cancel] = ctx.with_cancel();
  auto l = std::make_shared<Live>();
  l->gen = g;
  l->close = cancel;
  if (!enter(l)) {
    cancel();
    (void)client.write(plain_response(502, "Bad Gateway", "Orvane: closed\n", true));
    return false;
  }
  struct Leave {
    Relay::Impl* r;
    std::shared_ptr<Live> l;
    base::CancelFunc cancel;
    ~Leave() {
      r->leave(l);
      cancel();
    }
  } leave_guard{this, l, cancel};

  HttpRequest out;
  out.method = std::string(req.method_string());
  out.url = target;
  auto conn_tokens = connection_tokens(hs);
  bool upgrade = conn_tokens.contains("upgrade");
  for (const auto& [k, v] : hs) {
    if (upgrade && base::iequals_ascii(k, "Upgrade")) {
      out.headers.emplace_back(k, v);
      continue;
    }
    if (hop_by_hop(k) || conn_tokens.contains(base::ascii_lower(k))) continue;
    out.headers.emplace_back(k, v);
  }
  if (upgrade) out.headers.emplace_back("Connection", "Upgrade");
  bool body_done = !has_body;
  bool expect_continue = false;
  std::erase_if(out.headers, [&](const auto& kv) {
    if (!base::iequals_ascii(kv.first, "Expect")) return false;
    expect_continue = base::iequals_ascii(base::trim_space(kv.second), "100-continue");
    return expect_continue;
  });
  if (has_body) {
    if (!p.chunked()) out.content_length = *p.content_length();
    out.body = [&](char* dst, size_t n) -> Result<size_t> {
      // A client that waits for a go-ahead before its body gets it when the body is first wanted.
      if (expect_continue) {
        expect_continue = false;
        ZVT_TRYV(client.write("HTTP/1.1 100 Continue\r\n\r\n"));
      }
      // Room for full reads, as a response body gets (see the transport).
      if (buf.capacity() < kCopyBuf * 2) buf.reserve(kCopyBuf * 2);
      for (;;) {
        if (p.is_done()) {
          body_done = true;
          return size_t{0};
        }
        p.get().body().data = dst;
        p.get().body().size = n;
        boost::system::error_code ec;
        http::read_some(rd, buf, p, ec);
        if (ec == http::error::need_buffer) ec = {};
        size_t got = n - p.get().body().size;
        if (ec) return base::Fail(rd.last_error() ? *rd.last_error() : Error("client body: " + ec.message()));
        if (got > 0) {
          upBytes.fetch_add(got, std::memory_order_relaxed);
          touch(*l);
          return got;
        }
      }
    };
  }
  auto resp = t->RoundTrip(c, out);
  auto refuse = [&](const Error& e) {
    DialError d = DialError::from(e).value_or(DialError{&ErrRefused, netDetail(e)});
    if (!local && !c.done()) {
      Error de = d.error();
      note(&de);
    }
    (void)client.write(plain_response(502, "Bad Gateway", "Orvane: " + d.text() + "\n", !body_done));
    return body_done;
  };
  if (!resp) return refuse(resp.error());
  HttpResponse& r = **resp;
  if (r.status == 407 && !local) return refuse(DialError{&ErrLoginRejected, ""}.error());
  if (!local) note(nullptr);

  bool head_req = out.method == "HEAD";
  bool no_body = head_req || r.status == 204 || r.status == 304 || r.status == 101;
  bool chunk_out = !no_body && !r.content_length;
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", r.status, r.reason);
  auto resp_tokens = connection_tokens(r.headers);
  for (const auto& [k, v] : r.headers) {
    if (r.status == 101 && (base::iequals_ascii(k, "Upgrade") || base::iequals_ascii(k, "Connection"))) {
      head += fmt::format("{}: {}\r\n", k, v);
      continue;
    }
    if (hop_by_hop(k) || resp_tokens.contains(base::ascii_lower(k))) continue;
    if (base::iequals_ascii(k, "Content-Length") && chunk_out) continue;
    head += fmt::format("{}: {}\r\n", k, v);
  }
  if (chunk_out) head += "Transfer-Encoding: chunked\r\n";
  head += "\r\n";
  if (!client.write(head)) return false;

  if (r.status == 101) {
    StreamPtr s = r.take_stream();
    if (!s) return false;
    // The client side of the switched connection stays ours: hand a view of it to the tunnel.
    struct Borrowed final : Stream {
      Stream& s;
      explicit Borrowed(Stream& x) : s(x) {}
      Result<size_t> read(char* p, size_t n) override { return s.read(p, n); }
      Status write(std::string_view b) override { return s.write(b); }
      Status wait_readable() override { return s.wait_readable(); }
      bool can_close_write() const override { return s.can_close_write(); }
      Status close_write() override { return s.close_write(); }
      void close() override { s.close(); }
      void set_deadline(std::optional<Clock::time_point> at) override { s.set_deadline(at); }
    };
    StreamPtr src = std::make_unique<Borrowed>(client);
    if (buf.size() > 0) {
      std::string held(static_cast<const char*>(buf.data().data()), buf.size());
      buf.consume(buf.size());
      src = std::make_unique<BufConn>(std::move(src), std::move(held));
    }
    leave(l);
    auto tl = std::make_shared<Live>();
    tl->gen = g;
    tunnel(std::move(src), std::move(s), tl);
    return false;
  }
  if (no_body) return body_done;
  // The sweeper and Close end a forwarded request by cancelling its context.
  auto stop = c.on_done([&r] { r.abort(); });
  std::vector<char> chunk(kCopyBuf);
  for (;;) {
    auto n = r.read(chunk.data(), chunk.size());
    if (!n) return false;  // the head is out; cutting the connection is all that is left
    if (*n == 0) break;
    downBytes.fetch_add(*n, std::memory_order_relaxed);
    touch(*l);
    Status w = chunk_out ? client.write(fmt::format("{:x}\r\n", *n)) : base::Ok();
    if (w) w = client.write(std::string_view(chunk.data(), *n));
    if (w && chunk_out) w = client.write("\r\n");
    if (!w) return false;
  }
  if (chunk_out && !client.write("0\r\n\r\n")) return false;
  return body_done;
}

// ---- uid of a loopback peer ----

namespace {

std::string proc_hex(const std::string& addr, bool v6) {
  std::string host, port;
  if (!split_host_port(addr, host, port)) return {};
  unsigned p = 0;
  try {
    p = static_cast<unsigned>(std::stoul(port));
  } catch (...) {
    return {};
  }
  in_addr a4;
  in6_addr a6;
  std::string ip;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    ip = v6 ? fmt::format("0000000000000000FFFF0000{:08X}", a4.s_addr) : fmt::format("{:08X}", a4.s_addr);
  } else if (v6 && inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    uint32_t w[4];
    std::memcpy(w, a6.s6_addr, 16);
    ip = fmt::format("{:08X}{:08X}{:08X}{:08X}", w[0], w[1], w[2], w[3]);
  } else {
    return {};
  }
  return fmt::format("{}:{:04X}", ip, p);
}

}  // namespace

bool socket_owned_by(const std::string& proc_root, const std::string& peer, const std::string& local, unsigned uid) {
  for (bool v6 : {false, true}) {
    std::string want_local = proc_hex(peer, v6), want_rem = proc_hex(local, v6);
    if (want_local.empty() || want_rem.empty()) continue;
    std::ifstream f(proc_root + (v6 ? "/net/tcp6" : "/net/tcp"));
    std::string line;
    std::getline(f, line);  // header
    while (std::getline(f, line)) {
      std::vector<std::string> col;
      for (auto part : base::split(line, ' ')) {
        if (!part.empty()) col.emplace_back(part);
      }
      if (col.size() < 8) continue;
      if (col[1] != want_local || col[2] != want_rem) continue;
      try {
        return std::stoul(col[7]) == uid;
      } catch (...) {
        return false;
      }
    }
  }
  return false;
}

// ---- the public face ----

Result<std::shared_ptr<Relay>> Relay::New(RelayOptions o) {
  auto impl = std::make_shared<Impl>();
  impl->o = std::move(o);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::ErrnoError("listen", errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError("listen tcp 127.0.0.1:0", e));
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  impl->ln = fd;
  impl->port = ntohs(a.sin_port);
  if (!impl->o.no_auth) {
    // From the secure source only: a token made any other way would be guessable.
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) {
      ::close(fd);
      return base::Fail(Error("relay token: the random source failed"));
    }
    for (unsigned char b : raw) impl->token += fmt::format("{:02x}", b);
  }
  auto [ctx, cancel] = base::Context::Background().with_cancel();
  impl->ctx = ctx;
  impl->cancel_all = cancel;
  try {
    impl->acceptor = std::thread([i = impl.get()] { i->accept_loop(); });
  } catch (const std::system_error& e) {
    ::close(fd);
    return base::Fail(Error(fmt::format("relay: no thread to accept with: {}", e.what())));
  }
  return std::shared_ptr<Relay>(new Relay(std::move(impl)));
}

Relay::~Relay() { Close(); }

int Relay::Port() const { return impl_->port; }

std::string Relay::URL() const {
  std::string addr = fmt::format("127.0.0.1:{}", impl_->port);
  if (impl_->token.empty()) return "http://" + addr;
  return fmt::format("http://zvt:{}@{}", impl_->token, addr);
}

void Relay::SetLocal(std::function<bool(int)> ok) {
  std::lock_guard lk(impl_->mu);
  impl_->localOK = std::move(ok);
}

void Relay::Set(std::optional<Upstream> up) {
  std::shared_ptr<HttpTransport> old;
  {
    std::lock_guard lk(impl_->mu);
    auto& i = *impl_;
    if (i.closed || (!up && !i.up) || (up && i.up && *up == *i.up)) return;
    i.staleAt[i.gen] = i.now();
    i.gen++;
    i.watchStaleLocked();
    old = std::move(i.tr);
    i.up.reset();
    if (up) {
      i.up = *up;
      i.tr = up->HTTPTransport();
    }
    i.lastOK = {};
    i.lastErr = {};
    i.errKind = nullptr;
    i.errText.clear();
    i.fails = 0;
  }
  if (old) old->CloseIdle();
}

RelayStats Relay::Stats() const {
  RelayStats s;
  std::lock_guard lk(impl_->mu);
  s.Live = static_cast<int>(impl_->lives.size());
  s.UpBytes = impl_->upBytes.load();
  s.DownBytes = impl_->downBytes.load();
  s.LastOK = impl_->lastOK;
  s.LastErr = impl_->lastErr;
  s.ErrKind = impl_->errKind;
  s.ErrText = impl_->errText;
  s.Fails = impl_->fails;
  return s;
}

void Relay::Close() {
  std::vector<std::shared_ptr<Live>> all;
  std::vector<Stream*> conns;
  std::shared_ptr<HttpTransport> t;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    all.assign(impl_->lives.begin(), impl_->lives.end());
    conns.assign(impl_->clients.begin(), impl_->clients.end());
    t = impl_->tr;
    // Closing a client only shuts its socket; the serving thread still owns it.
    for (Stream* c : conns) c->close();
  }
  impl_->wake.notify_all();
  ::shutdown(impl_->ln, SHUT_RDWR);
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  ::close(impl_->ln);
  std::map<int, Impl::Waiting> waiting;
  {
    std::lock_guard lk(impl_->mu);
    waiting.swap(impl_->waiting);
  }
  for (auto& [fd, w] : waiting) {
    if (w.expiry) (void)w.expiry->stop();
    w.watch.stop();
    ::close(fd);
  }
  impl_->cancel_all();
  for (auto& l : all) l->close();
  if (t) t->CloseIdle();
}

}  // namespace zvt::egress
