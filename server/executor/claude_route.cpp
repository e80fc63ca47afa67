/*
 * Adapts ApplyClaudeRoute to a RouteFunc: the returned function holds no state, passes a failure
 * on, and otherwise moves environment, settings, cleanup and prefix into a RouteSetup.
 */
#include "server/executor/claude_route.hpp"

#include "server/executor/netroute.hpp"

namespace zvt::executor {

RouteFunc NetRouteForClaude() {
  return [](const std::string& account, base::Environ env, std::string settings) -> base::Result<RouteSetup> {
    auto l = ApplyClaudeRoute(account, std::move(env), settings);
    if (!l) return base::Fail(l.error());
    RouteSetup s;
    s.env = std::move(l->env);
    s.settings = std::move(l->settings);
    s.cleanup = std::move(l->cleanup);
    s.prefix = std::move(l->prefix);
    return s;
  };
}

}  // namespace zvt::executor
