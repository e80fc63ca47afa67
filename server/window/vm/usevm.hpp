// The server's one VM manager, built at start-up beside the window registry.
#pragma once

#include <string>
#include <vector>

#include "server/egress/upstream.hpp"
#include "server/protocol/records.hpp"
#include "server/window/core/manager.hpp"
#include "server/window/core/vm.hpp"

namespace zvt::window {

// Builds the VM manager over the folder "vm" beside windows.json (none without a state
// file), closes it when the base context ends and starts the machine again when it should
// run.
void UseVM(Manager& m, std::vector<std::string> guestArgs, std::string helper, std::string guestZvt,
           std::string guestManifest, std::vector<std::string> guestMirrors);

// The machine's route as the host egress server dials it: the proxy book's record of a
// "proxy" route (a copy), nothing for a direct one.
base::Result<egress::Upstream> vmUpstream(Manager& m, const protocol::ProxyRoute& route);

}  // namespace zvt::window
