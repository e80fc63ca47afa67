// Member role drafts: one engine run that writes a group member's role for a client's
// member form. Nothing in any group changes; the client saves the text itself.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "server/protocol/inbound.hpp"
#include "server/window/core/manager.hpp"
#include "server/providers/runtime/state.hpp"
#include "server/window/turn/oneshot.hpp"

namespace zvt::window {

// The time a draft may take; shortened by tests.
std::chrono::milliseconds& roleDraftTimeout();

// Serves one "memberRoleDraft" request on the caller's task and sends exactly one frame,
// unless `ctx` (the connection's context) has ended by the time the run returns.
void MemberRoleDraft(Manager& m, const base::Context& ctx, const ReplyFn& reply, const std::string& locale,
                     const protocol::Inbound& in);

std::string roleDraftModel(const std::string& requested, const ProviderCheck& provider);
// "roledraft" (0700) in the state folder, else a fresh private temporary folder.
std::string roleDraftDir(Manager& m);
protocol::Outbound roleDraftFailure(Manager& m, const std::string& locale, const std::string& engine, bool provider,
                                    const std::string& failure);

}  // namespace zvt::window
