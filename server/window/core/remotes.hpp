// The Manager's side of remote hosts: the host store and the transfer folder every session
// shares, the "remotes" frame and its broadcast, the hubs' in-use probes, the transfer-folder
// path guard, and the phone's SSH host list.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "server/protocol/outbound.hpp"
#include "server/remotes/phonehosts.hpp"
#include "server/remotes/state.hpp"

namespace zvt::window {

class Manager;

// Built by NewManager, in this order: the phone hosts from sshhosts.json, then the host store
// on remotes.json with the transfer folder beside it.
void initRemotes(Manager& m);

remotes::Store& RemoteStore(Manager& m);
std::string TransferDir(Manager& m);
// type "remotes": the saved remotes and the phone's unsaved hosts, without secrets, and the
// transfer folder; reqId empty for a broadcast.
protocol::Outbound RemotesFrame(Manager& m, const std::string& reqId);
void BroadcastRemotes(Manager& m);
std::function<void()> AddRemoteProbe(Manager& m, remotes::Probe probe);
int64_t remotesInUse(Manager& m, std::chrono::system_clock::time_point now);
base::Result<std::string> resolveInTransferDir(Manager& m, const std::string& path);

// The phone's SSH hosts: replaced whole by each sshHosts request.
void SetSSHHosts(Manager& m, const std::vector<protocol::SSHHost>& hosts);
std::vector<protocol::SSHHost> PhoneSSHHosts(Manager& m);
// The list with the Unix seconds of its last change (0: never), for the overview.
std::pair<std::vector<protocol::SSHHost>, int64_t> PhoneSSHHostsAt(Manager& m);

}  // namespace zvt::window
