#include "server/egress/http_transport.hpp"

#include <atomic>
#include <map>
#include <mutex>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/strings.hpp"
#include "server/egress/beast_stream.hpp"
#include "server/egress/upstream.hpp"

namespace zvt::egress {

using base::Error;
using base::Result;
using base::Status;
namespace http = boost::beast::http;

namespace {

constexpr size_t kMaxHead = 1 << 20;
constexpr size_t kBodyRead = 64 * 1024;

struct Target {
  std::string scheme, host, port, host_header, request_uri, absolute;
};

Result<Target> parse_target(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return base::Failf("bad request URL");
  Target t;
  t.scheme = base::ascii_lower(u->scheme());
  if (t.scheme != "http" && t.scheme != "https") return base::Failf("unsupported protocol scheme \"{}\"", t.scheme);
  t.host = u->host_type() == boost::urls::host_type::ipv6 ? u->host_ipv6_address().to_string()
                                                          : std::string(u->encoded_host());
  if (t.host.empty()) return base::Failf("no host in request URL");
  if (t.host.find_first_of(std::string_view("\r\n\0 \t", 5)) != std::string::npos) return base::Failf("bad host");
  t.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : (t.scheme == "https" ? "443" : "80");
  t.host_header = std::string(u->encoded_host_and_port());
  t.request_uri = std::string(u->encoded_path());
  if (t.request_uri.empty()) t.request_uri = "/";
  if (u->has_query()) t.request_uri += "?" + std::string(u->encoded_query());
  t.absolute = fmt::format("{}://{}{}", t.scheme, t.host_header, t.request_uri);
  return t;
}

bool header_is(std::string_view name, std::string_view want) { return base::iequals_ascii(name, want); }

class Transport;

struct Conn {
  StreamPtr s;
  bool absolute = false;  // requests go in absolute form to an HTTP proxy
  Clock::time_point idle_since{};
};

class Response final : public HttpResponse {
 public:
  Response(std::shared_ptr<Transport> t, std::string key, std::unique_ptr<Conn> c, bool keep)
      : t_(std::move(t)), key_(std::move(key)), c_(std::move(c)), raw_(c_->s.get()), rd_(*c_->s), keep_(keep) {}
  ~Response() override;

  Result<size_t> read(char* p, size_t n) override;
  StreamPtr take_stream() override;
  void abort() override {
    failed_ = true;
    raw_->close();
  }

  // Reads the head; 1xx answers other than 101 are skipped.
  Status read_head(bool head_request);

 private:
  std::shared_ptr<Transport> t_;
  std::string key_;
  std::unique_ptr<Conn> c_;
  Stream* raw_;
  SyncStream<Stream> rd_;
  boost::beast::flat_buffer buf_;
  std::optional<http::response_parser<http::buffer_body>> p_;
  bool keep_;
  bool done_ = false;
  std::atomic<bool> failed_{false};
};

class Transport final : public HttpTransport, public std::enable_shared_from_this<Transport> {
 public:
  Transport(std::optional<Upstream> up, HttpTransportOptions o) : up_(std::move(up)), o_(o) {}
  ~Transport() override { CloseIdle(); }

  Result<std::unique_ptr<HttpResponse>> RoundTrip(const base::Context& ctx, HttpRequest& req) override;
  void CloseIdle() override {
    std::multimap<std::string, std::unique_ptr<Conn>> idle;
    {
      std::lock_guard lk(mu_);
      idle.swap(idle_);
    }
    for (auto& [k, c] : idle) c->s->close();
  }

  void put_idle(const std::string& key, std::unique_ptr<Conn> c) {
    if (!o_.keep_alive) return;
    c->idle_since = Clock::now();
    std::lock_guard lk(mu_);
    idle_.emplace(key, std::move(c));
  }

 private:
  std::unique_ptr<Conn> take_idle(const std::string& key) {
    std::lock_guard lk(mu_);
    auto now = Clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - it->second->idle_since >= o_.idle_timeout) {
        it->second->s->close();
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto c = std::move(it->second);
    idle_.erase(it);
    return c;
  }

  Result<std::unique_ptr<Conn>> dial(const base::Context& ctx, const Target& t);

  std::optional<Upstream> up_;
  HttpTransportOptions o_;
  std::mutex mu_;
  std::multimap<std::string, std::unique_ptr<Conn>> idle_;
};

Result<std::unique_ptr<Conn>> Transport::dial(const base::Context& ctx, const Target& t) {
  auto c = std::make_unique<Conn>();
  std::string addr = join_host_port(t.host, t.port);
  bool direct = !up_ || IsLoopback(t.host);
  if (direct) {
    auto s = o_.direct_dial ? o_.direct_dial(ctx, addr) : dialHost(ctx, addr);
    if (!s) return base::Fail(s.error());
    c->s = std::move(*s);
  } else if ((up_->Scheme == "http" || up_->Scheme == "https") && t.scheme == "http") {
    // Plain targets go to the proxy as absolute-form requests.
    auto s = dialHost(ctx, up_->Addr());
    if (!s) return Fail(DialError{&ErrUnreachable, netDetail(s.error())});
    c->s = std::move(*s);
    if (up_->Scheme == "https") {
      auto [tctx, cancel] = ctx.with_timeout(o_.tls_timeout);
      Status st = tls_client(tctx, c->s, up_->Host);
      cancel();
      if (!st) return Fail(DialError{&ErrUnreachable, netDetail(st.error())});
    }
    c->absolute = true;
  } else {
    auto s = up_->Dial(ctx, addr);
    if (!s) return base::Fail(s.error());
    c->s = std::move(*s);
  }
  if (t.scheme == "https") {
    auto [tctx, cancel] = ctx.with_timeout(o_.tls_timeout);
    Status st = tls_client(tctx, c->s, t.host);
    cancel();
    if (!st) return base::Fail(st.error().wrap("tls"));
  }
  return c;
}

Result<std::unique_ptr<HttpResponse>> Transport::RoundTrip(const base::Context& ctx, HttpRequest& req) {
  auto t = parse_target(req.url);
  if (!t) return base::Fail(t.error());
  if (req.method.empty() || req.method.find_first_of(" \r\n\t") != std::string::npos)
    return base::Failf("bad request method");
  std::string key = t->scheme + "|" + t->host + "|" + t->port;
  bool reused = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::unique_ptr<Conn> c;
    if (attempt == 0) c = take_idle(key);
    reused = c != nullptr;
    if (!c) {
      auto d = dial(ctx, *t);
      if (!d) return base::Fail(d.error());
      c = std::move(*d);
    }
    std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.method,
                                   c->absolute ? t->absolute : t->request_uri, t->host_header);
    bool has_connection = false;
    for (const auto& [k, v] : req.headers) {
      if (header_is(k, "Host") || header_is(k, "Content-Length") || header_is(k, "Transfer-Encoding")) continue;
      if (k.find_first_of(":\r\n") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
      if (header_is(k, "Connection")) has_connection = true;
      head += fmt::format("{}: {}\r\n", k, v);
    }
    if (c->absolute && (!up_->User.empty() || !up_->Pass.empty()))
      head += "Proxy-Authorization: " + basicAuth(up_->User, up_->Pass) + "\r\n";
    bool chunked = false;
    if (req.body) {
      if (req.content_length) head += fmt::format("Content-Length: {}\r\n", *req.content_length);
      else head += "Transfer-Encoding: chunked\r\n", chunked = true;
    } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      head += "Content-Length: 0\r\n";
    }
    if (!o_.keep_alive && !has_connection) head += "Connection: close\r\n";
    head += "\r\n";

    auto cancel_hook = ctx.on_done([s = c->s.get()] { s->set_deadline(Clock::now() - std::chrono::hours(1)); });
    Status w = c->s->write(head);
    if (w && req.body) {
      char buf[32768];
      for (;;) {
        auto n = req.body(buf, sizeof buf);
        if (!n) {
          w = base::Fail(n.error().wrap("request body"));
          break;
        }
        if (*n == 0) {
          if (chunked) w = c->s->write("0\r\n\r\n");
          break;
        }
        if (chunked) {
          w = c->s->write(fmt::format("{:x}\r\n", *n));
          if (w) w = c->s->write(std::string_view(buf, *n));
          if (w) w = c->s->write("\r\n");
        } else {
          w = c->s->write(std::string_view(buf, *n));
        }
        if (!w) break;
      }
    }
    if (!w) {
      if (reused && !req.body && !ctx.done()) continue;
      return base::Fail(w.error());
    }
    auto resp = std::make_unique<Response>(shared_from_this(), key, std::move(c), o_.keep_alive);
    Status h = resp->read_head(req.method == "HEAD");
    if (!h) {
      if (reused && !req.body && !ctx.done() && h.error().is(ErrNetEOF)) continue;
      if (ctx.done()) return base::Fail(ctx.err());
      return base::Fail(h.error());
    }
    return std::unique_ptr<HttpResponse>(std::move(resp));
  }
  return base::Failf("http: connection closed");
}

Response::~Response() {
  if (done_ && !failed_ && keep_ && c_) {
    c_->s->set_deadline(std::nullopt);
    t_->put_idle(key_, std::move(c_));
  } else if (c_) {
    c_->s->close();
  }
}

Status Response::read_head(bool head_request) {
  for (;;) {
    p_.emplace();
    p_->header_limit(kMaxHead);
    p_->body_limit(boost::none);
    if (head_request) p_->skip(true);
    boost::system::error_code ec;
    http::read_header(rd_, buf_, *p_, ec);
    if (ec) {
      failed_ = true;
      if (rd_.last_error()) return base::Fail(*rd_.last_error());
      if (ec == http::error::end_of_stream || ec == http::error::partial_message)
        return base::Fail(net_error(ErrNetEOF, "http: server closed the connection"));
      return base::Fail(Error(fmt::format("http: malformed response: {}", ec.message())));
    }
    int code = static_cast<int>(p_->get().result_int());
    if (code >= 100 && code < 200 && code != 101) continue;
    status = code;
    reason = std::string(p_->get().reason());
    for (const auto& f : p_->get()) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    if (auto cl = p_->content_length()) content_length = *cl;
    body_until_close = !p_->chunked() && !p_->content_length() && !head_request && code != 204 && code != 304 &&
                       code != 101;
    if (!p_->keep_alive()) keep_ = false;
    if (code == 101 || p_->is_done()) done_ = code != 101;
    return base::Ok();
  }
}

Result<size_t> Response::read(char* p, size_t n) {
  if (done_ || !p_ || status == 101 || n == 0) return size_t{0};
  // The parser reads no more than the buffer's free room (512 bytes after a small head):
  // give it room for a full read, or a large body costs a system call every 512 bytes.
  if (buf_.capacity() < kBodyRead) buf_.reserve(kBodyRead);
  for (;;) {
    p_->get().body().data = p;
    p_->get().body().size = n;
    boost::system::error_code ec;
    http::read_some(rd_, buf_, *p_, ec);
    size_t got = n - p_->get().body().size;
    if (ec == http::error::need_buffer) ec = {};
    if (ec && !(ec == http::error::end_of_stream && p_->is_done())) {
      failed_ = true;
      if (rd_.last_error()) return base::Fail(*rd_.last_error());
      if (ec == http::error::end_of_stream || ec == http::error::partial_message) {
        if (got > 0) return got;
        return base::Fail(net_error(ErrNetEOF, "http: unexpected EOF in the body"));
      }
      return base::Fail(Error(fmt::format("http: malformed body: {}", ec.message())));
    }
    if (p_->is_done()) done_ = true;
    if (got > 0 || done_) return got;
  }
}

StreamPtr Response::take_stream() {
  if (!c_) return nullptr;
  std::string held;
  if (buf_.size() > 0) held.assign(static_cast<const char*>(buf_.data().data()), buf_.size());
  buf_.consume(buf_.size());
  failed_ = true;  // not for the pool
  StreamPtr s = std::move(c_->s);
  c_.reset();
  s->set_deadline(std::nullopt);
  if (held.empty()) return s;
  return std::make_unique<BufConn>(std::move(s), std::move(held));
}

}  // namespace

std::shared_ptr<HttpTransport> make_http_transport(std::optional<Upstream> up, HttpTransportOptions o) {
  return std::make_shared<Transport>(std::move(up), o);
}

std::shared_ptr<HttpTransport> Upstream::HTTPTransport() const { return make_http_transport(*this); }

}  // namespace zvt::egress
