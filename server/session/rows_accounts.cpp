#include "server/session/rows_accounts.hpp"

#include "server/session/session.hpp"
#include "server/window/accounts/runtime/install.hpp"
#include "server/window/accounts/runtime/list.hpp"
#include "server/window/accounts/switching.hpp"

namespace zvt::session {

using protocol::Inbound;

void registerAccountRows(window::Manager* m) {
  auto task = [](auto fn) {
    return Row{Mode::kTask, [fn](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                 fn(reply, in);
               }};
  };
  registerRow("listAiAccounts", task([m](const ReplyFn& r, const Inbound& in) { window::ListAiAccounts(*m, r, in.reqId); }));
  registerRow("setCurrentAccount",
              task([m](const ReplyFn& r, const Inbound& in) { window::SetCurrentAccount(*m, r, in.reqId, in.payload); }));
  registerRow("accountRemove",
              task([m](const ReplyFn& r, const Inbound& in) { window::RemoveAccount(*m, r, in.reqId, in.payload); }));
  registerRow("accountLogout",
              task([m](const ReplyFn& r, const Inbound& in) { window::LogoutAccount(*m, r, in.reqId, in.payload); }));
  registerRow("installEngine",
              task([m](const ReplyFn& r, const Inbound& in) { window::InstallEngine(*m, r, in.reqId, in.engine); }));
  registerRow("checkEngineUpdate",
              task([m](const ReplyFn& r, const Inbound& in) { window::CheckEngineUpdate(*m, r, in.reqId, in.engine); }));
}

}  // namespace zvt::session
