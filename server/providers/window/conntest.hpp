// The provider connection test: one tiny request to the provider with the given key and
// model, over the network path the provider's engine would take.
#pragma once

#include <optional>
#include <string>

#include "server/providers/providers.hpp"
#include "server/window/accounts/runtime/routebook.hpp"
#include "server/window/core/manager.hpp"

namespace zvt::window {

void TestProviderVia(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& providerId,
                     const std::optional<protocol::ProviderSpec>& given, const std::optional<protocol::ProxyRoute>& route);

// How the test reaches the provider for a route: through its proxy hop, straight, or (with
// no rule at all) through the proxy the server's environment names.
base::Result<providers::TestClient> providerClientOn(const RouteBook::Upstream& route, bool providerDirect);
// The client for a saved provider, over the route of its id.
base::Result<providers::TestClient> providerHTTPClient(Manager& m, const std::string& id, bool providerDirect);
// The installed claude's version, asked once per process; "2.1.286" when it says none.
std::string localClaudeVersion();
// A test of a saved provider may change only the key, the model and the direct flag.
bool savedTestOverridesOK(const protocol::ProviderSpec& given, const providers::Instance& saved);

}  // namespace zvt::window
