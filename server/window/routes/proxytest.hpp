// Testing a proxy or node: where its traffic leaves (address, place, provider), how long the
// lookup took, whether three sites answer through it, or one English sentence saying what
// to fix. Results of book entries are kept in the book while the entry is unchanged.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "server/egress/http_transport.hpp"
#include "server/egress/upstream.hpp"
#include "server/protocol/inbound.hpp"
#include "server/protocol/records.hpp"
#include "server/window/core/manager.hpp"
#include "server/window/routes/geoparse.hpp"
#include "server/window/routes/proxybook.hpp"

namespace zvt::window::routes {

// An HTTP client: a transport and the limit of each of its requests.
struct probeClient {
  std::shared_ptr<egress::HttpTransport> transport;
  std::chrono::milliseconds perRequest{15'000};
};

struct egressSource {
  std::string url;
  geoParser parse;
};
// The geo-IP sources and the plain address echoes, from the endpoint settings.
std::vector<egressSource> exitTable();
std::vector<egressSource> echoTable();

// One source: at most 9 s within ctx, the body read up to 64 KiB, status 200, an IP address.
base::Result<geoInfo> fetchEgress(const base::Context& ctx, const probeClient& c, const std::string& url,
                                  const geoParser& parse);
// The sources in order within 20 s; the first success, else the first failure.
base::Result<geoInfo> probeEgress(const probeClient& c, const std::vector<egressSource>& table);

// After a failed lookup: a tunnel through the hop to a well-known host (12 s). The dial's
// error names the proxy's own fault; when it goes through, `err` is returned unchanged.
base::Error whyProxyFailed(const base::Error& err, const egress::Upstream& up);
std::string friendlyProxyError(const base::Error& err);
std::string friendlyNodeError(const base::Error& err);
// The three connectivity sites at once, 5 s each, in the table's order.
std::vector<protocol::ConnCheck> probeConnectivity(const probeClient& c);
// One line of at most 200 bytes (and "…" when cut).
std::string oneLineTrim(std::string_view text);

// The test itself, for any hop.
protocol::ProxyTestResult testUpstream(const egress::Upstream& up);
// Tests a book record; with an id, the result is kept while the book holds that entry unchanged.
protocol::ProxyTestResult testProxyRec(Manager& m, const proxyRec& rec);

// The replaceable test (tests count or fake it); testUpstream by default.
std::function<protocol::ProxyTestResult(const egress::Upstream&)>& upstreamTester();

// The `testProxy` request: the single-proxy setting's address (empty: the legacy entry).
void TestProxy(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& proxyUrl);

// The `testProxyEntry` request: an entry of the book (proxyId), possibly with unsaved
// edits (proxyEntry). The result is kept, and the table broadcast, only for the entry as saved.
void TestProxyEntry(Manager& m, const ReplyFn& reply, const protocol::Inbound& in);

// Texts answered before any network activity.
inline constexpr std::string_view kNoProxyToTest = "no proxy address to test — enter one first";
inline constexpr std::string_view kNotAProxyAddress =
    "that doesn't look like a proxy address (use host:port, or http://host:port)";
inline constexpr std::string_view kNeedsLogin = "The proxy needs a username and password — fill them in above.";

}  // namespace zvt::window::routes
