// Importing proxies and nodes into the book: subscription fetches through the default
// route, and the texts the import report shows.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "server/egress/stream.hpp"
#include "server/protocol/inbound.hpp"
#include "server/window/core/manager.hpp"
#include "server/window/routes/proxybook.hpp"

namespace zvt::window::routes {

inline constexpr base::ErrorId ErrSubscriptionFetch{"subscription could not be fetched"};
inline constexpr size_t kSubscriptionMax = size_t{2} << 20;
inline constexpr int kSubscriptionTimeoutSeconds = 15;
inline constexpr size_t kImportTextMax = size_t{1} << 20;
inline constexpr size_t kImportFetches = 5;
inline constexpr size_t kBookEntriesMax = 300;
inline constexpr size_t kEntryNameMax = 40;  // code points, with the "…"

// importProxyNodes: the pasted text and up to five of the subscriptions it names read into
// new book entries; replies once (proxyImported or an error frame).
void ImportProxyNodes(Manager& m, const ReplyFn& reply, const protocol::Inbound& in);

// The body of one subscription, through the default route (never direct when that route
// is refused). A direct fetch resolves the name first and refuses loopback and unspecified
// addresses, then connects to the address it checked.
base::Result<std::string> fetchSubscription(Manager& m, const std::string& url);
// The host shown for a subscription that failed: without the port, "?" when there is none.
std::string subHost(std::string_view url);
// The kind shown for an added entry: a node's label, else the scheme in upper case.
std::string proxyKindText(const proxyRec& rec);

// A direct TCP connection to host:port whose every address is neither loopback nor
// unspecified; the connection goes to an address that was checked.
base::Result<egress::StreamPtr> dialPublic(const base::Context& ctx, std::string_view addr);

}  // namespace zvt::window::routes
