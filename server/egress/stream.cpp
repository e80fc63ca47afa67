/*
 * Opens outgoing TCP connections, optionally wraps them in TLS, and gives both the same blocking
 * stream interface. A TCP stream's socket is non-blocking underneath: read and write try the
 * system call first and go to wait() only when the kernel has nothing to give or take, and there
 * the deadline and close() take effect. dial_tcp resolves a name and tries its addresses in turn;
 * tls_client then takes over the caller's stream and replaces it with an encrypting one. OpenSSL
 * reaches the inner stream through a custom BIO, and the TlsState behind that BIO carries network
 * errors back past the SSL codes.
 */
#include "server/egress/stream.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace zvt::egress {

using base::Error;
using base::Result;
using base::Status;

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(15);
// Keepalive timing in seconds and a probe count: a silent peer is first probed after 15 s, then
// every 10 s, and given up after 3 unanswered probes, so at roughly 15 + 3 * 10 = 45 s.
constexpr int kKeepIdle = 15, kKeepIntvl = 10, kKeepCnt = 3;

int64_t to_ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// IPv6 hosts are put in brackets, the form split_addr takes apart again. A family other than the
// two handled gives an empty string.
std::string sockaddr_text(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  return {};
}

}  // namespace

// The error carries both its specific kind and the general ErrNet, so a caller can test for
// either.
Error net_error(const base::ErrorId& kind, std::string_view text) {
  return Error(kind, std::string(text)).with_id(ErrNet);
}

// Keeps the errno text and adds a finer id where the errno has one; other values stay plain
// ErrNet.
Error net_errno(std::string_view context, int err) {
  Error e = base::ErrnoError(context, err).with_id(ErrNet);
  switch (err) {
    case ETIMEDOUT:
      return e.with_id(ErrNetTimeout);
    case ECONNREFUSED:
      return e.with_id(ErrNetRefused);
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
      return e.with_id(ErrNetUnreachable);
    case ECONNRESET:
    case ECONNABORTED:
      return e.with_id(ErrNetReset);
    default:
      return e;
  }
}

// A stream that cannot half-close counts as success, so a tunnel goes on to its lingering stage
// instead of ending at once.
Status closeWrite(Stream& s) {
  if (!s.can_close_write()) return base::Ok();
  return s.close_write();
}

// Loops because one read may return less than asked. End of stream before n bytes is an error, and
// p may then be partly filled; n of 0 succeeds without reading.
Status read_full(Stream& s, char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = s.read(p + got, n - got);
    if (!r) return base::Fail(r.error());
    if (*r == 0) return base::Fail(net_error(ErrNetEOF, "unexpected EOF"));
    got += *r;
  }
  return base::Ok();
}

// ---- TcpStream ----

TcpStream::TcpStream(int fd) : fd_(fd), wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  // Non-blocking mode makes recv and send answer EAGAIN, which hands the waiting to wait(); a
  // blocking call would ignore the deadline.
  int fl = fcntl(fd_, F_GETFL);
  if (fl >= 0) fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
}

TcpStream::~TcpStream() {
  close();
  ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

void TcpStream::close() {
  // The exchange lets one caller do the shutdown; later calls, including the destructor's, return
  // here.
  if (closed_.exchange(true)) return;
  // shutdown first wakes a poll of another thread; the descriptor goes with the object.
  ::shutdown(fd_, SHUT_RDWR);
  if (wake_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
}

void TcpStream::set_deadline(std::optional<Clock::time_point> at) {
  // Zero means "no deadline", so a real time is clamped to at least 1. The write to wake_
  // interrupts a poll that is still using the old timeout.
  deadline_ns_.store(at ? std::max<int64_t>(1, to_ns(*at)) : 0);
  if (wake_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
}

// Each round checks closed_ and the deadline afresh, because either may change during the poll. A
// poll that times out or is merely woken loops back to those checks.
Status TcpStream::wait(short events) {
  for (;;) {
    if (closed_.load()) return base::Fail(net_error(ErrNetEOF, "use of closed connection"));
    int timeout = -1;
    int64_t dl = deadline_ns_.load();
    if (dl != 0) {
      int64_t left = dl - to_ns(Clock::now());
      if (left <= 0) return base::Fail(net_error(ErrNetTimeout, "i/o timeout"));
      // Rounded up to whole milliseconds: 1 ns left gives 1, not 0, which would spin until the
      // deadline. The cap keeps the value within int; if it runs out early, the loop computes the
      // rest.
      timeout = static_cast<int>(std::min<int64_t>((left + 999'999) / 1'000'000, 1 << 30));
    }
    pollfd p[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
    int n = ::poll(p, wake_ >= 0 ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(net_errno("poll", errno));
    }
    // Emptied so that the next poll does not return at once for a wake-up already seen.
    if (wake_ >= 0 && (p[1].revents & POLLIN)) {
      uint64_t v;
      (void)!::read(wake_, &v, sizeof v);
    }
    // Error and hang-up events also count as ready; the caller's next socket call then reports the
    // actual cause.
    if (p[0].revents) return base::Ok();
  }
}

bool TcpStream::readable_now() {
  // A closed stream, like a poll error below, answers true: a read would not wait but return its
  // failure.
  if (closed_.load()) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

Result<size_t> TcpStream::read(char* p, size_t n) {
  for (;;) {
    if (closed_.load()) return base::Fail(net_error(ErrNetEOF, "use of closed connection"));
    ssize_t r = ::recv(fd_, p, n, 0);
    // Zero is passed on as end of stream, not as an error.
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(net_errno("read", errno));
    ZVT_TRYV(wait(POLLIN));
  }
}

Status TcpStream::write(std::string_view b) {
  while (!b.empty()) {
    if (closed_.load()) return base::Fail(net_error(ErrNetEOF, "use of closed connection"));
    // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error instead of a SIGPIPE
    // that could end the process.
    ssize_t r = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
    if (r >= 0) {
      b.remove_prefix(static_cast<size_t>(r));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(net_errno("write", errno));
    ZVT_TRYV(wait(POLLOUT));
  }
  return base::Ok();
}

Status TcpStream::close_write() {
  if (::shutdown(fd_, SHUT_WR) != 0) return base::Fail(net_errno("shutdown", errno));
  return base::Ok();
}

std::string TcpStream::local_addr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return sockaddr_text(ss);
}

std::string TcpStream::remote_addr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return sockaddr_text(ss);
}

// ---- dialling ----

namespace {

// "[::1]:443" gives "::1" and "443"; "::1:443" is refused, as an unbracketed host with a colon is
// ambiguous. Empty hosts and ports are let through to the lookup.
bool split_addr(std::string_view addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
    return true;
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || addr.substr(0, colon).find(':') != std::string_view::npos) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  return true;
}

Error resolve_error(int rc) {
  // EAI_SYSTEM means the cause is in errno, so it must be read before another call changes it.
  if (rc == EAI_SYSTEM) return net_errno("lookup", errno).with_id(ErrNetResolve);
  return net_error(ErrNetResolve, fmt::format("lookup: {}", gai_strerror(rc)));
}

Result<StreamPtr> connect_one(const base::Context& ctx, const addrinfo* ai, Clock::time_point deadline) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return base::Fail(net_errno("socket", errno));
  // The stream owns the descriptor from here on, so each early return below closes it.
  auto s = std::make_unique<TcpStream>(fd);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdle, sizeof kKeepIdle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntvl, sizeof kKeepIntvl);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCnt, sizeof kKeepCnt);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return base::Fail(net_errno("dial", errno));
    s->set_deadline(deadline);
    TcpStream* raw = s.get();
    // Cancelling the context moves the deadline into the past, which wakes the wait below and
    // makes it fail as a timeout; ctx.done() then tells a cancellation from a real timeout.
    auto cb = ctx.on_done([raw] { raw->set_deadline(Clock::now() - std::chrono::hours(1)); });
    auto w = raw->wait(POLLOUT);
    if (!w) {
      if (ctx.done()) return base::Fail(ctx.err().with_id(ctx.err().is(base::ErrDeadlineExceeded) ? ErrNetTimeout : ErrNet));
      return base::Fail(net_error(ErrNetTimeout, "dial: i/o timeout"));
    }
    // Writable only means that the connection attempt has ended; SO_ERROR says whether it
    // succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return base::Fail(net_errno("dial", err));
    // The connect deadline must not carry over to later reads and writes.
    s->set_deadline(std::nullopt);
  }
  return StreamPtr(std::move(s));
}

}  // namespace

Result<StreamPtr> dial_tcp(const base::Context& ctx, std::string_view addr) {
  std::string host, port;
  if (!split_addr(addr, host, port)) return base::Fail(net_error(ErrNetResolve, fmt::format("address {}: missing port", addr)));
  if (ctx.done()) return base::Fail(ctx.err());
  // One deadline covers the lookup and all addresses together. A context with 5 s left gives 5 s,
  // one with 60 s gives 15 s.
  auto deadline = Clock::now() + kConnectTimeout;
  if (auto d = ctx.deadline(); d && *d < deadline) deadline = *d;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  // AI_ADDRCONFIG drops address families the host has no configured address for, which can hide a
  // usable result, so a failed lookup is repeated once without it.
  if (rc == EAI_ADDRFAMILY || (rc != 0 && hints.ai_flags & AI_ADDRCONFIG)) {
    hints.ai_flags = AI_NUMERICSERV;
    rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  }
  if (rc != 0) return base::Fail(resolve_error(rc));
  std::optional<Error> first;
  Result<StreamPtr> out = base::Fail(Error("dial: no address"));
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    out = connect_one(ctx, ai, deadline);
    if (out) break;
    // When no address works, the first failure is the one reported.
    if (!first) first = out.error();
    if (ctx.done() || Clock::now() >= deadline) break;
  }
  freeaddrinfo(res);
  if (!out && first) return base::Fail(*first);
  return out;
}

// ---- BufConn ----

Result<size_t> BufConn::read(char* p, size_t n) {
  // Held bytes go out before the inner stream is touched, and one call does not mix the two: with
  // 5 held and n of 3, reads return 3, then 2, then whatever the inner stream gives.
  if (off_ < held_.size()) {
    size_t k = std::min(n, held_.size() - off_);
    std::memcpy(p, held_.data() + off_, k);
    off_ += k;
    if (off_ == held_.size()) held_.clear(), off_ = 0;
    return k;
  }
  return inner_->read(p, n);
}

// ---- TLS ----

namespace {

// OpenSSL reads and writes the inner stream through this BIO; the last inner error is kept
// so that a failed handshake is reported as what the network did, not as an SSL code.
struct TlsState {
  StreamPtr inner;
  std::optional<Error> io_err;
  bool eof = false;
  // While a reader holds the lock, the BIO must not wait for the peer: it answers "retry"
  // and the reader waits outside the lock, so a writer on another thread is never stuck
  // behind a reader that consumed a record without application data.
  bool no_wait = false;
};

// The method table is shared by all connections; the state of each hangs on its own BIO as a
// TlsState pointer that the BIO does not own.
BIO_METHOD* stream_bio_method() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zvt-stream");
    BIO_meth_set_write(bm, [](BIO* b, const char* data, int len) -> int {
      auto* st = static_cast<TlsState*>(BIO_get_data(b));
      auto r = st->inner->write(std::string_view(data, static_cast<size_t>(len)));
      if (!r) {
        st->io_err = r.error();
        return -1;
      }
      return len;
    });
    BIO_meth_set_read(bm, [](BIO* b, char* data, int len) -> int {
      auto* st = static_cast<TlsState*>(BIO_get_data(b));
      // A retry flag left from an earlier call would make a real failure look like
      // SSL_ERROR_WANT_READ.
      BIO_clear_retry_flags(b);
      if (st->no_wait && !st->inner->readable_now()) {
        BIO_set_retry_read(b);
        return -1;
      }
      auto r = st->inner->read(data, static_cast<size_t>(len));
      if (!r) {
        st->io_err = r.error();
        return -1;
      }
      if (*r == 0) st->eof = true;
      return static_cast<int>(*r);
    });
    // OpenSSL flushes during the handshake and takes anything but success as a failure; there is
    // no buffer here to flush.
    BIO_meth_set_ctrl(bm, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    BIO_meth_set_create(bm, [](BIO* b) -> int {
      // OpenSSL refuses to read or write through a BIO that is not marked initialised.
      BIO_set_init(b, 1);
      return 1;
    });
    return bm;
  }();
  return m;
}

SSL_CTX* client_ctx() {
  // Built once: the roots are read when the first TLS connection is made.
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(c);
    // With this mode a certificate chain that does not verify ends the handshake; the name to
    // match is set per connection in tls_client.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    // ALPN names are length-prefixed: 8 is the length of "http/1.1", the only protocol offered.
    static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(c, alpn, sizeof alpn);
    return c;
  }();
  return ctx;
}

class TlsStream final : public Stream {
 public:
  TlsStream(SSL* ssl, std::unique_ptr<TlsState> st) : ssl_(ssl), st_(std::move(st)) {}
  // The SSL object and its BIO go first; st_, which the BIO points to, is destroyed after this
  // body.
  ~TlsStream() override { SSL_free(ssl_); }

  Result<size_t> read(char* p, size_t n) override {
    for (;;) {
      // Wait outside the lock, so that a writer on another thread is not held up by a
      // reader waiting for the peer.
      if (!pending()) ZVT_TRYV(st_->inner->wait_readable());
      std::lock_guard lk(mu_);
      size_t got = 0;
      // Set and reset under mu_, so writes and the handshake still see a BIO that waits.
      st_->no_wait = true;
      int rc = SSL_read_ex(ssl_, p, n, &got);
      st_->no_wait = false;
      if (rc == 1) return got;
      int code = SSL_get_error(ssl_, rc);
      // The bytes that arrived made no complete application data, so the lock is dropped and the
      // wait starts again.
      if (code == SSL_ERROR_WANT_READ) continue;
      return fail(code, true);
    }
  }
  // Decrypted bytes already inside OpenSSL no longer show on the socket; asking only the inner
  // stream could wait for data that is already here.
  bool readable_now() override { return pending() || st_->inner->readable_now(); }
  Status wait_readable() override { return pending() ? base::Ok() : st_->inner->wait_readable(); }
  Status write(std::string_view b) override {
    std::lock_guard lk(mu_);
    while (!b.empty()) {
      size_t put = 0;
      int rc = SSL_write_ex(ssl_, b.data(), b.size(), &put);
      if (rc != 1) {
        auto r = fail(SSL_get_error(ssl_, rc), false);
        // A clean close comes back from fail() as the value 0, which for a writer must still be an
        // error.
        return base::Fail(r ? net_error(ErrNetEOF, "tls: closed") : r.error());
      }
      b.remove_prefix(put);
    }
    return base::Ok();
  }
  bool can_close_write() const override { return true; }
  // Sends close_notify but leaves the inner stream open, so the peer's remaining data can still be
  // read.
  Status close_write() override {
    std::lock_guard lk(mu_);
    SSL_shutdown(ssl_);
    if (st_->io_err) return base::Fail(*st_->io_err);
    return base::Ok();
  }
  // Takes no lock, as set_deadline below, so it can reach a call that is blocked while holding
  // mu_.
  void close() override { st_->inner->close(); }
  void set_deadline(std::optional<Clock::time_point> at) override { st_->inner->set_deadline(at); }
  std::string local_addr() const override { return st_->inner->local_addr(); }
  std::string remote_addr() const override { return st_->inner->remote_addr(); }

 private:
  bool pending() {
    std::lock_guard lk(mu_);
    return SSL_pending(ssl_) > 0;
  }
  // A clean close_notify or end of stream reads as 0.
  Result<size_t> fail(int code, bool reading) {
    if (code == SSL_ERROR_ZERO_RETURN) return size_t{0};
    // A network error is preferred to the SSL code it caused, and is cleared once handed over.
    if (st_->io_err) {
      Error e = *st_->io_err;
      st_->io_err.reset();
      return base::Fail(e);
    }
    if (st_->eof && reading) return size_t{0};
    unsigned long e = ERR_get_error();
    // The OpenSSL error queue belongs to the thread; leftovers would mislead a later SSL_get_error
    // on it, even for another connection.
    ERR_clear_error();
    return base::Fail(net_error(ErrNetTLS, fmt::format("tls: {}", e ? ERR_reason_error_string(e) : "error")));
  }

  SSL* ssl_;
  std::unique_ptr<TlsState> st_;
  // One SSL object is not to be used from two threads at once.
  std::mutex mu_;
};

// Expects IPv6 without brackets, as split_addr returns it: "::1" matches, "[::1]" does not.
bool is_ip_literal(const std::string& h) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

}  // namespace

// Takes s over for the handshake. On success s becomes the TLS stream; on failure it gets the
// inner stream back, so it is not left empty.
Status tls_client(const base::Context& ctx, StreamPtr& s, std::string_view server_name) {
  std::string name(server_name);
  auto st = std::make_unique<TlsState>();
  Stream* raw = s.get();
  st->inner = std::move(s);
  SSL* ssl = SSL_new(client_ctx());
  BIO* bio = BIO_new(stream_bio_method());
  BIO_set_data(bio, st.get());
  SSL_set_bio(ssl, bio, bio);
  if (is_ip_literal(name)) {
    // An address is matched against the certificate's IP entries and sent without SNI, which
    // carries host names only.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, name.c_str());
    SSL_set1_host(ssl, name.c_str());
  }
  int rc;
  {
    auto cb = ctx.on_done([raw] { raw->set_deadline(Clock::now() - std::chrono::hours(1)); });
    ERR_clear_error();
    // no_wait is still false, so the BIO blocks for the peer and one call runs the whole
    // handshake. Cancelling the context expires the inner deadline, and the blocked read or write
    // fails.
    rc = SSL_connect(ssl);
  }
  if (rc == 1) {
    s = std::make_unique<TlsStream>(ssl, std::move(st));
    return base::Ok();
  }
  Error err("tls: handshake failed");
  long vr = SSL_get_verify_result(ssl);
  // Checked first so that a rejected certificate is reported as ErrNetCert, not as a general
  // handshake failure.
  if (vr != X509_V_OK) {
    err = net_error(ErrNetCert, fmt::format("tls: certificate: {}", X509_verify_cert_error_string(vr)));
  } else if (st->io_err) {
    err = *st->io_err;
  } else if (st->eof) {
    err = net_error(ErrNetEOF, "tls: handshake: unexpected EOF");
  } else {
    unsigned long e = ERR_get_error();
    err = net_error(ErrNetTLS, fmt::format("tls: handshake: {}", e ? ERR_reason_error_string(e) : "failed"));
  }
  ERR_clear_error();
  SSL_free(ssl);
  s = std::move(st->inner);
  return base::Fail(err);
}

}  // namespace zvt::egress
