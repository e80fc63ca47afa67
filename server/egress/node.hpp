// A proxy node (VLESS, VMess, Trojan, Shadowsocks) and the Xray-core configuration of the
// process that reaches it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zvt::egress {

inline constexpr base::ErrorId ErrNodeType{"unsupported node type"};
inline constexpr base::ErrorId ErrNodeTransport{"unsupported transport"};
inline constexpr base::ErrorId ErrNodeCipher{"unsupported cipher"};
inline constexpr base::ErrorId ErrNodeUnencrypted{"unencrypted node"};
inline constexpr base::ErrorId ErrNodeFlow{"unsupported flow"};
inline constexpr base::ErrorId ErrBadNode{"bad node"};
inline constexpr base::ErrorId ErrNodeCreds{"node credentials missing"};
inline constexpr base::ErrorId ErrNodeLegacyVMess{"legacy vmess (alterId) not supported"};

struct Node {
  std::string Proto{};
  std::string Server{};
  int64_t Port = 0;
  std::string ID{};
  std::string Pass{};
  std::string Method{};
  int64_t AlterID = 0;
  std::string Flow{};
  std::string Net{};
  std::string Path{};
  std::string HostHdr{};
  std::string Service{};
  std::string Mode{};
  std::string Security{};
  std::string SNI{};
  std::string ALPN{};
  std::string FP{};
  std::string PBK{};
  std::string SID{};
  std::string SpiderX{};

  bool operator==(const Node&) const = default;

  // The canonical form; never fails.
  Node Normalize() const;
  // No error, or one of the eight errors above (by identity). Changes nothing.
  base::Status Check() const;
  // "VLESS · REALITY · Vision" and the like.
  std::string Label() const;
  // The Xray-core outbound object, compact JSON with keys in byte order; `send_through`
  // is added when not empty.
  std::string outbound(std::string_view send_through = {}) const;
};

// The JSON object of a node as the proxy book stores it: proto, server and port always,
// every other key only when not empty or zero.
std::string node_json(const Node& n);
// The same object read back: keys match in any case, unknown keys are skipped, a value of
// the wrong JSON kind is an error.
base::Result<Node> parse_node_json(std::string_view text);

// Where a core family reads the document differently; the default is the pinned core's own.
struct configDialect {
  // A core without a "host" key for WebSocket takes the Host header from "headers".
  bool wsHostInHeaders = false;
  // A core that does not take the TLS name from an address of the outbound is given it.
  bool serverNameFromAddress = false;
  // Extra roots the core trusts for the node's TLS, PEM text (tests hand theirs in here).
  std::string verifyPEM{};
};

// The whole configuration of one node process: a password SOCKS5 inbound on
// 127.0.0.1:port and the node's outbound. Compact, keys in byte order.
std::string xrayConfig(int port, std::string_view user, std::string_view pass, std::string_view source,
                       const Node& n, const configDialect& d = {});

// Splits at commas, blanks and semicolons; pieces trimmed, empty ones dropped.
std::vector<std::string> splitList(std::string_view s);
// The decimal integer in s after trimming blanks; 0 when it is not one.
int64_t atoiLoose(std::string_view s);

// Localhost names, loopback addresses and IP literals of private or link-local ranges.
bool is_private_host(std::string_view host);

}  // namespace zvt::egress
