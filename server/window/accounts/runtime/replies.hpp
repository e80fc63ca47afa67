// How the account requests answer and clean up, shared by the account packages.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "server/protocol/frames.hpp"
#include "server/window/accounts/runtime/list.hpp"
#include "server/window/core/manager.hpp"

namespace zvt::window::accounts_internal {

// An error frame for the request; account requests name no window.
inline void fail(const ReplyFn& reply, const std::string& reqId, std::string key, i18n::Args args = {}) {
  reply(protocol::ErrorK(reqId, "", std::move(key), std::move(args)));
}

// The list goes to everyone, then to the asker with its request id.
inline void announce(Manager& m, const ReplyFn& reply, const std::string& reqId, bool answerEmpty = false) {
  m.broadcast(aiAccountsMsg(m, ""));
  if (!reqId.empty() || answerEmpty) reply(aiAccountsMsg(m, reqId));
}

// Runs `f` however the scope is left: an account joined for a sign-in is given back.
struct Release {
  std::function<void()> f;
  ~Release() { f(); }
};

}  // namespace zvt::window::accounts_internal
