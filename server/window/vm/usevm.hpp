// The server's one VM manager, built at start-up beside the window registry.
#pragma once

#include <string>
#include <vector>

#include "server/window/core/manager.hpp"
#include "server/window/core/vm.hpp"

namespace zvt::window {

// Builds the VM manager over the folder "vm" beside windows.json (none without a state
// file), closes it when the base context ends and starts the machine again when it should
// run.
void UseVM(Manager& m, std::vector<std::string> guestArgs, std::string helper, std::string guestZvt,
           std::string guestManifest, std::vector<std::string> guestMirrors);

}  // namespace zvt::window
