// A small HTTP proxy on 127.0.0.1 that child processes use as their proxy. Every CONNECT
// tunnel and absolute-URL request leaves through the one hop the relay is pointed at, or
// is refused; targets on this computer are reached directly, on the ports allowed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "server/egress/upstream.hpp"

namespace zvt::egress {

struct RelayStats {
  int Live = 0;
  uint64_t UpBytes = 0;
  uint64_t DownBytes = 0;
  std::chrono::system_clock::time_point LastOK{};   // zero: none since the last change
  std::chrono::system_clock::time_point LastErr{};
  const base::ErrorId* ErrKind = nullptr;  // a DialError kind, or ErrOther
  std::string ErrText;
  int Fails = 0;
};
// The kind noted for a failure that is not a DialError.
inline constexpr base::ErrorId ErrOther{"failure"};

struct RelayOptions {
  bool no_auth = false;  // login windows and probes: no token, but only this uid's sockets
  std::chrono::milliseconds half = std::chrono::seconds(30);           // half-closed tunnel idle limit
  std::chrono::milliseconds sweep_every = std::chrono::milliseconds(500);
  std::chrono::milliseconds stale_idle = std::chrono::seconds(2);
  std::chrono::milliseconds stale_max = std::chrono::minutes(10);
  std::chrono::milliseconds header_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds keepalive_idle = std::chrono::seconds(120);
  // The wall clock of the notes and of the stale sweep.
  std::function<std::chrono::system_clock::time_point()> now{};
};

class Relay {
 public:
  static base::Result<std::shared_ptr<Relay>> New(RelayOptions o = {});
  ~Relay();

  int Port() const;
  // http://zvt:<token>@127.0.0.1:<port>, or without the user information when there is no
  // token. Holds the token.
  std::string URL() const;
  // Which loopback ports may be reached; none allows all.
  void SetLocal(std::function<bool(int port)> ok);
  // Points the relay at `up`, or at nothing. An equal hop changes nothing.
  void Set(std::optional<Upstream> up);
  RelayStats Stats() const;
  void Close();

  struct Impl;

 private:
  explicit Relay(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

inline base::Result<std::shared_ptr<Relay>> NewRelay(bool no_auth) {
  RelayOptions o;
  o.no_auth = no_auth;
  return Relay::New(o);
}

// What the relay makes of one request head: the same reading and rules as a served
// connection, without the network (for the fuzz target and tests).
struct RelayHead {
  enum Kind { Malformed, Unauthorized, Connect, BadTarget, Forward, ProxyOnly } kind = Malformed;
  std::string target{};  // CONNECT: host:port; forward: the absolute URL
  std::string host{};    // forward: the URL's host, IPv6 without brackets
  bool local = false;  // the target names this computer
};
RelayHead inspect_relay_head(std::string_view bytes, std::string_view token);

// Whether the TCP connection from `peer` (ip:port) to `local` belongs to `uid`, read from
// /proc/net/tcp and tcp6; false when the socket is not found.
bool socket_owned_by(const std::string& proc_root, const std::string& peer, const std::string& local, unsigned uid);

}  // namespace zvt::egress
