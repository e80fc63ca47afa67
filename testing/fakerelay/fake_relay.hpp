// A stand-in relay service on 127.0.0.1 for tests: the control link with registration,
// data and public-tunnel joining, a client entrance, and the pairing-code endpoints. It
// can refuse rooms, go half-open, and close links with a reason of the test's choosing.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "server/transport/relay_socket.hpp"

namespace zvt::testing {

struct FakeRelayOptions {
  bool tls = false;          // serve wss:// and https:// with a fresh self-signed certificate
  uint16_t port = 0;         // 0: any free port (always on 127.0.0.1)
  std::string pin_secret;    // bearer secret of /code/pin; empty: /code/pin answers 404
  // Receive buffer of every accepted link (0: the system's own): a small one makes a link
  // the relay stops reading push back on its sender at once.
  int rcvbuf = 0;
};

// How the fake answers "register".
struct RegisterAnswer {
  std::string op = "registered";  // anything else refuses the room
  std::string msg;
  std::string ice_json;  // a JSON array for "ice", or empty
  std::string public_ip;
};

// One HTTP POST the fake received.
struct FakePost {
  std::string path;
  std::string authorization;
  std::string content_type;
  std::string body;
};

class FakeRelay {
 public:
  static base::Result<std::unique_ptr<FakeRelay>> Start(FakeRelayOptions opts = {});
  ~FakeRelay();

  std::string url() const;       // "ws://127.0.0.1:port" (wss in TLS mode)
  std::string http_url() const;  // "http://127.0.0.1:port" (https in TLS mode)
  std::string host_port() const;
  // The certificate to trust in TLS mode.
  const std::string& ca_pem() const;

  void SetRegisterAnswer(RegisterAnswer a);
  // The next control link that registers stops reading: its pings go unanswered.
  void HalfOpenNext();
  int Registrations() const;

  // The next control message text the server sent ("register" included).
  base::Result<std::string> NextControl(const base::Context& ctx);
  // Waits until a registered control link is up.
  base::Status WaitAgent(const base::Context& ctx);
  base::Status SendControl(const base::Context& ctx, std::string_view json);
  // Closes the current control link with a close frame; WaitAgent then waits for the next.
  void CloseAgent(int code, std::string_view reason);
  // Drops the current control link's TCP connection without a close frame.
  void DropAgent();

  // The request target of the next /data or /pub-data dial.
  base::Result<std::string> NextDataTarget(const base::Context& ctx);

  // While a session is stalled the relay reads nothing more of the server's link for it
  // (after the message it is reading now): the server's frames back up and its pings go
  // unanswered. Lifting the stall lets everything through in order.
  void StallData(std::string_view session, bool stalled);

  // Clients enter at "/client?session=<id>": the fake sends "peer" for the id and joins the
  // client to the server's /data link. Use with any WebSocket client on host_port().
  static std::string ClientPath(std::string_view session);

  // Sends "pubPeer" and returns the server's /pub-data link, on which the caller plays the
  // visitor: it writes the visitor's HTTP bytes and reads the local port's.
  base::Result<std::shared_ptr<transport::RelaySocket>> OpenVisitor(const base::Context& ctx,
                                                                    std::string_view share_id,
                                                                    std::string_view session);

  // /code/new answers: status and body (default 200 {"code":"12345678","ttlSec":600}).
  void SetCodeAnswer(int status, std::string body);
  std::vector<FakePost> Posts() const;

  struct State;

 private:
  explicit FakeRelay(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

}  // namespace zvt::testing
