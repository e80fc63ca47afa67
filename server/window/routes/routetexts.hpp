// What the user is told when an account's engine must not run because of its network route:
// the refusal texts of the known route errors, and whether the route lets a turn go out now.
#pragma once

#include <string>
#include <utility>

#include "base/error.hpp"
#include "server/window/accounts/runtime/routebook.hpp"
#include "server/window/core/manager.hpp"

namespace zvt::window {

// Route resolution's refusals, compared by identity through any wrapping.
inline constexpr base::ErrorId ErrProxyGone{"the proxy this account is set to use no longer exists"};
inline constexpr const base::ErrorId& ErrProxyBookBroken = ErrRouteFileUnreadable;
inline constexpr base::ErrorId ErrAccountUnknown{"this account is not registered any more"};
inline constexpr base::ErrorId ErrHeldAccountUnavailable{
    "the account this conversation uses is not available and any other account would use a different route"};

// The translated refusal text of a known route error; "" for any other error.
std::string netErrText(const std::string& locale, const base::Error& err);
// (the file whose proxy would override the account's, whether it is Codex's); empty when
// nothing overrides.
std::pair<std::string, bool> netOverride(const Manager& m, const std::string& account);
// "" when the account's route lets a request go out; else why nothing was sent, translated.
std::string netBlockText(const Manager& m, const std::string& account, const std::string& locale);

// Hands the texts to the turn runner, and the book to the Manager and the accounts.
void installRouteHooks();

}  // namespace zvt::window
