// What every client session shares about remote hosts: the host store, the transfer folder
// and the in-use probes of the sessions' hubs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/mutex.hpp"
#include "server/remotes/store.hpp"

namespace zvt::remotes {

using Probe = std::function<int64_t(std::chrono::system_clock::time_point)>;

class State {
 public:
  // With the path of windows.json: remotes.json and the folder "transfers" beside it. Empty:
  // a store in memory and a temporary transfer folder made on first use. `creds` none: the
  // Secret Service, scoped to the state folder.
  void init(const std::string& storePath, std::shared_ptr<security::CredentialStore> creds);

  Store& store() const { return *store_; }
  // The transfer folder (made 0700 on each call), or empty when no temporary one can be made.
  std::string TransferDir();
  // Registers a hub's in-use count; the returned function removes it (twice is harmless).
  std::function<void()> AddProbe(Probe probe);
  // The sum of the probes at `now`, each called outside the lock.
  int64_t InUse(std::chrono::system_clock::time_point now);
  // The path resolved strictly inside the transfer folder, its existing part's links resolved.
  base::Result<std::string> resolveInTransferDir(const std::string& path);

 private:
  std::unique_ptr<Store> store_;
  base::Mutex mu_;
  std::string dir_ GUARDED_BY(mu_);
  std::map<int64_t, Probe> probes_ GUARDED_BY(mu_);
  int64_t nextID_ GUARDED_BY(mu_) = 0;
};

}  // namespace zvt::remotes
