#include "server/session/rows_git.hpp"

#include "server/session/rows_windows.hpp"
#include "server/session/session.hpp"
#include "server/window/git/git.hpp"

namespace zvt::session {

using protocol::Inbound;

void registerGitRows(window::Manager* m) {
  auto task = [m](auto op) {
    return Row{Mode::kTask, [m, op](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                 op(*m, reply, in);
               }};
  };
  registerRow("gitStatus", task([](window::Manager& m, const ReplyFn& r, const Inbound& in) {
                window::GitStatus(m, r, in.reqId, in.windowId);
              }));
  registerRow("gitDiff", task([](window::Manager& m, const ReplyFn& r, const Inbound& in) {
                window::GitDiff(m, r, in.reqId, in.windowId, in.path);
              }));
  registerRow("gitCommit", task([](window::Manager& m, const ReplyFn& r, const Inbound& in) {
                window::commit(m, r, in.reqId, in.windowId, in.payload, false, in.attachments);
              }));
  registerRow("gitCommitPush", task([](window::Manager& m, const ReplyFn& r, const Inbound& in) {
                window::commit(m, r, in.reqId, in.windowId, in.payload, true, in.attachments);
              }));
  registerRow("gitPush", task([](window::Manager& m, const ReplyFn& r, const Inbound& in) {
                window::GitPush(m, r, in.reqId, in.windowId);
              }));
  registerRow("gitPull", task([](window::Manager& m, const ReplyFn& r, const Inbound& in) {
                window::GitPull(m, r, in.reqId, in.windowId);
              }));
  registerRow("gitReset", task([](window::Manager& m, const ReplyFn& r, const Inbound& in) {
                window::GitReset(m, r, in.reqId, in.windowId, in.payload);
              }));
  registerRow("cloneRepo", task([deps = createDepsOf(m)](window::Manager& m, const ReplyFn& r, const Inbound& in) {
                window::CloneRepo(m, deps, r, in.reqId, in.windowId, in.payload);
              }));
  registerRow("installGit", task([](window::Manager& m, const ReplyFn& r, const Inbound& in) {
                window::InstallGit(m, r, in.reqId);
              }));
}

}  // namespace zvt::session
