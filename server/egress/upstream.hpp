// One outbound hop (an HTTP, HTTPS or SOCKS5 proxy, or a proxy node) and the dialler that
// opens a stream to a target through it, every failure classified as a DialError.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "server/egress/http_transport.hpp"
#include "server/egress/node.hpp"
#include "server/egress/stream.hpp"

namespace zvt::egress {

// The four kinds of a dial failure; subsystems above turn them into codes and texts.
inline constexpr base::ErrorId ErrUnreachable{"proxy unreachable"};
inline constexpr base::ErrorId ErrLoginRejected{"proxy rejected the login"};
inline constexpr base::ErrorId ErrRefused{"proxy refused to connect"};
inline constexpr base::ErrorId ErrWrongType{"not the proxy type set"};

struct DialError {
  const base::ErrorId* Kind = nullptr;
  std::string Detail;

  // The kind's text, then ": " and the detail when there is one.
  std::string text() const;
  // As an error value: carries Kind (and ErrDial), so err.is(ErrRefused) holds through wraps.
  base::Error error() const;
  // The DialError inside err, through any wrapping; none when err is not one.
  static std::optional<DialError> from(const base::Error& err);
};
inline constexpr base::ErrorId ErrDial{"dial error"};

inline std::unexpected<base::Error> Fail(const DialError& d) { return base::Fail(d.error()); }

struct Upstream {
  std::string Scheme{};  // "http", "https", "socks5"; a node's protocol
  std::string Host{};    // IPv6 without brackets
  int Port = 0;
  std::string User{};
  std::string Pass{};
  egress::Node Node{};

  bool operator==(const Upstream&) const = default;

  bool IsNode() const { return !Node.Proto.empty(); }
  base::Status Check() const;
  // host:port, the host bracketed when it holds a colon.
  std::string Addr() const;
  // scheme://[user[:pass]@]addr, credentials percent-encoded. Holds the password.
  std::string URL() const;
  // scheme://addr, never with credentials.
  std::string String() const;
  // A stream to `target` (host:port) through the hop.
  base::Result<StreamPtr> Dial(const base::Context& ctx, std::string_view target) const;
  // A new HTTP client whose traffic goes through the hop.
  std::shared_ptr<HttpTransport> HTTPTransport() const;
};

// Parses and checks a proxy address ("127.0.0.1:7890", "socks5://u:p@h:1080"). The record
// is filled when only the check fails.
std::pair<Upstream, base::Status> Parse(std::string_view text);

// Whether a host, or host:port, names this computer. Never resolves a name.
bool IsLoopback(std::string_view host_or_addr);

// Direct TCP to addr; a localhost name goes to 127.0.0.1, then ::1, never to the resolver.
base::Result<StreamPtr> dialHost(const base::Context& ctx, std::string_view addr);

// "Basic " and base64 of user:pass.
std::string basicAuth(std::string_view user, std::string_view pass);

// The short detail for a network failure.
std::string netDetail(const base::Error& err);

// Splits host:port ("[v6]:port" too). False when there is no port separator.
bool split_host_port(std::string_view addr, std::string& host, std::string& port);
// host:port with the host bracketed when it holds a colon.
std::string join_host_port(std::string_view host, std::string_view port);

// How a node is dialled; installed by the node runtime. Until then nodes are refused.
using NodeDialer = std::function<base::Result<StreamPtr>(const base::Context&, std::string_view target, const Node&)>;
void set_node_dialer(NodeDialer d);

// A reader that allows `left` more bytes (negative: no limit); at zero a read fails with
// "reply too long".
class headReader {
 public:
  headReader(Stream& s, int64_t left) : s_(s), left_(left) {}
  base::Result<size_t> read(char* p, size_t n);
  void set_left(int64_t left) { left_ = left; }

 private:
  Stream& s_;
  int64_t left_;
};
inline constexpr base::ErrorId ErrReplyTooLong{"reply too long"};

}  // namespace zvt::egress
