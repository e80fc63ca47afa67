#include "server/session/rows_restore.hpp"

#include "server/session/session.hpp"
#include "server/window/fallback/restore.hpp"

namespace zvt::session {

using protocol::Inbound;

void registerRestoreRows(window::Manager* m) {
  registerRow("restoreModel", {Mode::kInline, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                                 window::RestoreModel(*m, reply, in.windowId);
                               }});
  registerRow("setAutoRestoreModel",
              {Mode::kInline, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                 window::SetAutoRestoreModel(*m, reply, in.reqId, in.enabled);
               }});
  registerRow("setAutoRestoreTarget",
              {Mode::kInline, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                 window::SetAutoRestoreTarget(*m, reply, in.reqId, in.engine, in.model);
               }});
}

}  // namespace zvt::session
