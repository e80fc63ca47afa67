// The node runtime's public calls, all on the one process-wide pool.
#include "server/egress/xray.hpp"

#include <mutex>

#include "server/egress/xray_pool.hpp"

namespace zvt::egress {

using base::Error;
using base::Result;
using base::Status;

namespace {

std::mutex g_pool_mu;
// Callers hold g_pool_mu. As a function-local static the slot is built on first use, so it can be
// reached during static initialization too.
std::shared_ptr<xrayPool>& poolSlot() {
  static std::shared_ptr<xrayPool> p;
  return p;
}

void installDialer() {
  // The pool is looked up at each dial, not captured here, so a pool put in by setPoolForTest()
  // serves the next dial.
  set_node_dialer([](const base::Context& ctx, std::string_view target, const Node& n) {
    return thePool()->dialNode(ctx, target, n);
  });
}

// The hook is in place as soon as the node runtime is part of the program.
const bool g_dialer_installed = (installDialer(), true);

}  // namespace

// Returns an owning copy, which keeps the pool alive for the caller once the lock is dropped.
std::shared_ptr<xrayPool> thePool() {
  std::lock_guard lk(g_pool_mu);
  auto& p = poolSlot();
  if (!p) p = std::make_shared<xrayPool>(xrayOptions{}, pinnedAssets(), xraySources());
  return p;
}

void setPoolForTest(std::shared_ptr<xrayPool> p) {
  std::lock_guard lk(g_pool_mu);
  poolSlot() = std::move(p);
}

void SetNodeHome(const std::string& dir) {
  (void)g_dialer_installed;
  installDialer();
  thePool()->SetNodeHome(dir);
}
void StopNodes() { thePool()->StopNodes(); }
void PrefetchNodes() { thePool()->PrefetchNodes(); }
bool NodeReady() { return thePool()->NodeReady(); }
void SetNodeFetch(std::function<std::shared_ptr<HttpTransport>()> fn) { thePool()->SetNodeFetch(std::move(fn)); }

std::optional<coreGap> NodeCoreGap(const Node& node) { return thePool()->coreGapFor(node); }

Status PrepareNode(const base::Context& ctx, const Node& node) {
  // Passing true keeps ensure() from adding its own time limit. The handle is dropped here; the
  // pool holds on to the core for later dials.
  auto p = thePool()->ensure(ctx, true, node);
  if (!p) return base::Fail(p.error());
  return base::Ok();
}

Error NodeFailure(Clock::time_point since, const Error& err, const Node& node) {
  return thePool()->NodeFailure(since, err, node);
}

}  // namespace zvt::egress
