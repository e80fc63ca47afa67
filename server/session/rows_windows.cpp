#include "server/session/rows_windows.hpp"

#include "server/session/session.hpp"
#include "server/window/options.hpp"

namespace zvt::session {

using protocol::Inbound;

void registerWindowRows(window::Manager* m) {
  auto row = [m](auto op) {
    return Row{Mode::kInline, [m, op](Session& s, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                 op(*m, s, reply, in);
               }};
  };
  registerRow("setWindowOpts", row([](window::Manager& m, Session& s, const ReplyFn&, const Inbound& in) {
                // A session limited to one window may not change how tools are approved: it
                // keeps the window's current mode rather than clearing it.
                std::string perm = in.permMode;
                if (!s.scopeWin.empty()) {
                  auto w = m.get(in.windowId);
                  perm = w ? w->opts().permMode : "";
                }
                window::SetWindowOpts(m, in.windowId, in.model, in.effort, in.verbosity, perm);
              }));
  registerRow("renameWindow", row([](window::Manager& m, Session&, const ReplyFn& r, const Inbound& in) {
                window::RenameWindow(m, r, in.windowId, in.payload);
              }));
  registerRow("setPinned", row([](window::Manager& m, Session&, const ReplyFn&, const Inbound& in) {
                window::SetPinned(m, in.pinned, in.groupId.empty() ? in.windowId : "");
              }));
  registerRow("adoptPins", row([](window::Manager& m, Session&, const ReplyFn& r, const Inbound& in) {
                window::AdoptPins(m, r, in.windowIds, in.reqId);
              }));
  registerRow("reorderWindows", row([](window::Manager& m, Session&, const ReplyFn&, const Inbound& in) {
                window::ReorderWindows(m, in.order);
              }));
  registerRow("setWindowWrap", row([](window::Manager& m, Session&, const ReplyFn&, const Inbound& in) {
                window::SetWindowWrap(m, in.windowId, in.enabled, in.prefix, in.suffix);
              }));
  registerRow("setWrapItems", row([](window::Manager& m, Session&, const ReplyFn&, const Inbound& in) {
                window::SetWrapItems(m, in.wrapItems);
              }));
}

}  // namespace zvt::session
