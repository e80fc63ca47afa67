// Forgetting: the agent forgets everything from one of the user's messages onward, or
// chosen whole turns; the conversation goes on in a new window under a new session.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/window/lifecycle/replacesession.hpp"
#include "server/window/record/forgetresolve.hpp"

namespace zvt::window {

using forgetTurnIds = std::vector<std::vector<std::string>>;

void ForgetFrom(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId,
                const std::vector<std::string>& uids, const std::string& newWindowId);
void ForgetTurns(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId,
                 const forgetTurnIds& turns, const std::string& newWindowId);

rewriteOp forgetOp(Manager& m, const forgetTurnIds& turns, const std::string& windowId, bool onward);

// The turns that are in the transcript or may be, and the send times of those that never
// reached the engine.
std::pair<forgetTurnIds, std::vector<int64_t>> splitUnsentTurns(
    const forgetTurnIds& turns, const std::set<std::string>& uuids,
    const std::function<unsentAnswer(const std::string&)>& unsent);

}  // namespace zvt::window
