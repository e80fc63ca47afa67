/*
 * Connects the window requests of a client to the window lifecycle functions. Most rows go through
 * a small adapter that turns a function of manager, session, reply and request into an inline row;
 * openWindow, which needs the session context, and revokeConsent, which runs as a task, are built
 * by hand. The dependencies for creating windows are gathered once at registration and copied into
 * the newWindow handler. The rows keep the raw manager pointer, so they hold no claim on its
 * lifetime.
 */
#include "server/session/rows_windows.hpp"

#include "server/session/session.hpp"
#include "server/window/files/files.hpp"
#include "server/group/window/host.hpp"
#include "server/window/lifecycle/close.hpp"
#include "server/window/lifecycle/engineswitch.hpp"
#include "server/window/lifecycle/models.hpp"
#include "server/window/lifecycle/options.hpp"
#include "server/window/lifecycle/quickdir.hpp"
#include "server/window/lifecycle/replace.hpp"
#include "server/window/sessionwatch/sessionwatch.hpp"

namespace zvt::session {

using protocol::Inbound;

// The callbacks share one Files object, made from the browse root as it is now; a later change of
// `m->browseRoot` does not reach it. The others go through `m` on each call and so see its current
// state.
window::CreateDeps createDepsOf(window::Manager* m) {
  auto files = std::make_shared<window::Files>(m->browseRoot);
  window::CreateDeps deps{
      [files](const std::string& dir) { return files->validateDir(dir); },
      [m](const std::string& engine) { return window::cachedModels(*m, engine); },
      [m]() { return window::quickWindowDir(*m, m->now()); },
      nullptr,
  };
  // A null executor, or one that is not a Multi, fails the cast and leaves `deps.enabled` as it
  // was initialised. The captured raw pointer relies on `m->exec` keeping that same executor
  // alive.
  if (auto* multi = dynamic_cast<window::Multi*>(m->exec.get()))
    deps.enabled = [multi](const std::string& engine) { return multi->Enabled(engine); };
  return deps;
}

void registerWindowRows(window::Manager* m) {
  // Adapts an operation that needs neither the context nor a task. The inner lambda copies `op`,
  // because the row outlives this function.
  auto row = [m](auto op) {
    return Row{Mode::kInline, [m, op](Session& s, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                 op(*m, s, reply, in);
               }};
  };
  const window::CreateDeps deps = createDepsOf(m);
  registerRow("newWindow", row([deps](window::Manager& m, Session&, const ReplyFn& r, const Inbound& in) {
                window::NewWindowRequest req;
                req.windowId = in.windowId;
                req.dir = in.dir;
                req.title = in.title;
                req.fork = in.fork;
                req.session = in.session;
                req.engine = in.engine;
                req.consent = in.consent;
                // The request is moved in, while `replaces` travels beside it as a separate
                // argument.
                window::NewWindowReplacing(m, deps, r, std::move(req), in.replaces);
              }));
  registerRow("openWindow",
              Row{Mode::kInline, [m](Session& s, const base::Context& ctx, const ReplyFn& r, const Inbound& in) {
                    m->NoteWindowLocale(in.windowId, s.localeOf());
                    window::OpenWindowWith(*m, r, in.windowId, {in.histSig, in.leafUid, s.clientID, in.resume});
                    // A peek gets the window's content but leaves the watch alone: startWatch
                    // would first cancel the one the session has on another window.
                    if (in.peek) return;
                    // Starting a watch ends the previous one, so a session follows one window at a
                    // time. The id is copied into the lambda, and the context it receives is
                    // cancelled when the watch stops or the session's own context ends.
                    s.startWatch(ctx, in.windowId, [m, id = in.windowId](const base::Context& c) {
                      window::StartWatchWindow(*m, c, id);
                    });
                  }});
  registerRow("closeWindow", row([](window::Manager& m, Session&, const ReplyFn&, const Inbound& in) {
                window::CloseWindow(m, in.windowId, in.purge);
              }));
  registerRow("setWindowEngine", row([](window::Manager& m, Session&, const ReplyFn& r, const Inbound& in) {
                window::SetWindowEngineWithConsent(m, r, in.reqId, in.windowId, in.engine, in.payload, in.consent);
              }));
  // Runs as a task, away from the session's request loop, and sends no answer.
  registerRow("revokeConsent", {Mode::kTask, [m](Session&, const base::Context&, const ReplyFn&, const Inbound& in) {
                                  window::RevokeProviderConsent(*m, in.consent);
                                }});
  registerRow("refreshModels", row([](window::Manager& m, Session&, const ReplyFn& r, const Inbound& in) {
                window::RefreshModels(m, r, in.reqId, in.engine);
              }));
  registerRow("setWindowOpts", row([](window::Manager& m, Session& s, const ReplyFn&, const Inbound& in) {
                // A session limited to one window may not change how tools are approved: it
                // keeps the window's current mode rather than clearing it.
                std::string perm = in.permMode;
                // Whatever mode a scoped session sent is replaced by the window's own, while
                // model, effort and verbosity still pass through. For example, a request with
                // another mode on a window in mode "x" is applied with "x"; an unknown window
                // gives an empty mode.
                if (!s.scopeWin.empty()) {
                  auto w = m.get(in.windowId);
                  perm = w ? w->opts().permMode : "";
                }
                window::SetWindowOpts(m, in.windowId, in.model, in.effort, in.verbosity, perm);
              }));
  registerRow("renameWindow", row([](window::Manager& m, Session&, const ReplyFn& r, const Inbound& in) {
                // The new title travels in `payload`, not in the `title` field that newWindow
                // uses.
                window::RenameWindow(m, r, in.windowId, in.payload);
              }));
  registerRow("setPinned", row([](window::Manager& m, Session&, const ReplyFn&, const Inbound& in) {
                // One request type serves windows and groups, so both ids are passed on.
                window::SetPinned(m, in.pinned, in.windowId, in.groupId);
              }));
  registerRow("adoptPins", row([](window::Manager& m, Session&, const ReplyFn& r, const Inbound& in) {
                window::AdoptPins(m, r, in.windowIds, in.groupIds, in.reqId);
              }));
  registerRow("reorderWindows", row([](window::Manager& m, Session&, const ReplyFn&, const Inbound& in) {
                window::ReorderWindows(m, in.order);
              }));
  registerRow("setWindowWrap", row([](window::Manager& m, Session&, const ReplyFn&, const Inbound& in) {
                window::SetWindowWrap(m, in.windowId, in.enabled, in.prefix, in.suffix);
              }));
  registerRow("setWrapItems", row([](window::Manager& m, Session&, const ReplyFn&, const Inbound& in) {
                // Replaces no single window's setting: the list goes to the manager without a
                // window id, unlike setWindowWrap.
                window::SetWrapItems(m, in.wrapItems);
              }));
}

}  // namespace zvt::session
