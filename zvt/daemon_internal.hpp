// What the daemon's files share: the steps RunDaemon takes, each kept in the file of its concern.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "server/executor/acp_registry.hpp"
#include "server/executor/provider_engines.hpp"
#include "server/transport/conn.hpp"
#include "zvt/config.hpp"
#include "zvt/daemon.hpp"
#include "zvt/registry.hpp"

namespace zvt::session {
class ManagerHost;
}
namespace zvt::window {
struct FileHooks;
}

namespace zvt::cli {

class LocalPort;

// Start-up (daemon.cpp)

// The host and port of "host:port" or "[host]:port"; *ok says whether the text split.
std::pair<std::string, std::string> split_addr(const std::string& a, bool* ok);

// Clean-ups registered during start-up, run last first on the way out.
class Cleanups {
 public:
  Cleanups() = default;
  Cleanups(const Cleanups&) = delete;
  Cleanups& operator=(const Cleanups&) = delete;
  ~Cleanups();
  void add(std::function<void()> f) { fns_.push_back(std::move(f)); }

 private:
  std::vector<std::function<void()>> fns_;
};

// The engine registry (daemon_engines.cpp)

// The registry and the builders that turn accounts and providers added later into engines.
// Everything start-up made on the way stays with it until the daemon returns.
struct DaemonEngines {
  std::shared_ptr<executor::Multi> multi;
  ClaudeBuilder claude_builder;
  std::vector<window::EngineInstance> accounts;
  executor::EngineSetup engine_setup;
  std::map<std::string, KindBuilder> kind_builders;
  std::map<std::string, std::shared_ptr<executor::Executor>> provider_engines;
  std::map<std::string, executor::Capabilities> provider_caps;
  std::map<std::string, std::string> provider_labels;
  executor::ProviderBuilder provider_builder;
  std::vector<providers::Instance> provider_list;
};

// Claude and its accounts, the other engines and their accounts, then the AI providers.
DaemonEngines buildEngines(const Config& cfg, const std::string& hook_sock);

// The services around the window Manager (daemon_services.cpp)

// Media requests may also read the engines' own session files, and reach the transfer folder.
window::FileHooks transcriptHooks(window::Manager& m);

// The window Manager over the engines, with its groups, account and provider runtimes, the
// hooks of its features, its watches and automatic updates; bound to the stream engines.
std::unique_ptr<window::Manager> newWiredManager(const Config& cfg, const DaemonEngines& engines,
                                                 const base::Context& serving, const UpdateChoice& update_choice,
                                                 const std::string& state_dir);

// The web page's share port and the addresses the pairing and the clients are given.
void setServedAddresses(const Config& cfg, window::Manager& mgr);

// The desktop app's calls, overview and status on the control socket.
std::shared_ptr<LocalPort> serveControlCalls(Config& cfg, window::Manager& mgr,
                                             std::shared_ptr<transport::Relay> relay_leg);

// The rows every session answers from.
void registerRows(window::Manager& mgr);

// One client connection served as a session until it ends.
transport::Handler sessionHandler(session::ManagerHost& host);

// Sessions served over WebRTC data channels; the daemon waits for them before it returns.
struct dcSessions {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;      // guarded by mu
  bool closed = false;  // guarded by mu
  bool enter() {
    std::lock_guard lk(mu);
    if (closed) return false;
    ++running;
    return true;
  }
  void leave() {
    std::lock_guard lk(mu);
    --running;
    cv.notify_all();
  }
  void closeAndWait() {
    std::unique_lock lk(mu);
    closed = true;
    cv.wait(lk, [&] { return running == 0; });
  }
};

// What WebRTC peers are served with: media reads and writes, uploads, and (when paired) a
// `ctrl` channel as one more sealed connection, counted in dcs.
void installRTCHooks(window::Manager& mgr, const base::Context& serving, const std::string& key,
                     const std::shared_ptr<dcSessions>& dcs, const transport::Handler& handler);

// The Manager's work that runs while serving: restored queues, keep-awake, usage, models, cursors.
void startBackgroundWork(window::Manager& mgr, const base::Context& root);

// Pairing and the transport (daemon_transport.cpp)

// The pairing key (empty when nothing is paired) with the relay room made on first use; shows
// the pairing and starts the PIN loop of a relay.
base::Result<std::string> preparePairing(Config& cfg, const std::string& state_dir, const base::Context& serving);

// The orderly stop (daemon_shutdown.cpp)

// Unbinds the stream engines and the session engine lookup from the Manager; declared after
// the Manager, so it ends first.
struct StreamUnbind {
  StreamUnbind() = default;
  StreamUnbind(const StreamUnbind&) = delete;
  StreamUnbind& operator=(const StreamUnbind&) = delete;
  ~StreamUnbind();
};

// Once serving has returned: ends the turns, the data-channel sessions and the groups, saves
// the cursors and unsets the control-socket handlers. A clean stop carries ErrCanceled.
base::Status finishServing(const base::Status& served, const base::Context& root, const base::Context& serving,
                           const base::CancelFunc& cancel_serving, dcSessions& dcs, window::Manager& mgr);

}  // namespace zvt::cli
