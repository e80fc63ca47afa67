/*
 * Forwards the remote-host calls to two objects the Manager keeps in slots: remotes::State, with
 * the host store, transfer folder and probes, and remotes::PhoneHosts, with the phone's list.
 * initRemotes loads both from paths derived from m.storePath, so it has to run before the other
 * calls. RemotesFrame is where the two meet: the phone's list is handed to the store's List to
 * build one frame.
 */
#include "server/window/core/remotes.hpp"

#include "server/window/core/manager.hpp"
#include "server/window/core/services.hpp"

namespace zvt::window {

void initRemotes(Manager& m) {
  m.slot<remotes::PhoneHosts>().load(sshHostsPath(m.storePath));
  m.slot<remotes::State>().init(m.storePath, m.options().credentials);
}

remotes::Store& RemoteStore(Manager& m) { return m.slot<remotes::State>().store(); }

std::string TransferDir(Manager& m) { return m.slot<remotes::State>().TransferDir(); }

protocol::Outbound RemotesFrame(Manager& m, const std::string& reqId) {
  protocol::Outbound f;
  f.type = "remotes";
  f.reqId = reqId;
  f.remotes = RemoteStore(m).List(PhoneSSHHosts(m));
  f.transferDir = TransferDir(m);
  return f;
}

void BroadcastRemotes(Manager& m) { m.broadcast(RemotesFrame(m, "")); }

std::function<void()> AddRemoteProbe(Manager& m, remotes::Probe probe) {
  return m.slot<remotes::State>().AddProbe(std::move(probe));
}

int64_t remotesInUse(Manager& m, std::chrono::system_clock::time_point now) {
  return m.slot<remotes::State>().InUse(now);
}

base::Result<std::string> resolveInTransferDir(Manager& m, const std::string& path) {
  return m.slot<remotes::State>().resolveInTransferDir(path);
}

void SetSSHHosts(Manager& m, const std::vector<protocol::SSHHost>& hosts) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(m.now().time_since_epoch()).count();
  m.slot<remotes::PhoneHosts>().set(hosts, now);
}

std::vector<protocol::SSHHost> PhoneSSHHosts(Manager& m) { return m.slot<remotes::PhoneHosts>().snapshot().first; }

// List and time come from one snapshot call, so the time belongs to that list; two separate calls
// could straddle a change.
std::pair<std::vector<protocol::SSHHost>, int64_t> PhoneSSHHostsAt(Manager& m) {
  return m.slot<remotes::PhoneHosts>().snapshot();
}

}  // namespace zvt::window
