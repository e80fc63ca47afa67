// The account runtime's part in every turn: the engine a window really runs on, and the
// sign-in or verification explanation that replaces a Claude engine's login failure.
#pragma once

#include <string>

#include "server/window/core/manager.hpp"

namespace zvt::window {

// The explanation for a failed Claude turn whose login is gone or needs verification; ""
// for other errors. A gone login also drops the account's cached sign-in status.
std::string accountErrorMessage(Manager& m, Window& w, const std::string& engine, const std::string& error);

// Installs effectiveEngine and accountErrorMessage into the turn hooks and the
// device-information broadcast after installs; start-up calls it once before any client
// connects.
void installAccountHooks();

}  // namespace zvt::window
