// The local-network transport: one plain HTTP server (every message is sealed by the
// handshake, so no TLS) that upgrades the WebSocket path to client connections, serves
// the media endpoints, answers the discovery ping and can serve the web client's files.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "server/transport/conn.hpp"
#include "server/transport/fuse.hpp"
#include "server/transport/http.hpp"

namespace zvt::transport {

// A requested path in, the real path out, or an error when the client may not use it.
using PathResolver = std::function<base::Result<std::string>(const std::string&)>;
// The decision of a pending tool-permission question: tool-use id and "allow" or "deny".
using ApprovalSink = std::function<void(const std::string& toolUseId, const std::string& behavior)>;
// Records a stored upload in its folder's ledger.
using UploadNote = std::function<void(const std::string& folder, const std::string& name)>;

// Where a peer's TCP connection comes from, as the server sees it.
struct PeerSocket {
  std::string remote;  // the peer's address, host and port
  std::string local;   // the server's side of the connection, host and port
};

// Tunables; tests change them.
struct DirectSettings {
  std::chrono::seconds shutdownGrace{5};
  std::chrono::seconds handshakeLimit{10};
  uint64_t wsReadLimit = 8 << 20;
  std::chrono::seconds idleTimeout{30};  // per read or write step of a plain request
  // A new connection's first request must arrive within this; connections of one peer
  // address that have not yet sent it (or not finished the sealed handshake) are bounded:
  // past pendingPerHost the one whose peer has been silent longest gives way once silent for
  // silentGrace (a connection making progress never does), past pendingPerHostMax at once.
  std::chrono::milliseconds firstRequestTimeout{10'000};
  size_t pendingPerHost = 64;
  size_t pendingPerHostMax = 1024;
  std::chrono::milliseconds silentGrace{1'000};
  uint64_t fileMax = 1ULL << 30;          // largest file /file sends
  uint64_t uploadMax = 512ULL << 20;      // largest /upload body
  size_t uploadsAtOnce = 4;               // more at the same time are answered 503
  int64_t signatureSkew = 300;            // seconds either way
  FuseSettings fuse;
  // Unix seconds, for signature time stamps.
  std::function<int64_t()> nowUnix;
  // Whether the peer's socket belongs to the server's own user; the default looks the
  // connection up in the system's socket table.
  std::function<bool(const PeerSocket&)> peerIsOwnUser;
};

class Direct final : public Transport {
 public:
  Direct();
  ~Direct() override;

  std::string Addr;          // listen address, host and port
  std::string Path = "/ws";  // the WebSocket path
  PathResolver ResolveRead;  // the read check of /file; unset: no /file route
  PathResolver ResolveWrite; // the write check of /upload; unset: no /upload route
  // The decision sink of /approval. The route is always served: with no sink a decision
  // is dropped as one for a question that is no longer waiting.
  ApprovalSink ResolveApproval;
  UploadNote NoteUpload;
  std::string PingID;
  std::string Token;   // pairing key for signatures, the cross-origin exception, the page key
  std::string EncKey;  // pairing key for the handshake and the media key
  std::string WebRoot; // the web client's built files; empty: none
  DirectSettings settings;

  // Binds Addr now (Serve binds it when this was not called). Lets a caller learn the port
  // of ":0" and see a taken port before serving.
  base::Status Listen();
  // The bound address once listening.
  std::string BoundAddr() const;

  // Serves until the context ends (then returns no error) or the listener fails.
  base::Status Serve(const base::Context& ctx, Handler h) override;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// The origin and host rule of the WebSocket path and the media endpoints.
bool sameOriginOK(const HttpRequest& r, std::string_view token);

// The tunnel marks the requests it forwards from public visitors with this header.
inline constexpr std::string_view kTunnelHeader = "X-Zvt-Tunnel";
inline constexpr std::string_view kShareWinHeader = "X-Zvt-Share-Win";

// How long, in milliseconds, the peer of a TCP socket has owed the server bytes: since the
// server's last send after the peer's last bytes, or since the connection began when the
// peer has sent nothing; 0 while the answer is the server's to give. nullopt when the kernel
// cannot tell.
std::optional<uint32_t> peerSilenceMs(int fd);

// Looks `peer` up in the socket tables (/proc/net/tcp, tcp6) and says whether its socket
// is owned by the user id `uid`.
bool socketOwnedBy(const PeerSocket& peer, unsigned uid);
// The owner of the connection local→remote in one socket table's text; -1 when absent.
long socketOwnerIn(std::string_view table, std::string_view local_hex, std::string_view remote_hex);
// An address and port in the socket table's hexadecimal form ("0100007F:1F90").
std::string procNetHex(std::string_view host_port);

}  // namespace zvt::transport
