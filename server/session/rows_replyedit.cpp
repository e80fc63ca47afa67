#include "server/session/rows_replyedit.hpp"

#include "server/session/session.hpp"
#include "server/window/replyedit/replyedit.hpp"
#include "server/window/replyedit/rewrite.hpp"

namespace zvt::session {

using protocol::Inbound;

void registerReplyEditRows(window::Manager* m) {
  registerRow("replyText", Row{Mode::kTask, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                window::ReplyText(*m, reply, in.reqId, in.windowId, in.uids);
              }});
  registerRow("editReply", Row{Mode::kTask, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                window::EditReply(*m, reply, in.reqId, in.windowId, in.uids, in.text, in.newWindowId);
              }});
  // The rewrite ends with the asking client's connection, so it runs on the session's context.
  registerRow("replyRewrite", Row{Mode::kTask, [m](Session& s, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                window::ReplyRewrite(*m, s.sessionContext(), reply, s.localeOf(), in);
              }});
  registerRow("replyRewriteStop",
              Row{Mode::kInline, [m](Session&, const base::Context&, const ReplyFn&, const Inbound& in) {
                    window::ReplyRewriteStop(*m, in.reqId);
                  }});
}

}  // namespace zvt::session
