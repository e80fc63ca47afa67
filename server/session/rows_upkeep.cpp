/*
 * Fills the request table with push, keep-awake and sharing handlers, each a lambda that captures
 * the raw manager pointer and passes the inbound fields on. Results travel to the client through
 * the reply function; the two push handlers ignore it. The relay-bound rows run as tasks, which
 * may finish after their session has ended, so the manager must outlive those tasks too.
 */
#include "server/session/rows_upkeep.hpp"

#include "server/session/session.hpp"
#include "server/keepawake/window/demand.hpp"
#include "server/push/window/decisions.hpp"

namespace zvt::session {

using protocol::Inbound;

void registerUpkeepRows(window::Manager* m) {
  registerRow("registerPush", {Mode::kInline, [m](Session& s, const base::Context&, const ReplyFn&, const Inbound& in) {
                                 // A request without a locale registers under the session's
                                 // current one.
                                 const std::string locale = in.locale.empty() ? s.localeOf() : in.locale;
                                 // An alert switch the client leaves out counts as on; only an
                                 // explicit false turns it off.
                                 window::RegisterPush(*m, s.clientID, in.pushToken, in.sandbox, locale, in.serverId,
                                                      in.doneAlert.value_or(true), in.approvalAlert.value_or(true));
                               }});
  registerRow("unregisterPush", {Mode::kInline, [m](Session& s, const base::Context&, const ReplyFn&, const Inbound&) {
                                   // Without a client id, or with `pushN` null, the request does
                                   // nothing and the client is not told.
                                   if (!s.clientID.empty() && m->pushN) m->pushN->Unregister(s.clientID);
                                 }});
  registerRow("setKeepAwake", {Mode::kInline, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                                 window::SetKeepAwake(*m, reply, in.reqId, in.enabled);
                               }});
  // Sharing talks to the relay, so it runs on a task of its own.
  registerRow("sharePort", {Mode::kTask, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                              m->shareTable->SharePort(reply, in.reqId, in.port, in.ttlSec, in.windowId);
                            }});
  registerRow("unshare", {Mode::kTask, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                            m->shareTable->Unshare(reply, in.reqId, in.shareId);
                          }});
  registerRow("listShares", {Mode::kInline, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                               m->shareTable->ListShares(reply, in.reqId);
                             }});
}

}  // namespace zvt::session
