#include "server/session/rows_devtools.hpp"

#include "server/session/session.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/checklist/checklist.hpp"
#include "server/window/devproc/devproc.hpp"
#include "server/window/hooks/hooks.hpp"
#include "server/window/mcp/mcp.hpp"

namespace zvt::session {

using protocol::Inbound;

void registerDevToolRows(window::Manager* m) {
  registerRow("runProcess", {Mode::kInline, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                               window::RunProcess(*m, reply, in.windowId, in.payload);
                             }});
  registerRow("stopProcess", {Mode::kInline, [m](Session&, const base::Context&, const ReplyFn&, const Inbound& in) {
                                window::StopProcess(*m, in.windowId);
                              }});
  registerRow("hookList", {Mode::kInline, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                             window::ListHooks(*m, reply, in.reqId);
                           }});
  registerRow("hookAdd", {Mode::kInline, [m](Session&, const base::Context&, const ReplyFn&, const Inbound& in) {
                            window::AddHook(*m, in.hook);
                          }});
  registerRow("hookRemove", {Mode::kInline, [m](Session&, const base::Context&, const ReplyFn&, const Inbound& in) {
                               window::RemoveHook(*m, in.hookName);
                             }});
  registerRow("hookToggle", {Mode::kInline, [m](Session&, const base::Context&, const ReplyFn&, const Inbound& in) {
                               window::ToggleHook(*m, in.hookName, in.enabled);
                             }});
  registerRow("mcpList", {Mode::kInline, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                            window::ListMCP(*m, reply, in.reqId);
                          }});
  registerRow("mcpAdd", {Mode::kInline, [m](Session&, const base::Context&, const ReplyFn&, const Inbound& in) {
                           window::AddMCP(*m, in.mcp);
                         }});
  registerRow("mcpRemove", {Mode::kInline, [m](Session&, const base::Context&, const ReplyFn&, const Inbound& in) {
                              window::RemoveMCP(*m, in.mcpName);
                            }});
  registerRow("mcpToggle", {Mode::kInline, [m](Session&, const base::Context&, const ReplyFn&, const Inbound& in) {
                              window::ToggleMCP(*m, in.mcpName, in.enabled);
                            }});
  registerRow("editChecklist",
              {Mode::kInline, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                 if (auto err = window::EditChecklist(*m, in.windowId, in.op, in.index, in.want, in.payload))
                   reply(protocol::ErrorK(in.reqId, in.windowId, err->key, err->args));
                 // Every client sees the file as it now is, after a refusal too.
                 window::PushChecklist(*m, in.windowId);
               }});
}

}  // namespace zvt::session
