// The long-running server: start-up in its fixed order, serving, and the clean stop.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "zvt/config.hpp"

namespace zvt::base {
class Context;
}
namespace zvt::transport {
class Transport;
class Relay;
class Direct;
}
namespace zvt::window {
class Manager;
}

namespace zvt::cli {

// What newTransport builds besides the transport: the mode's relay client (for the status
// record) and the dedicated share relay, whose task ends when this goes.
struct TransportExtras {
  TransportExtras() = default;
  TransportExtras(const TransportExtras&) = delete;
  TransportExtras& operator=(const TransportExtras&) = delete;
  ~TransportExtras();

  std::shared_ptr<transport::Relay> relayLeg;
  std::shared_ptr<transport::Direct> directLeg;  // bound before the status says ready
  std::shared_ptr<transport::Relay> shareRelay;
  base::CancelFunc stopShareRelay;
  std::thread shareTask;
};

// Builds the transport of the configured mode and wires shares and pushes into the Manager.
base::Result<std::shared_ptr<transport::Transport>> newTransport(const base::Context& ctx, const Config& c,
                                                                 window::Manager& m, const std::string& key,
                                                                 TransportExtras* extras);
// The public address the relay last reported.
std::atomic<std::shared_ptr<const std::string>>& publicIPCell();

// Runs the server until it is stopped. A clean stop returns an error carrying ErrCanceled.
base::Status RunDaemon(Config& cfg, const std::vector<std::string>& args);

// "<hookSocketDir()>/tarn-hook-<port>-<8 hex of sha256(state dir)>.sock"
std::string hookSocketPath(const Config& c);
// The private folder of the hook socket: $XDG_RUNTIME_DIR/tarn-hook, else /tmp/tarn-hook-<uid>.
std::string hookSocketDir();
// Creates dir with mode 0700, or accepts an existing one only when it is a real folder of
// this user that nobody else can enter.
base::Status ensurePrivateDir(const std::string& dir);
// The claude executable: an absolute setting, else the search path, else the usual install
// places, else the setting unchanged.
std::string findClaudeBin(const std::string& setting);
// A second after the last of a burst of sessions ended, gives the memory they freed back to
// the system; the allocator's per-thread pools would otherwise keep it.
void releaseFreedMemorySoon();
// Raises the soft limit of open files to the hard limit.
void raiseOpenFileLimit();
// In insecure mode a wildcard listen address becomes loopback.
std::string insecureListenAddr(const std::string& addr);
// The ping identifier of a room (16 hex digits), empty for an empty room.
std::string pingID(const std::string& room);

// What decides whether automatic updates can run (gatherAutoUpdateFacts, update.hpp).
struct UpdateFacts {
  bool enabled = true;
  std::string version;
  bool appManaged = false;
  std::string instanceName;
  bool sourceCheckout = false;
  bool replaceable = false;  // can be replaced without asking anybody for a password
  bool viaNpm = false;       // an npm installation
  std::string reason;        // why it cannot be replaced, when known
};
struct UpdateChoice {
  std::string channel;  // "npm", "installer" or empty for none
  std::string reason;
};
UpdateChoice chooseUpdateChannel(const Config& c, const std::string& label, const UpdateFacts& f);

}  // namespace zvt::cli
