// Reading a request head: the hop's own headers, the answers the relay writes itself, the
// token, and what kind of request a head is.
#include <cstring>

#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "base/strings.hpp"
#include "server/egress/relay_impl.hpp"

namespace zvt::egress {

using base::Error;
using base::Result;
using base::Status;
namespace http = boost::beast::http;

namespace {

// That is 1048576 bytes. A longer head makes read_header fail, and serve_one then answers 400.
constexpr size_t kMaxHead = 1 << 20;

}  // namespace

// Compares without regard to case. Headers named in a Connection value are not covered here;
// connection_tokens collects those.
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
    // "close, X-Drop" gives "close" and "x-drop", and an empty piece, as in "a,,b", is dropped. A
    // lookup in the set must use lower-case names.
    for (auto part : base::split(v, ',')) {
      auto t = base::trim_space(part);
      if (!t.empty()) out.insert(base::ascii_lower(t));
    }
  }
  return out;
}

// The length counts the bytes of the body, 11 for "bad target\n". `close` merely adds the header;
// the caller must end the connection itself.
std::string plain_response(int code, std::string_view reason, std::string_view body, bool close) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Content-Length: {}\r\n{}\r\n{}",
      code, reason, body.size(), close ? "Connection: close\r\n" : "", body);
}

bool token_ok(const Headers& hs, const std::string& token) {
  // An empty token admits any client here; serve then checks the owner of the client's socket
  // instead.
  if (token.empty()) return true;
  std::string want = basicAuth("zvt", token);
  for (const auto& [k, v] : hs) {
    if (!base::iequals_ascii(k, "Proxy-Authorization")) continue;
    if (v.size() != want.size()) return false;  // other lengths fail at once
    // The first Proxy-Authorization header decides, even if a later one would match. The
    // comparison takes the same time wherever the bytes differ.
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
    // "example.test" without a port ends here as BadTarget, before anything is dialled.
    if (!split_host_port(target, host, port) || host.empty() || port.empty()) {
      h.kind = RelayHead::BadTarget;
      return h;
    }
    h.kind = RelayHead::Connect;
    h.host = host;
    h.local = IsLoopback(target);
    return h;
  }
  // parse_uri needs a scheme, so the origin form "/" fails to parse and becomes ProxyOnly, as an
  // https URL does.
  auto u = boost::urls::parse_uri(target);
  if (!u || !base::iequals_ascii(u->scheme(), "http") || u->encoded_host().empty()) {
    h.kind = RelayHead::ProxyOnly;
    return h;
  }
  h.kind = RelayHead::Forward;
  // An IPv6 host stands in brackets in the URL; going through the address turns "[::1]" into
  // "::1".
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

// Must run before read_header, which applies the head limit. Bodies have no limit, so long uploads
// can stream through.
void limit(http::request_parser<http::buffer_body>& p) {
  p.header_limit(kMaxHead);
  p.body_limit(boost::none);
}

namespace {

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

// Takes the same steps as serve_one, but over bytes in memory. The token is checked before the
// target, so a head without it gives Unauthorized whatever it asks for.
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

}  // namespace zvt::egress
