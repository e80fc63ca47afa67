/*
 * Connects quick folders, project lists and the requests about a window's session on the computer
 * to their window functions. Only quickDir is answered inline; the others run as tasks, so they
 * may overlap and their answers can arrive in another order than the requests. The request id
 * passed to each function lets the client match them.
 */
#include "server/session/rows_workspace.hpp"

#include "server/session/session.hpp"
#include "server/window/computer/computer.hpp"
#include "server/window/projects/projects.hpp"

namespace zvt::session {

using protocol::Inbound;

void registerWorkspaceRows(window::Manager* m) {
  registerRow("quickDir", {Mode::kInline, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                             window::QuickDir(*m, reply, in.reqId);
                           }});
  // A slow scan of the project store must not hold up the session.
  registerRow("listProjects", {Mode::kTask, [](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                                 // Needs no manager, so this lambda captures nothing.
                                 window::ListProjects(reply, in.reqId);
                               }});
  registerRow("openOnComputer",
              {Mode::kTask, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                 window::OpenOnComputer(*m, reply, in.reqId, in.windowId);
               }});
  registerRow("checkSession", {Mode::kTask, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                                 window::CheckSession(*m, reply, in.reqId, in.windowId);
                               }});
  registerRow("takeoverSession",
              {Mode::kTask, [m](Session& s, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                 // The client id names who takes over; it is read when the task runs, not when the
                 // request arrives.
                 window::TakeoverSession(*m, reply, in.reqId, in.windowId, s.clientID);
               }});
}

}  // namespace zvt::session
