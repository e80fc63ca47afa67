#include "server/session/rows_supervisor.hpp"

#include "server/session/session.hpp"
#include "server/window/checklist/supervisor.hpp"

namespace zvt::session {

using protocol::Inbound;

void registerSupervisorRows(window::Manager* m) {
  registerRow("setSupervisor",
              Row{Mode::kInline, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                if (in.supGoal) window::SetSupervisorGoal(*m, in.supGoal->mode, in.supGoal->model, in.supGoal->criteria);
                window::SetSupervisor(*m, reply, in.reqId, in.enabled, in.maxRounds, in.stallRounds, in.bgAutoPoll);
              }});
  registerRow("setWindowSupervise",
              Row{Mode::kInline, [m](Session& s, const base::Context&, const ReplyFn&, const Inbound& in) {
                // The texts of the switch speak this client's language.
                m->NoteWindowLocale(in.windowId, s.localeOf());
                window::SetWindowSupervise(*m, in.windowId, in.enabled);
              }});
}

}  // namespace zvt::session
