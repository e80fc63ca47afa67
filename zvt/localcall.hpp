// The desktop app's port into the server over the control socket: "call" runs one of a
// fixed set of client requests without a client session and returns the frames it
// replied; "overview" returns the figures of the app's main window from cached data.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/protocol/inbound.hpp"
#include "server/protocol/outbound.hpp"
#include "server/session/manager_host.hpp"
#include "server/window/core/manager.hpp"

namespace zvt::cli {

// The request types the control port may run.
bool localCallAllowed(std::string_view type);

// Where the overview's figures come from; each unset source gives an empty value.
struct OverviewSources {
  std::function<std::vector<protocol::AiAccount>()> accountList;  // may take seconds
  std::function<protocol::UsageInfo()> usage;                     // from the cached usage
  std::function<std::vector<protocol::ProviderInfo>()> providers;
  std::function<std::pair<std::vector<protocol::SSHHost>, int64_t>()> sshHosts;  // list, Unix seconds
};

class LocalPort {
 public:
  explicit LocalPort(window::Manager& m, OverviewSources src = {});
  ~LocalPort();
  LocalPort(const LocalPort&) = delete;
  LocalPort& operator=(const LocalPort&) = delete;

  // Runs one allowed request in the calling task; the frames it replied, in order.
  std::vector<protocol::Outbound> LocalCall(const protocol::Inbound& in);
  // The overview record as JSON.
  std::string Overview();
  // Starts one background refill of the account cache unless one is running.
  void refreshOverviewAccounts();
  // Makes the account cache stale at once, keeping its list.
  void invalidateOverviewAccounts();

  // The age after which an overview starts a refill; tests shorten it.
  std::chrono::seconds accountsMaxAge{60};

 private:
  window::Manager& m_;
  session::ManagerHost host_;
  OverviewSources src_;

  std::mutex cacheMu_;
  std::vector<protocol::AiAccount> accounts_;  // guarded by cacheMu_
  window::Time accountsAt_{};                  // guarded by cacheMu_; epoch = never
  std::atomic<bool> refreshing_{false};
  std::mutex refillMu_;
  std::jthread refill_;  // guarded by refillMu_
};

}  // namespace zvt::cli
