// The guest's local proxy endpoint: every accepted connection goes on, unchanged, to the
// guest agent's port that carries it to the host's egress server.
#pragma once

#include <string>
#include <vector>

namespace zvt::vm {

// `zvt vm-egress [-listen host:port] [-vsock-port N]`; 2 on a flag error.
int EgressForwardMain(const std::vector<std::string>& args);

}  // namespace zvt::vm
