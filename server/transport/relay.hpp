// The relay transport: one long-lived control connection to a relay service that registers
// this server's room, and per client a data connection dialled on the relay's signal. The
// relay also carries public share links (tunnelled to a local port) and push notices.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>
#include <map>
#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"
#include "server/protocol/records.hpp"
#include "server/transport/conn.hpp"
#include "server/transport/relay_socket.hpp"

namespace zvt::transport {

// What sendCtrl answers while no registered control connection is up.
inline constexpr std::string_view kRelayNotConnected = "中转未连接";

// The one JSON object of every control message, either way. Members with an empty value
// are left out, except op.
struct relayControl {
  static constexpr std::string_view kName = "relayControl";

  std::string Op;
  std::string Room;
  std::string RoomToken;
  std::string Session;
  std::string Msg;
  std::vector<protocol::ICEServer> Ice;
  std::string PublicIP;
  std::string ShareID;
  std::string URL;
  int64_t TTLSec = 0;
  std::string PushID;
  std::string Token;
  bool Sandbox = false;
  std::string Kind;
  std::string Lang;
  std::string Window;
  std::string Server;
  std::string Collapse;
  std::string Status;

  bool operator==(const relayControl&) const = default;
  static constexpr auto fields() {
    using protocol::field;
    using protocol::Rule;
    return std::tuple{
        field("op", &relayControl::Op, Rule::kKeep),
        field("room", &relayControl::Room, Rule::kOmit),
        field("roomToken", &relayControl::RoomToken, Rule::kOmit),
        field("session", &relayControl::Session, Rule::kOmit),
        field("msg", &relayControl::Msg, Rule::kOmit),
        field("ice", &relayControl::Ice, Rule::kOmit),
        field("publicIp", &relayControl::PublicIP, Rule::kOmit),
        field("shareId", &relayControl::ShareID, Rule::kOmit),
        field("url", &relayControl::URL, Rule::kOmit),
        field("ttlSec", &relayControl::TTLSec, Rule::kOmit),
        field("pushId", &relayControl::PushID, Rule::kOmit),
        field("token", &relayControl::Token, Rule::kOmit),
        field("sandbox", &relayControl::Sandbox, Rule::kOmit),
        field("kind", &relayControl::Kind, Rule::kOmit),
        field("lang", &relayControl::Lang, Rule::kOmit),
        field("window", &relayControl::Window, Rule::kOmit),
        field("server", &relayControl::Server, Rule::kOmit),
        field("collapse", &relayControl::Collapse, Rule::kOmit),
        field("status", &relayControl::Status, Rule::kOmit),
    };
  }
};

std::string encodeRelayControl(const relayControl& m);
// Keys match ignoring letter case; unknown keys are skipped; a wrong kind fails.
base::Result<relayControl> decodeRelayControl(std::string_view json);

base::Status writeRelayJSON(const base::Context& ctx, RelaySocket& ws, const relayControl& m);
// Reads one message of either kind and decodes it.
base::Result<relayControl> readRelayJSON(const base::Context& ctx, RelaySocket& ws);

// The local port behind a public share, as the Manager knows it.
struct ShareTarget {
  std::string port;    // decimal
  std::string window;  // the scope window, or "" for a plain port share
  bool found = false;
};

// Tunables of the relay transport, with their usual values.
struct RelaySettings {
  std::chrono::milliseconds dial_limit{15'000};      // control dial
  std::chrono::milliseconds register_limit{15'000};  // register sent and answered
  std::chrono::milliseconds send_limit{10'000};      // one control write
  std::chrono::milliseconds handshake_limit{10'000};  // sealed handshake of a data session
  std::chrono::milliseconds local_dial_limit{5'000};  // TCP connect to a shared port
  std::chrono::milliseconds first_delay{500};
  std::chrono::milliseconds max_delay{30'000};
  std::chrono::milliseconds long_link{20'000};  // a registered link this old resets the back-off
  uint64_t control_read_limit = 1 << 20;
  uint64_t data_read_limit = 8 << 20;
};

// The reconnect back-off of the control loop, kept apart so its arithmetic can be checked
// without waiting.
class relayBackoff {
 public:
  explicit relayBackoff(const RelaySettings& s) : s_(s), delay_(s.first_delay) {}
  struct Step {
    std::chrono::milliseconds wait;  // before jitter
    bool warn_superseded = false;    // log the long warning now
  };
  // One finished connection: whether it registered, how long it lasted from the dial, and
  // the text of the error that ended it.
  Step next(bool registered, std::chrono::steady_clock::duration lasted, std::string_view err);
  int superseded() const { return superseded_; }

 private:
  RelaySettings s_;
  std::chrono::milliseconds delay_;
  int superseded_ = 0;
};

// Half the wait plus a uniformly random part from 0 to half the wait, inclusive.
std::chrono::milliseconds relayJitter(std::chrono::milliseconds wait);

// Set the fields before Serve and keep the Relay alive until Serve has returned; the
// callbacks other than OnControlUp run in the control reader, one at a time.
class Relay final : public Transport {
 public:
  Relay() = default;
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay() override;

  std::string URL;
  std::string Room;
  std::string RoomToken;
  std::string EncKey;  // the pairing key; required: without one there is no relay leg
  // A relay that carries public share tunnels only: it needs no key and opens no client
  // data sessions.
  bool SharesOnly = false;

  std::function<void(const std::vector<protocol::ICEServer>&)> OnICE;
  std::function<void(const std::string& ip)> OnPublicIP;
  std::function<ShareTarget(const std::string& share_id)> ShareLookup;
  std::function<void(const std::string& share_id, const std::string& url)> OnShared;
  std::function<void(const std::string& share_id, const std::string& msg)> OnShareErr;
  std::function<void()> OnControlUp;
  std::function<void(const std::string& push_id, const std::string& status, const std::string& msg)> OnPushed;

  // Heartbeat period and reply limit; zero or less means 30 s and 10 s.
  std::chrono::milliseconds PingInterval{0};
  std::chrono::milliseconds PingTimeout{0};

  RelaySettings Settings;
  RelayTLS TLS;

  // Refuses a setup that must not run: no or bad relay address, an unencrypted link to
  // another host, no pairing key. Serve runs it first; start-up calls it to fail early.
  base::Status Check() const;

  // Runs the reconnecting control loop until the context ends; returns the context's
  // error, or Check's at once. Waits for its data sessions and tunnels before returning.
  base::Status Serve(const base::Context& ctx, Handler h) override;

  // A registered control connection is up.
  bool Online();

  base::Status SendShare(const std::string& share_id, int64_t ttl_sec);
  base::Status SendUnshare(const std::string& share_id);
  base::Status SendPush(const std::string& push_id, const std::string& token, bool sandbox, const std::string& kind,
                        const std::string& lang, const std::string& window, const std::string& server,
                        const std::string& collapse);

  // One data session or one public tunnel, to its end (started by the control reader).
  void serveDataSession(const base::Context& ctx, const RelayEndpoint& base, const std::string& session,
                        const Handler& h);
  void servePubData(const base::Context& ctx, const RelayEndpoint& base, const std::string& share_id,
                    const std::string& session);

 private:
  struct onceResult {
    bool registered = false;
    base::Error err;
  };
  onceResult serveOnce(const base::Context& ctx, const RelayEndpoint& base, const Handler& h);
  void heartbeat(const base::Context& ctx, std::shared_ptr<RelaySocket> ws);
  void dispatch(const base::Context& ctx, const RelayEndpoint& base, const Handler& h, const relayControl& m);
  base::Status sendCtrl(const relayControl& m);
  void clearCtrl(const std::shared_ptr<RelaySocket>& ws);
  std::string dataPath(std::string_view endpoint, const std::string& session) const;

  // Tasks started for one Serve call; Serve waits for them all before returning.
  void spawn(std::function<void()> fn);
  void waitTasks();

  std::mutex ctrlMu;
  std::shared_ptr<RelaySocket> ctrl;  // guarded by ctrlMu
  // Keeps control writes whole and in order without holding ctrlMu across a write.
  std::mutex sendMu;

  std::mutex taskMu;
  std::condition_variable taskCv;
  int tasks = 0;  // guarded by taskMu
  // The task threads are joined, never detached: a thread still tearing down its
  // thread-local state (OpenSSL's among it) must not outlive Serve. Finished ones are joined
  // when the next task starts. All guarded by taskMu.
  uint64_t nextTask = 0;
  std::map<uint64_t, std::thread> taskThreads;
  std::vector<uint64_t> finishedTasks;
};

// The handler of a dedicated share relay: it serves public tunnels only, so every client
// connection it is handed is closed at once.
Handler shareOnlyHandler();

}  // namespace zvt::transport
