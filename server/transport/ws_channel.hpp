// Message channels and connections over one WebSocket.
#pragma once

#include <memory>

#include "server/transport/conn.hpp"
#include "server/transport/msg_channel.hpp"
#include "server/transport/websocket.hpp"

namespace zvt::transport {

// Binary messages under a sealed connection.
class wsChannel final : public msgChannel {
 public:
  explicit wsChannel(std::shared_ptr<WebSocket> ws) : c(std::move(ws)) {}
  base::Status CloseMsg() override;
  base::Status PingMsg(const base::Context& ctx) override;
  base::Result<std::string> ReadMsg(const base::Context& ctx) override;
  bool ReadsMsgAsync() const override { return true; }
  void ReadMsgAsync(const base::Context& ctx, std::function<void(base::Result<std::string>)> done) override;
  base::Status WriteMsg(const base::Context& ctx, std::string_view msg) override;
  base::Result<Handed> TryWriteMsg(size_t size, const std::function<std::string()>& make) override;
  bool PingsMsgAsync() const override { return true; }
  void PingMsgAsync(std::function<void(base::Status)> done) override { c->PingAsync(std::move(done)); }

  WebSocket& socket() { return *c; }

 private:
  std::shared_ptr<WebSocket> c;
};

// Plain JSON text messages, without sealing; only for insecure mode.
class wsConn final : public Conn {
 public:
  explicit wsConn(std::shared_ptr<WebSocket> ws) : c(std::move(ws)) {}
  base::Status Close() override;
  base::Status Ping(const base::Context& ctx) override;
  base::Result<protocol::Inbound> Read(const base::Context& ctx) override;
  bool ReadsAsync() const override { return true; }
  void ReadAsync(const base::Context& ctx, std::function<void(base::Result<protocol::Inbound>)> done) override;
  base::Status Write(const base::Context& ctx, const protocol::Outbound& frame) override;
  base::Status WriteText(const base::Context& ctx, const protocol::Outbound& frame, std::string_view json) override;
  base::Result<Handed> TryWriteText(const protocol::Outbound& frame, std::string_view json) override;
  bool PingsAsync() const override { return true; }
  void PingAsync(std::function<void(base::Status)> done) override { c->PingAsync(std::move(done)); }

 private:
  std::shared_ptr<WebSocket> c;
};

// Close status and reason used when a connection ends normally.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kClosePolicy = 1008;

}  // namespace zvt::transport
