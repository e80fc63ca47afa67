/*
 * Supplies the account side of a turn by assigning functions to the shared turn hooks, so turn
 * code gets the engine and the login explanation through those hooks.
 */
#include "server/window/accounts/turnhooks.hpp"

#include "server/window/accounts/runtime/install.hpp"
#include "server/window/accounts/runtime/runtime.hpp"
#include "server/window/lifecycle/engineswitch.hpp"
#include "server/window/lifecycle/models.hpp"
#include "server/window/turn/turnhooks.hpp"

namespace zvt::window {

std::string accountErrorMessage(Manager& m, Window& w, const std::string& engine, const std::string& error) {
  const bool gone = claudeLoginGone(error);
  // A lost login is tested first and wins when an error matches both checks.
  if (!gone && !claudeNeedsVerification(error)) return {};
  const bool pinned = !w.engineOf().empty();
  const std::string locale = w.localeOf();
  if (!gone) return accountVerifyMessage(locale, engine, pinned);
  // A verification error has already returned, so it leaves the cached sign-in status alone.
  invalidateAccountEmail(m, engine);
  return accountLoginMessage(locale, engine, pinned);
}

void installAccountHooks() {
  auto& h = turnHooks();
  h.effectiveEngine = [](Manager& m, Window& w) { return effectiveEngine(m, w); };
  h.accountErrorMessage = accountErrorMessage;
  deviceInfoHook() = [](Manager& m) { broadcastDeviceInfo(m); };
}

}  // namespace zvt::window
