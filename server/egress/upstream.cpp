#include "server/egress/upstream.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <mutex>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/strings.hpp"
#include "server/egress/beast_stream.hpp"

namespace zvt::egress {

using base::Error;
using base::Result;
using base::Status;

namespace {

constexpr auto kHopConnectTimeout = std::chrono::seconds(15);
constexpr auto kHandshakeDeadline = std::chrono::seconds(20);
constexpr size_t kHeadLimit = 65536;
constexpr size_t kHeadRead = 4096;

std::mutex g_node_mu;
NodeDialer& node_dialer() {
  static NodeDialer d = [](const base::Context&, std::string_view, const Node&) -> Result<StreamPtr> {
    return Fail(DialError{&ErrUnreachable, "nodes are not supported on this computer"});
  };
  return d;
}

bool parse_port(std::string_view p, int& out) {
  if (p.empty() || p.size() > 5) return false;
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 65535) return false;
  out = v;
  return true;
}

void pct_userinfo(std::string& out, std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::strchr("-._~$&+,;=", c) != nullptr;
    if (keep && c != 0) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

const base::ErrorId* const kKinds[] = {&ErrUnreachable, &ErrLoginRejected, &ErrRefused, &ErrWrongType};

DialError bad_target() { return {&ErrRefused, "bad target"}; }

}  // namespace

// ---- DialError ----

std::string DialError::text() const {
  std::string t = Kind ? Kind->name : "";
  if (!Detail.empty()) t.append(": ").append(Detail);
  return t;
}

Error DialError::error() const { return Error(*Kind, text()).with_id(ErrDial); }

std::optional<DialError> DialError::from(const Error& err) {
  if (!err.is(ErrDial)) return std::nullopt;
  for (const base::ErrorId* k : kKinds) {
    if (!err.is(*k)) continue;
    const std::string& m = err.message();
    std::string_view name = k->name;
    size_t at = 0;
    while ((at = m.find(name, at)) != std::string::npos) {
      if (at == 0 || (at >= 2 && m.compare(at - 2, 2, ": ") == 0)) break;
      at += name.size();
    }
    if (at == std::string::npos) return DialError{k, ""};
    std::string_view rest = std::string_view(m).substr(at + name.size());
    if (rest.starts_with(": ")) rest.remove_prefix(2);
    return DialError{k, std::string(rest)};
  }
  return std::nullopt;
}

// ---- addresses ----

bool split_host_port(std::string_view addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
    return true;
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (addr.substr(0, colon).find(':') != std::string_view::npos) return false;  // too many colons
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  return true;
}

std::string join_host_port(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string Upstream::Addr() const { return join_host_port(Host, std::to_string(Port)); }

std::string Upstream::URL() const {
  std::string u = Scheme + "://";
  if (!Pass.empty()) {
    pct_userinfo(u, User);
    u += ':';
    pct_userinfo(u, Pass);
    u += '@';
  } else if (!User.empty()) {
    pct_userinfo(u, User);
    u += '@';
  }
  if (Host.find(':') != std::string::npos) return u + Addr();
  // A name from a decoded address may hold bytes a URL must escape.
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : Host) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        (c != 0 && std::strchr("-._~!$&'()*+,;=", c) != nullptr)) {
      u += static_cast<char>(c);
    } else {
      u += '%';
      u += hex[c >> 4];
      u += hex[c & 15];
    }
  }
  return u + ":" + std::to_string(Port);
}

std::string Upstream::String() const { return Scheme + "://" + Addr(); }

bool IsLoopback(std::string_view text) {
  std::string host, port;
  std::string h = split_host_port(text, host, port) ? host : std::string(text);
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.erase(0, 1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.pop_back();
  if (!h.empty() && h.back() == '.') h.pop_back();
  h = base::ascii_lower(h);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  in_addr a4;
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6;
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  return false;
}

// ---- Parse and Check ----

std::pair<Upstream, Status> Parse(std::string_view text) {
  auto fail = [](const char* msg) { return std::pair<Upstream, Status>{Upstream{}, base::Fail(Error(msg))}; };
  std::string s(base::trim_space(text));
  if (s.empty()) return fail("empty proxy address");
  if (s.find("://") == std::string::npos) s = "http://" + s;
  auto u = boost::urls::parse_uri(s);
  if (!u) return fail("not a proxy address");
  std::string host;
  switch (u->host_type()) {
    case boost::urls::host_type::ipv6:
      host = u->host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::ipv4:
      host = u->host_ipv4_address().to_string();
      break;
    default: {
      // Escaped ASCII in a host name ("a%3Ab") would smuggle in what a host may not hold.
      std::string_view enc = u->encoded_host();
      for (size_t i = 0; i + 1 < enc.size(); ++i) {
        if (enc[i] == '%' && enc[i + 1] >= '0' && enc[i + 1] <= '7') return fail("not a proxy address");
      }
      host = u->host();
      break;
    }
  }
  if (!u->has_authority() || host.empty()) return fail("not a proxy address");
  {
    // The parser lets "h:abc" through as a host with an empty port; such text is no address.
    std::string_view auth = std::string_view(s).substr(s.find("://") + 3);
    auth = auth.substr(0, auth.find_first_of("/?#"));
    if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
    size_t colon = auth.starts_with('[') ? auth.find("]:") : auth.find(':');
    if (colon != std::string_view::npos) {
      std::string_view port = auth.substr(colon + (auth.starts_with('[') ? 2 : 1));
      if (port.find_first_not_of("0123456789") != std::string_view::npos) return fail("not a proxy address");
    }
  }
  std::string scheme = base::ascii_lower(u->scheme());
  if (scheme == "socks" || scheme == "socks5h") scheme = "socks5";
  if (scheme != "http" && scheme != "https" && scheme != "socks5") return fail("unsupported proxy type");
  Upstream up;
  up.Scheme = scheme;
  up.Host = host;
  if (u->has_userinfo()) {
    up.User = u->user();
    if (u->has_password()) up.Pass = u->password();
    if (auto c = up.User.find(':'); c != std::string::npos && scheme != "socks5") {
      std::string pass = up.User.substr(c + 1);
      if (u->has_password()) pass += ":" + up.Pass;
      up.Pass = pass;
      up.User.resize(c);
    }
  }
  if (!u->has_port() || u->port().empty()) return fail("proxy port missing");
  if (!parse_port(u->port(), up.Port)) return fail("bad proxy port");
  Status st = up.Check();
  return {std::move(up), std::move(st)};
}

Status Upstream::Check() const {
  if (IsNode()) {
    if (Scheme != Node.Proto || Host != Node.Server || Port != Node.Port || !User.empty() || !Pass.empty())
      return base::Fail(Error(ErrBadNode, ErrBadNode.name));
    return Node.Check();
  }
  if (Scheme != "http" && Scheme != "https" && Scheme != "socks5") return base::Failf("unsupported proxy type");
  if (Host.empty() || Host.find_first_of(std::string_view(" /\\@?#\r\n\t", 10)) != std::string::npos)
    return base::Failf("bad proxy host");
  if (Port < 1 || Port > 65535) return base::Failf("bad proxy port");
  bool socks = Scheme == "socks5";
  if (socks && User.empty() && !Pass.empty()) return base::Failf("proxy password without a user name");
  if (User.find_first_of("\r\n") != std::string::npos || Pass.find_first_of("\r\n") != std::string::npos)
    return base::Failf("bad proxy credentials");
  if (socks) {
    if (User.size() > 255 || Pass.size() > 255) return base::Failf("proxy credentials too long");
    return base::Ok();
  }
  if (User.find(':') != std::string::npos) return base::Failf("a user name cannot contain ':'");
  return base::Ok();
}

// ---- helpers ----

std::string basicAuth(std::string_view user, std::string_view pass) {
  std::string plain = fmt::format("{}:{}", user, pass);
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(static_cast<size_t>(n));
  return "Basic " + out;
}

std::string netDetail(const Error& e) {
  if (e.is(ErrNetResolve)) return "cannot resolve the proxy host";
  if (e.is(ErrNetTimeout) || e.is(base::ErrDeadlineExceeded)) return "timed out";
  if (e.is(ErrNetRefused)) return "connection refused";
  if (e.is(ErrNetUnreachable)) return "network unreachable";
  if (e.is(ErrNetReset)) return "connection reset";
  if (e.is(ErrNetCert)) return "the proxy's certificate is not trusted";
  if (e.is(ErrNetTLS)) return "TLS handshake failed";
  return "connection failed";
}

void set_node_dialer(NodeDialer d) {
  std::lock_guard lk(g_node_mu);
  node_dialer() = std::move(d);
}

Result<size_t> headReader::read(char* p, size_t n) {
  if (left_ == 0) return base::Fail(Error(ErrReplyTooLong, ErrReplyTooLong.name));
  if (left_ > 0 && static_cast<int64_t>(n) > left_) n = static_cast<size_t>(left_);
  auto r = s_.read(p, n);
  if (r && left_ > 0) left_ -= static_cast<int64_t>(*r);
  return r;
}

Result<StreamPtr> dialHost(const base::Context& ctx, std::string_view addr) {
  auto [dctx, cancel] = ctx.with_timeout(kHopConnectTimeout);
  struct Release {
    base::CancelFunc f;
    ~Release() { f(); }
  } release{cancel};
  std::string host, port;
  in6_addr a6;
  in_addr a4;
  if (split_host_port(addr, host, port) && inet_pton(AF_INET, host.c_str(), &a4) != 1 &&
      inet_pton(AF_INET6, host.c_str(), &a6) != 1 && IsLoopback(addr)) {
    auto first = dial_tcp(dctx, "127.0.0.1:" + port);
    if (first) return first;
    auto second = dial_tcp(dctx, "[::1]:" + port);
    if (second) return second;
    return first;
  }
  return dial_tcp(dctx, addr);
}

// ---- the handshakes ----

namespace {

// Loose checks that keep a target from changing what the CONNECT line or the SOCKS request
// say: no line breaks, NUL, blanks, and a plain decimal port.
bool target_ok(const std::string& host, const std::string& port, int& port_out) {
  if (host.find_first_of(std::string_view("\r\n\0 \t", 5)) != std::string::npos) return false;
  return parse_port(port, port_out);
}

// On success `s` becomes the tunnel: itself, or a BufConn when the reply's segment held
// tunnel bytes. On failure it is left as it was for the caller to close.
Status connect(StreamPtr& s, const Upstream& up, const std::string& target) {
  Stream& raw = *s;
  std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
  if (!up.User.empty() || !up.Pass.empty()) req += "Proxy-Authorization: " + basicAuth(up.User, up.Pass) + "\r\n";
  req += "\r\n";
  if (auto w = raw.write(req); !w) return Fail(DialError{&ErrUnreachable, netDetail(w.error())});

  headReader hr(raw, kHeadLimit);
  SyncStream<headReader> rd(hr, kHeadRead);
  boost::beast::flat_buffer buf;
  boost::beast::http::response_parser<boost::beast::http::empty_body> p;
  p.skip(true);  // the answer to a CONNECT has no body
  p.header_limit(kHeadLimit * 2);  // the reader's allowance is the limit
  boost::system::error_code ec;
  boost::beast::http::read_header(rd, buf, p, ec);
  hr.set_left(-1);
  if (ec) {
    namespace he = boost::beast::http;
    if (rd.last_error() && !rd.last_error()->is(ErrReplyTooLong))
      return Fail(DialError{&ErrRefused, "the proxy closed the connection"});
    if (ec == he::error::end_of_stream || ec == he::error::partial_message)
      return Fail(DialError{&ErrRefused, "the proxy closed the connection"});
    return Fail(DialError{&ErrWrongType, "the reply is not HTTP"});
  }
  unsigned status = p.get().result_int();
  if (status >= 200 && status <= 299) {
    if (buf.size() > 0) {
      std::string held(static_cast<const char*>(buf.data().data()), buf.size());
      s = std::make_unique<BufConn>(std::move(s), std::move(held));
    }
    return base::Ok();
  }
  // A CONNECT reaches no origin before it succeeds, so a 401 is the proxy's own refusal of
  // the login (tinyproxy answers a wrong BasicAuth so).
  if (status == 407 || status == 401) return Fail(DialError{&ErrLoginRejected, ""});
  return Fail(DialError{&ErrRefused, fmt::format("HTTP {}", status)});
}

Status socks5(Stream& s, const Upstream& up, const std::string& host, int port) {
  std::string greet = up.User.empty() ? std::string("\x05\x01\x00", 3) : std::string("\x05\x02\x00\x02", 4);
  if (auto w = s.write(greet); !w) return Fail(DialError{&ErrUnreachable, netDetail(w.error())});
  unsigned char rep[4];
  if (!read_full(s, reinterpret_cast<char*>(rep), 2)) return Fail(DialError{&ErrWrongType, "no SOCKS5 reply"});
  if (rep[0] != 5) return Fail(DialError{&ErrWrongType, "the reply is not SOCKS5"});
  if (rep[1] == 0x02) {
    if (up.User.empty()) return Fail(DialError{&ErrLoginRejected, ""});
    std::string auth;
    auth += '\x01';
    auth += static_cast<char>(up.User.size());
    auth += up.User;
    auth += static_cast<char>(up.Pass.size());
    auth += up.Pass;
    if (auto w = s.write(auth); !w) return Fail(DialError{&ErrUnreachable, netDetail(w.error())});
    if (!read_full(s, reinterpret_cast<char*>(rep), 2) || rep[1] != 0)
      return Fail(DialError{&ErrLoginRejected, ""});
  } else if (rep[1] != 0x00) {
    return Fail(DialError{&ErrLoginRejected, "no acceptable method"});
  }

  std::string req("\x05\x01\x00", 3);
  in_addr a4;
  in6_addr a6;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    req += '\x01';
    req.append(reinterpret_cast<const char*>(&a4), 4);
  } else if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      req += '\x01';
      req.append(reinterpret_cast<const char*>(a6.s6_addr) + 12, 4);
    } else {
      req += '\x04';
      req.append(reinterpret_cast<const char*>(a6.s6_addr), 16);
    }
  } else {
    if (host.size() > 255) return Fail(bad_target());
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  }
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  if (auto w = s.write(req); !w) return Fail(DialError{&ErrUnreachable, netDetail(w.error())});

  const DialError closed{&ErrRefused, "the proxy closed the connection"};
  if (!read_full(s, reinterpret_cast<char*>(rep), 4)) return Fail(closed);
  if (rep[0] != 5) return Fail(DialError{&ErrWrongType, "the reply is not SOCKS5"});
  if (rep[1] != 0) return Fail(DialError{&ErrRefused, fmt::format("SOCKS5 code {}", rep[1])});
  size_t alen;
  switch (rep[3]) {
    case 0x01:
      alen = 4;
      break;
    case 0x04:
      alen = 16;
      break;
    case 0x03: {
      unsigned char l;
      if (!read_full(s, reinterpret_cast<char*>(&l), 1)) return Fail(closed);
      alen = l;
      break;
    }
    default:
      return Fail(DialError{&ErrWrongType, "bad SOCKS5 reply"});
  }
  char drop[258];
  if (!read_full(s, drop, alen + 2)) return Fail(closed);
  return base::Ok();
}

// Wraps `s` in place (TLS, BufConn); on failure `s` still owns what was built so far.
Status handshake(const base::Context& ctx, StreamPtr& s, const Upstream& up, const std::string& host, int port) {
  if (up.Scheme == "https") {
    auto tls = tls_client(ctx, s, up.Host);
    if (!tls) return Fail(DialError{&ErrWrongType, netDetail(tls.error())});
    return connect(s, up, join_host_port(host, std::to_string(port)));
  }
  if (up.Scheme == "socks5") return socks5(*s, up, host, port);
  return connect(s, up, join_host_port(host, std::to_string(port)));
}

}  // namespace

Result<StreamPtr> Upstream::Dial(const base::Context& ctx, std::string_view target) const {
  std::string host, port;
  if (!split_host_port(target, host, port) || host.empty() || port.empty()) return Fail(bad_target());
  int port_num = 0;
  if (!target_ok(host, port, port_num)) return Fail(bad_target());
  if (IsNode()) {
    if (!Check()) return Fail(DialError{&ErrUnreachable, "the node settings are not usable"});
    NodeDialer d;
    {
      std::lock_guard lk(g_node_mu);
      d = node_dialer();
    }
    return d(ctx, target, Node);
  }
  auto [dctx, cancel] = ctx.with_timeout(kHopConnectTimeout);
  struct Release {
    base::CancelFunc f;
    ~Release() { f(); }
  } release{cancel};
  auto conn = dialHost(dctx, Addr());
  if (!conn) return Fail(DialError{&ErrUnreachable, netDetail(conn.error())});
  StreamPtr s = std::move(*conn);
  Stream* rawp = s.get();  // owned by `s` (perhaps inside a wrapper) until this returns
  rawp->set_deadline(Clock::now() + kHandshakeDeadline);
  std::atomic<bool> fired{false};
  Status hs;
  {
    auto hook = ctx.on_done([rawp, &fired] {
      fired.store(true);
      rawp->set_deadline(Clock::now() - std::chrono::hours(1));
    });
    hs = handshake(ctx, s, *this, host, port_num);
  }
  if (!hs) {
    s->close();
    return base::Fail(hs.error());
  }
  if (fired.load()) {
    s->close();
    return Fail(DialError{&ErrUnreachable, "cancelled"});
  }
  s->set_deadline(std::nullopt);
  return s;
}

}  // namespace zvt::egress
