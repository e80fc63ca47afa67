#include "server/session/rows_memory.hpp"

#include "server/session/session.hpp"
#include "server/window/core/compactat.hpp"
#include "server/window/memory/forget.hpp"
#include "server/window/memory/memlib.hpp"
#include "server/window/memory/memory.hpp"

namespace zvt::session {

using protocol::Inbound;

void registerMemoryRows(window::Manager* m) {
  auto task = [](auto fn) {
    return Row{Mode::kTask, [fn](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                 fn(reply, in);
               }};
  };
  registerRow("setCompactAt", {Mode::kInline, [m](Session&, const base::Context&, const ReplyFn& r, const Inbound& in) {
                                 window::SetCompactAt(*m, r, in.reqId, in.compactAtWan);
                               }});
  registerRow("setWindowCompactAt",
              {Mode::kInline, [m](Session&, const base::Context&, const ReplyFn&, const Inbound& in) {
                 window::SetWindowCompactAt(*m, in.windowId, in.enabled, in.compactAtWan);
               }});
  // A forget rewrites a whole transcript and waits for the window's engine to close.
  registerRow("forgetFrom", task([m](const ReplyFn& r, const Inbound& in) {
                window::ForgetFrom(*m, r, in.reqId, in.windowId, in.uids, in.newWindowId);
              }));
  registerRow("forgetTurns", task([m](const ReplyFn& r, const Inbound& in) {
                window::ForgetTurns(*m, r, in.reqId, in.windowId, in.turns, in.newWindowId);
              }));
  registerRow("memoryList", task([m](const ReplyFn& r, const Inbound& in) { window::MemoryList(*m, r, in.reqId); }));
  registerRow("memorySave",
              task([m](const ReplyFn& r, const Inbound& in) { window::MemorySave(*m, r, in.reqId, in.windowId); }));
  registerRow("memoryAdd", task([m](const ReplyFn& r, const Inbound& in) {
                window::MemoryAdd(*m, r, in.reqId, in.path, in.name);
              }));
  registerRow("memoryRename", task([m](const ReplyFn& r, const Inbound& in) {
                window::MemoryRename(*m, r, in.reqId, in.name, in.newName);
              }));
  registerRow("memoryDelete",
              task([m](const ReplyFn& r, const Inbound& in) { window::MemoryDelete(*m, r, in.reqId, in.name); }));
  registerRow("importMemory", task([m](const ReplyFn& r, const Inbound& in) {
                window::ImportMemory(*m, r, in.reqId, in.dir, in.path, in.name);
              }));
  // Export only looks a file up.
  registerRow("exportMemory",
              Row{Mode::kInline, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                    window::ExportMemory(*m, reply, in.reqId, in.windowId);
                  }});
}

}  // namespace zvt::session
