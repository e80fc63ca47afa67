// A request for an absolute URL, forwarded through the hop (or straight to this computer):
// the hop's own headers dropped both ways, the body streamed, an upgrade turned into a tunnel.
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/strings.hpp"
#include "server/egress/relay_impl.hpp"

namespace zvt::egress {

using base::Error;
using base::Result;
using base::Status;
namespace http = boost::beast::http;

// Returns true only when the request body has been read to its end and a complete response was
// written, so that the client connection stands at the start of a next request.
bool Relay::Impl::serveForward(Stream& client, http::request_parser<http::buffer_body>& p, SyncStream<Stream>& rd,
                               boost::beast::flat_buffer& buf, const Headers& hs) {
  auto& req = p.get();
  std::string target(req.target());
  auto u = boost::urls::parse_uri(target);
  std::string host = u->host_type() == boost::urls::host_type::ipv6 ? u->host_ipv6_address().to_string()
                                                                    : std::string(u->encoded_host());
  bool local = IsLoopback(host);
  // A chunked body counts even if it turns out empty; a Content-Length of 0 does not.
  bool has_body = p.chunked() || (p.content_length() && *p.content_length() > 0);
  std::optional<Upstream> cur;
  std::shared_ptr<HttpTransport> t;
  uint64_t g;
  {
    // Read under one lock so that hop, transport and generation belong together, even if Set runs
    // right after.
    std::lock_guard lk(mu);
    cur = up;
    t = tr;
    g = gen;
  }
  // The body has not been read at this point, and its bytes would be taken for the next request,
  // so a request with one ends the connection.
  auto fail = [&](const std::string& text) {
    (void)client.write(plain_response(502, "Bad Gateway", "Orvane: " + text + "\n", has_body));
    return !has_body;
  };
  if (!local && !cur) return fail(DialError{&ErrUnreachable, "no proxy set"}.text());
  if (local) {
    if (!localAllowed(std::string(u->encoded_host_and_port()), u->has_port()))
      return fail(DialError{&ErrRefused, "this local port is not allowed"}.text());
    // This transport serves a single request, so there is no use in keeping its connection.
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
  // Runs on every way out from here on. The upgrade path has already called leave for the same
  // entry by then, so leave must bear being called twice.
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
    // With "Connection: upgrade, x-trace" the Upgrade header goes on, an X-Trace header is dropped
    // as named there, and a fresh Connection header is added below.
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
  // The go-ahead is given by this relay, so a 100-continue is taken out here; any other
  // expectation is passed on unchanged.
  std::erase_if(out.headers, [&](const auto& kv) {
    if (!base::iequals_ascii(kv.first, "Expect")) return false;
    expect_continue = base::iequals_ascii(base::trim_space(kv.second), "100-continue");
    return expect_continue;
  });
  if (has_body) {
    if (!p.chunked()) out.content_length = *p.content_length();
    // Reads the client only as fast as the transport asks, and returns 0 at the end of the body.
    // It refers to locals of this function, so it must not be called after the return.
    out.body = [&](char* dst, size_t n) -> Result<size_t> {
      // A client that waits for a go-ahead before its body gets it when the body is first wanted.
      if (expect_continue) {
        expect_continue = false;
        ZVT_TRYV(client.write("HTTP/1.1 100 Continue\r\n\r\n"));
      }
      // Room for full reads, as a response body gets (see the transport).
      if (buf.capacity() < kCopyBuf * 2) buf.reserve(kCopyBuf * 2);
      // A read may yield only chunk framing and no body bytes. Returning 0 then would mean the end
      // of the body, so it reads on.
      for (;;) {
        if (p.is_done()) {
          body_done = true;
          return size_t{0};
        }
        p.get().body().data = dst;
        p.get().body().size = n;
        boost::system::error_code ec;
        http::read_some(rd, buf, p, ec);
        // The parser reports need_buffer when dst is full, which is no failure here.
        if (ec == http::error::need_buffer) ec = {};
        // The parser lowers size by what it stored: 4096 offered and 1000 left means 3096 bytes
        // were read.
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
    // Failures on this computer, or after the request was cancelled, say nothing about the hop and
    // are not noted against it.
    if (!local && !c.done()) {
      Error de = d.error();
      note(&de);
    }
    (void)client.write(plain_response(502, "Bad Gateway", "Orvane: " + d.text() + "\n", !body_done));
    return body_done;
  };
  if (!resp) return refuse(resp.error());
  HttpResponse& r = **resp;
  // A 407 here concerns the relay's own login at the hop, so the client gets a 502 and the failure
  // is noted.
  if (r.status == 407 && !local) return refuse(DialError{&ErrLoginRejected, ""}.error());
  // Any other status, even a 500, shows that the hop got the request through.
  if (!local) note(nullptr);

  bool head_req = out.method == "HEAD";
  bool no_body = head_req || r.status == 204 || r.status == 304 || r.status == 101;
  // Without a length the client could not tell where the body ends, so it is sent chunked. A HEAD
  // response is not, and keeps its Content-Length.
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
    // Bytes the client sent right behind its request head are already in buf, and the tunnel would
    // miss them if it read only the socket.
    if (buf.size() > 0) {
      std::string held(static_cast<const char*>(buf.data().data()), buf.size());
      buf.consume(buf.size());
      src = std::make_unique<BufConn>(std::move(src), std::move(held));
    }
    // The request's entry ends here and the tunnel gets its own, with the generation read at the
    // start, so a hop changed meanwhile leaves it marked as old.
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
    // Has to stop before the writes below, as a chunk of length 0 would itself end the body.
    if (*n == 0) break;
    downBytes.fetch_add(*n, std::memory_order_relaxed);
    touch(*l);
    // A read of 255 bytes goes out as "ff", a line end, the bytes and another line end.
    Status w = chunk_out ? client.write(fmt::format("{:x}\r\n", *n)) : base::Ok();
    if (w) w = client.write(std::string_view(chunk.data(), *n));
    if (w && chunk_out) w = client.write("\r\n");
    if (!w) return false;
  }
  // Sent only after a complete read, so a client can tell a body that was cut short from a
  // finished one.
  if (chunk_out && !client.write("0\r\n\r\n")) return false;
  return body_done;
}

}  // namespace zvt::egress
