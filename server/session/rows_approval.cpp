#include "server/session/rows_approval.hpp"

#include "server/session/session.hpp"
#include "server/window/approval/approval.hpp"

namespace zvt::session {

using protocol::Inbound;

void registerApprovalRows(window::Manager* m) {
  registerRow("permissionResponse",
              Row{Mode::kInline, [m](Session&, const base::Context&, const ReplyFn&, const Inbound& in) {
                    window::ResolveApprovalWith(*m, in.reqId, in.behavior, in.remember, in.updatedInput, in.message);
                  }});
  registerRow("setApproval", Row{Mode::kInline, [m](Session&, const base::Context&, const ReplyFn&, const Inbound& in) {
                                   window::SetApprovalEnabled(*m, in.enabled);
                                 }});
}

}  // namespace zvt::session
