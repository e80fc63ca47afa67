// What the one-shot engine runs outside a window (a reply rewrite, a member's role draft)
// share: which model names may reach an engine, and the texts for a failure that is about
// the account or the provider key rather than the request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/protocol/frames.hpp"
#include "server/window/core/manager.hpp"

namespace zvt::window {

// At most 200 bytes, no leading "-", no white space and no control character.
bool modelNameOK(std::string_view name);

// An error frame when the failure shows a provider's rejected key or a Claude account that
// is signed out (its cached sign-in status is dropped) or must verify its identity.
std::optional<protocol::Outbound> accountFailure(Manager& m, const std::string& locale, const std::string& engine,
                                                 bool provider, const std::string& failure);

}  // namespace zvt::window
