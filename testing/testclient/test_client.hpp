// A protocol client for tests: dials a WebSocket on loopback, runs the client side of the
// handshake, sends requests and reads frames as JSON text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "server/transport/http.hpp"
#include "server/transport/websocket.hpp"
#include "testing/testclient/client_handshake.hpp"

namespace zvt::testing {

struct TestClientOptions {
  std::string key;  // the pairing key; empty: plain JSON text messages (insecure mode)
  std::string path = "/ws";
  transport::DialOptions dial;
  ClientHandshakeOptions handshake;
};

class TestClient {
 public:
  // Dials and, with a key, runs the handshake. `refusal` receives an HTTP answer that
  // replaced the upgrade.
  static base::Result<std::unique_ptr<TestClient>> Dial(const base::Context& ctx, std::string_view host_port,
                                                        TestClientOptions opts,
                                                        transport::HttpReply* refusal = nullptr);
  // Dial for a server that has just started: it may report ready before its listener is
  // open, so a refused connection is tried again for up to 15 s.
  static base::Result<std::unique_ptr<TestClient>> DialStarting(const base::Context& ctx, std::string_view host_port,
                                                                TestClientOptions opts);
  // Dials without the handshake; call Handshake next (the client stays for inspection
  // when the handshake fails).
  static base::Result<std::unique_ptr<TestClient>> Connect(const base::Context& ctx, std::string_view host_port,
                                                           TestClientOptions opts,
                                                           transport::HttpReply* refusal = nullptr);
  base::Status Handshake(const base::Context& ctx);

  // One request as JSON text, sealed when the client has a key.
  base::Status Send(const base::Context& ctx, std::string_view json);
  // The next frame's JSON text.
  base::Result<std::string> ReadFrame(const base::Context& ctx);

  // Raw access for tampering, replaying and reordering.
  std::string Seal(std::string_view plaintext);
  base::Status SendRaw(const base::Context& ctx, std::string_view bytes, bool binary = true);
  base::Result<transport::WebSocket::Message> ReadRaw(const base::Context& ctx);

  const ClientHandshakeResult& handshake() const { return hs_; }
  transport::CloseStatus PeerClose() const { return ws_->PeerClose(); }
  transport::WebSocket& socket() { return *ws_; }
  base::Status Close() { return ws_->Close(1000, "bye"); }

 private:
  TestClient(std::shared_ptr<transport::WebSocket> ws, TestClientOptions opts)
      : ws_(std::move(ws)), opts_(std::move(opts)) {}
  std::shared_ptr<transport::WebSocket> ws_;
  TestClientOptions opts_;
  ClientHandshakeResult hs_;
};

}  // namespace zvt::testing
