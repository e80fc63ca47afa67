// The connection layer every transport shares and the rest of the server sees: a `Conn`
// carries one client's requests and frames, a `Handler` serves one connection, and a
// `Transport` accepts connections and hands each to the handler.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/context.hpp"
#include "base/error.hpp"
#include "server/protocol/inbound.hpp"
#include "server/protocol/outbound.hpp"
#include "server/transport/http.hpp"
#include "server/transport/msg_channel.hpp"

namespace zvt::transport {

// A listener's address is taken (EADDRINUSE); `Both` tells this stop of the direct leg apart.
inline constexpr base::ErrorId ErrAddrInUse{"address already in use"};

// One reader task and one writer task may use a Conn at the same time; never two writers.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual base::Status Close() = 0;
  // A liveness probe bounded by the context.
  virtual base::Status Ping(const base::Context& ctx) = 0;
  // Blocks for the next request.
  virtual base::Result<protocol::Inbound> Read(const base::Context& ctx) = 0;
  // Whether ReadAsync works on this connection.
  virtual bool ReadsAsync() const { return false; }
  // Starts the read of the next request without waiting for it: `done` runs once with the
  // request or the failure, on the connection's I/O thread or, where the answer is known at
  // once, before this returns. A context that ends first drops the connection, as for Read.
  // One read at a time; the caller keeps the Conn until `done` has run.
  virtual void ReadAsync(const base::Context& ctx, std::function<void(base::Result<protocol::Inbound>)> done) {
    (void)ctx;
    done(base::Failf("no read without waiting"));
  }
  virtual base::Status Write(const base::Context& ctx, const protocol::Outbound& frame) = 0;
  // The same with the frame's JSON text already made (shared by the clients of a locale);
  // connections that carry JSON send it as it is instead of encoding the frame again.
  virtual base::Status WriteText(const base::Context& ctx, const protocol::Outbound& frame, std::string_view json) {
    (void)json;
    return Write(ctx, frame);
  }
  // The same without waiting, for a session that hands its frames straight over while the
  // connection has room (Handed). Not to be called while a Write of the same writer waits.
  virtual base::Result<Handed> TryWriteText(const protocol::Outbound& frame, std::string_view json) {
    (void)frame;
    (void)json;
    return Handed::kUnsupported;
  }
  // Whether PingAsync works on this connection.
  virtual bool PingsAsync() const { return false; }
  // Starts a liveness probe without waiting for it: `done` runs once with the answer or the
  // failure (never, for a peer that neither answers nor fails), on another thread or, where
  // the answer is known at once, before this returns.
  virtual void PingAsync(std::function<void(base::Status)> done) { done(base::Failf("no ping without waiting")); }
};

// Optional capabilities, tested with dynamic_cast on the Conn a session is given.
class ShareScoped {
 public:
  virtual ~ShareScoped() = default;
  // The id of the one window this connection is confined to.
  virtual std::string ShareScopeWindow() const = 0;
};
class LocalPaged {
 public:
  virtual ~LocalPaged() = default;
  virtual bool LocalPage() const = 0;
};

// Serves one connection. The plain form serves it in the task that calls it, the connection
// being finished on return; the started form returns at once and calls `done` once the
// connection is finished, so no thread waits for the client meanwhile.
using ServeFn = std::function<void(const base::Context&, std::shared_ptr<Conn>)>;
using StartFn = std::function<void(const base::Context&, std::shared_ptr<Conn>, std::function<void()> done)>;
class Handler {
 public:
  Handler() = default;
  Handler(std::nullptr_t) {}  // NOLINT: as the function type it stands for
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, Handler> &&
             std::is_invocable_v<F&, const base::Context&, std::shared_ptr<Conn>>)
  Handler(F f) : serve_(std::move(f)) {}  // NOLINT: as the function type it stands for
  static Handler Started(StartFn start);

  // Serves in the calling task and returns once the connection is finished.
  void operator()(const base::Context& ctx, std::shared_ptr<Conn> c) const;
  // Starts serving; `done` runs once the connection is finished (before this returns, for
  // the plain form).
  void start(const base::Context& ctx, std::shared_ptr<Conn> c, std::function<void()> done) const;
  // Whether start returns before the connection is finished.
  bool started() const { return static_cast<bool>(start_); }
  explicit operator bool() const { return serve_ || start_; }

 private:
  ServeFn serve_;
  StartFn start_;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Accepts connections until the context ends or it fails.
  virtual base::Status Serve(const base::Context& ctx, Handler h) = 0;
};
using legServer = Transport;

// A Conn that passes everything to the one it wraps; the wrappers below add a capability.
class forwardingConn : public Conn {
 public:
  explicit forwardingConn(std::shared_ptr<Conn> inner) : conn_(std::move(inner)) {}
  base::Status Close() override { return conn_->Close(); }
  base::Status Ping(const base::Context& ctx) override { return conn_->Ping(ctx); }
  base::Result<protocol::Inbound> Read(const base::Context& ctx) override { return conn_->Read(ctx); }
  bool ReadsAsync() const override { return conn_->ReadsAsync(); }
  void ReadAsync(const base::Context& ctx, std::function<void(base::Result<protocol::Inbound>)> done) override {
    conn_->ReadAsync(ctx, std::move(done));
  }
  base::Status Write(const base::Context& ctx, const protocol::Outbound& f) override { return conn_->Write(ctx, f); }
  base::Status WriteText(const base::Context& ctx, const protocol::Outbound& f, std::string_view json) override {
    return conn_->WriteText(ctx, f, json);
  }
  base::Result<Handed> TryWriteText(const protocol::Outbound& f, std::string_view json) override {
    return conn_->TryWriteText(f, json);
  }
  bool PingsAsync() const override { return conn_->PingsAsync(); }
  void PingAsync(std::function<void(base::Status)> done) override { conn_->PingAsync(std::move(done)); }

 private:
  std::shared_ptr<Conn> conn_;
};

// A connection confined to one shared window.
class scopedConn final : public forwardingConn, public ShareScoped {
 public:
  scopedConn(std::shared_ptr<Conn> inner, std::string win) : forwardingConn(std::move(inner)), win(std::move(win)) {}
  std::string ShareScopeWindow() const override { return win; }

 private:
  std::string win;
};

// The desktop app's own page on loopback.
class localConn final : public forwardingConn, public LocalPaged {
 public:
  explicit localConn(std::shared_ptr<Conn> inner) : forwardingConn(std::move(inner)) {}
  bool LocalPage() const override { return true; }
};

// The Conn to hand to the handler for a direct WebSocket request.
std::shared_ptr<Conn> scopeWrap(const HttpRequest& r, std::shared_ptr<Conn> c);
// The request comes from the desktop app's own page on loopback.
bool localPage(const HttpRequest& r);

// The window id a connection is confined to, or "" when it is not scoped.
std::string shareScopeOf(const Conn& c);
bool isLocalPage(const Conn& c);

// The wire form of requests and frames shared by every Conn.
base::Result<protocol::Inbound> decodeInbound(std::string_view json);
std::string encodeOutbound(const protocol::Outbound& f);

}  // namespace zvt::transport
