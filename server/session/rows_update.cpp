#include "server/session/rows_update.hpp"

#include "server/session/session.hpp"
#include "server/window/update/selfupdate.hpp"

namespace zvt::session {

using protocol::Inbound;

void registerUpdateRows(window::Manager* m) {
  registerRow("updateServer",
              Row{Mode::kTask, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                    window::UpdateServer(*m, reply, in.reqId);
                  }});
}

}  // namespace zvt::session
