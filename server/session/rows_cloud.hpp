#pragma once

#include "server/window/core/manager.hpp"

namespace zvt::session {

// Registers the cloud-server rows over `m`, which must outlive every session.
void registerCloudRows(window::Manager* m);

}  // namespace zvt::session
