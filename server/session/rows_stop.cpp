#include "server/session/rows_stop.hpp"

#include "server/session/session.hpp"
#include "server/window/turn/followup.hpp"
#include "server/window/turn/stophold.hpp"

namespace zvt::session {

using protocol::Inbound;

void registerStopRows(window::Manager* m) {
  registerRow("cancel", Row{Mode::kInline, [m](Session&, const base::Context&, const ReplyFn&, const Inbound& in) {
                window::Cancel(*m, in.windowId);
              }});
  registerRow("interrupt", Row{Mode::kInline, [m](Session&, const base::Context&, const ReplyFn&, const Inbound& in) {
                window::Interrupt(*m, in.windowId);
              }});
  registerRow("cancelFollowUp",
              Row{Mode::kInline, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                    window::CancelFollowUp(*m, reply, in.windowId, in.cmdId);
                  }});
  registerRow("sendFollowUpNow",
              Row{Mode::kInline, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                    window::SendFollowUpNow(*m, reply, in.windowId, in.cmdId);
                  }});
}

}  // namespace zvt::session
