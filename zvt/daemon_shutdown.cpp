// The orderly stop: what runs once serving has returned, and the clean-ups on the way out.
#include "base/context.hpp"
#include "base/error.hpp"
#include "server/egress/xray.hpp"
#include "server/group/window/host.hpp"
#include "server/window/core/cursorstore.hpp"
#include "server/window/record/sessionlist.hpp"
#include "server/window/turn/runloop.hpp"
#include "zvt/ctlsock.hpp"
#include "zvt/daemon_internal.hpp"
#include "zvt/streamwire.hpp"

namespace zvt::cli {

Cleanups::~Cleanups() {
  for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) (*it)();
}

StreamUnbind::~StreamUnbind() {
  setStreamManager(nullptr);
  window::setSessionEngineLookup(nullptr);
}

base::Status finishServing(const base::Status& served, const base::Context& root, const base::Context& serving,
                           const base::CancelFunc& cancel_serving, dcSessions& dcs, window::Manager& mgr) {
  // Turns end with the serving context; the Manager outlives every run loop.
  cancel_serving();
  dcs.closeAndWait();
  window::waitRunLoops(mgr);
  // Group changes of the last moments are written before the process ends.
  window::StopGroups(mgr);

  // On the way out.
  if (mgr.localTerms) mgr.localTerms->Shutdown();
  window::FlushCursors(mgr);
  egress::StopNodes();
  setCtlStatus(nullptr);
  setCtlCall(nullptr);
  setCtlOverview(nullptr);
  if (!served) return base::Fail(served.error());
  if (root.done() || serving.done()) return base::Fail(base::ErrCanceled, "context canceled");
  return base::Ok();
}

}  // namespace zvt::cli
