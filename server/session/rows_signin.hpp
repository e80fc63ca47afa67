#pragma once

#include "server/window/core/manager.hpp"

namespace zvt::session {

// Registers the sign-in rows over `m`, which must outlive every session:
// accountLoginStart, accountLoginSubmit, openLoginWindow and closeLoginWindow.
void registerSignInRows(window::Manager* m);

}  // namespace zvt::session
