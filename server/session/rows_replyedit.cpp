#include "server/session/rows_replyedit.hpp"

#include "server/session/session.hpp"
#include "server/window/replyedit/replyedit.hpp"

namespace zvt::session {

using protocol::Inbound;

void registerReplyEditRows(window::Manager* m) {
  registerRow("replyText", Row{Mode::kTask, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                window::ReplyText(*m, reply, in.reqId, in.windowId, in.uids);
              }});
  registerRow("editReply", Row{Mode::kTask, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                window::EditReply(*m, reply, in.reqId, in.windowId, in.uids, in.text, in.newWindowId);
              }});
}

}  // namespace zvt::session
