// Proxy nodes at work: the pinned Xray-core executable (fetched once, verified, kept under
// the state folder) and the pool of its processes, one per node behind a loopback SOCKS5
// inbound with random credentials.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "server/egress/http_transport.hpp"
#include "server/egress/node.hpp"
#include "server/egress/stream.hpp"
#include "server/egress/upstream.hpp"

namespace zvt::egress {

inline constexpr std::string_view kXrayRelease = "v26.11.9";

inline constexpr base::ErrorId ErrNodeNotSetUp{"node support is not set up"};
inline constexpr base::ErrorId ErrNodesUnsupported{"nodes are not supported on this computer"};
inline constexpr base::ErrorId ErrNodeDownload{"the component for nodes could not be downloaded"};
inline constexpr base::ErrorId ErrNodeDownloading{"the component for nodes is still downloading"};
inline constexpr base::ErrorId ErrNodeStart{"the component for nodes could not start"};
inline constexpr base::ErrorId ErrNodeCoreLacks{"the component for nodes on this computer cannot carry this node"};

// What this computer's core lacks for a node: "REALITY", "the XHTTP transport"; the core's
// label and what to install instead.
struct coreGap {
  std::string core{}, missing{}, install{};
};
// The gap of the core this run found, without looking for one; none when it carries the node
// or no core was found yet.
std::optional<coreGap> NodeCoreGap(const Node& node);

// The state folder; empty turns node support off. Kills the cores a crashed run left.
void SetNodeHome(const std::string& dir);
// Stops every core and waits at most 3 s in all for them to end.
void StopNodes();
// Fetches the executable in the background (at most 10 minutes); returns at once.
void PrefetchNodes();
// Whether the executable was verified or downloaded during this run.
bool NodeReady();
// What downloads go through; none (or a function answering none) is a direct connection.
void SetNodeFetch(std::function<std::shared_ptr<HttpTransport>()> fn);

// Starts or reuses the node's core within ctx (no limit of its own is added): the proxy test.
base::Status PrepareNode(const base::Context& ctx, const Node& node);
// The best explanation of a failed connection through `node` begun at `since`; err when none.
base::Error NodeFailure(Clock::time_point since, const base::Error& err, const Node& node);

// What a line of a core's log says went wrong; none for a line that explains nothing.
std::optional<DialError> classifyXray(std::string_view line);
// The user's text for a failure of the node runtime.
std::string nodeErrDetail(const base::Error& err);

}  // namespace zvt::egress
