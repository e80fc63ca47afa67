#include "server/session/rows_devtools.hpp"

#include "server/session/session.hpp"
#include "server/window/devproc/devproc.hpp"

namespace zvt::session {

using protocol::Inbound;

void registerDevToolRows(window::Manager* m) {
  registerRow("runProcess", {Mode::kInline, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                               window::RunProcess(*m, reply, in.windowId, in.payload);
                             }});
  registerRow("stopProcess", {Mode::kInline, [m](Session&, const base::Context&, const ReplyFn&, const Inbound& in) {
                                window::StopProcess(*m, in.windowId);
                              }});
}

}  // namespace zvt::session
