#include "server/session/rows_turn.hpp"

#include "server/session/session.hpp"
#include "server/window/turn/bgoutput.hpp"
#include "server/window/turn/bgtasks.hpp"
#include "server/window/turn/intake.hpp"

namespace zvt::session {

using protocol::Inbound;

void registerTurnRows(window::Manager* m) {
  registerRow("command", Row{Mode::kInline, [m](Session& s, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                // Frames produced later for this window speak this client's language.
                m->NoteWindowLocale(in.windowId, s.localeOf());
                window::CommandRequest req;
                req.windowId = in.windowId;
                req.text = in.payload;
                req.attachments = in.attachments;
                req.cmdID = in.cmdId;
                req.consent = in.consent;
                req.followUp = in.followUp;
                window::CommandOpts(*m, reply, req);
              }});
  registerRow("stopBgTask", Row{Mode::kInline, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                window::StopBgTask(*m, reply, in.windowId, in.payload);
              }});
  registerRow("bgOutput", Row{Mode::kInline, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                window::BgOutput(*m, reply, in.reqId, in.windowId, in.payload);
              }});
}

}  // namespace zvt::session
