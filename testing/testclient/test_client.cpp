#include "testing/testclient/test_client.hpp"

#include <chrono>

#include "server/transport/ws_channel.hpp"

namespace zvt::testing {

base::Result<std::unique_ptr<TestClient>> TestClient::Connect(const base::Context& ctx, std::string_view host_port,
                                                              TestClientOptions opts, transport::HttpReply* refusal) {
  auto ws = ZVT_TRY(transport::DialWebSocket(ctx, host_port, opts.path, opts.dial, refusal));
  return std::unique_ptr<TestClient>(new TestClient(std::move(ws), std::move(opts)));
}

base::Result<std::unique_ptr<TestClient>> TestClient::Dial(const base::Context& ctx, std::string_view host_port,
                                                           TestClientOptions opts, transport::HttpReply* refusal) {
  auto c = ZVT_TRY(Connect(ctx, host_port, std::move(opts), refusal));
  if (!c->opts_.key.empty()) ZVT_TRYV(c->Handshake(ctx));
  return c;
}

base::Result<std::unique_ptr<TestClient>> TestClient::DialStarting(const base::Context& ctx,
                                                                   std::string_view host_port, TestClientOptions opts) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    auto c = Dial(ctx, host_port, opts);
    if (c || c.error().message().find("refused") == std::string::npos || std::chrono::steady_clock::now() > until)
      return c;
    if (!ctx.sleep_for(std::chrono::milliseconds(50))) return base::Fail(ctx.err());
  }
}

base::Status TestClient::Handshake(const base::Context& ctx) {
  transport::wsChannel ch(ws_);
  hs_ = ZVT_TRY(clientHandshakeOn(ctx, ch, opts_.key, opts_.handshake));
  return base::Ok();
}

base::Status TestClient::Send(const base::Context& ctx, std::string_view json) {
  if (opts_.key.empty()) return ws_->Write(ctx, json, /*binary=*/false);
  if (!hs_.sealer) return base::Failf("test client: no handshake yet");
  return ws_->Write(ctx, hs_.sealer->Seal(json), /*binary=*/true);
}

base::Result<std::string> TestClient::ReadFrame(const base::Context& ctx) {
  auto m = ZVT_TRY(ws_->Read(ctx));
  if (opts_.key.empty()) return std::move(m.data);
  if (!hs_.sealer) return base::Failf("test client: no handshake yet");
  if (!m.binary) return base::Failf("expected binary frame");
  return hs_.sealer->Open(m.data);
}

std::string TestClient::Seal(std::string_view plaintext) { return hs_.sealer->Seal(plaintext); }

base::Status TestClient::SendRaw(const base::Context& ctx, std::string_view bytes, bool binary) {
  return ws_->Write(ctx, bytes, binary);
}

base::Result<transport::WebSocket::Message> TestClient::ReadRaw(const base::Context& ctx) { return ws_->Read(ctx); }

}  // namespace zvt::testing
