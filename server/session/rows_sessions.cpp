#include "server/session/rows_sessions.hpp"

#include "server/session/session.hpp"
#include "server/window/record/sessionlist.hpp"

namespace zvt::session {

using protocol::Inbound;

void registerSessionRows(window::Manager* m) {
  // Listing scans every session file and paging may parse a large one: both run on a task
  // of their own.
  registerRow("listSessions", {Mode::kTask, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                                 window::ListSessions(*m, reply, in.reqId);
                               }});
  registerRow("loadOlder", {Mode::kTask, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                              window::LoadOlder(*m, reply, in.reqId, in.windowId, in.payload, in.anchors);
                            }});
  registerRow("openSession", {Mode::kInline, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                                window::OpenSession(*m, reply, in.reqId, in.payload);
                              }});
  registerRow("deleteSession", {Mode::kInline, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                                  window::DeleteSession(*m, reply, in.reqId, in.payload);
                                }});
}

}  // namespace zvt::session
