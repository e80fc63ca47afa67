#include "server/window/routes/proxytest.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/strings.hpp"
#include "server/egress/endpoints.hpp"
#include "server/egress/xray.hpp"
#include "server/window/routes/proxyroutes.hpp"

namespace zvt::window::routes {

namespace json = boost::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr size_t kBodyMax = 64 * 1024;
constexpr size_t kTextMax = 200;

int64_t sinceMs(SteadyClock::time_point t0) {
  return std::chrono::duration_cast<milliseconds>(SteadyClock::now() - t0).count();
}

bool isIP(const std::string& s) {
  in_addr a4;
  in6_addr a6;
  return inet_pton(AF_INET, s.c_str(), &a4) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

bool contains(std::string_view hay, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (hay.find(n) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::vector<egressSource> exitTable() {
  const auto ep = egress::endpoints();
  const geoParser parsers[] = {parseIPWho, parseIPInfo, parseIPAPI};
  std::vector<egressSource> out;
  for (size_t i = 0; i < ep.geo.size() && i < 3; ++i) out.push_back({ep.geo[i], parsers[i]});
  return out;
}

std::vector<egressSource> echoTable() {
  std::vector<egressSource> out;
  for (auto& u : egress::endpoints().realEcho) out.push_back({u, parseBareIP});
  return out;
}

// ---- the lookup ----

base::Result<geoInfo> fetchEgress(const base::Context& ctx, const probeClient& c, const std::string& url,
                                  const geoParser& parse) {
  auto [rctx, cancel] = ctx.with_timeout(std::min<SteadyClock::duration>(seconds(9), c.perRequest));
  struct Release {
    base::CancelFunc f;
    ~Release() { f(); }
  } release{cancel};
  egress::HttpRequest req;
  req.url = url;
  req.headers = {{"User-Agent", "curl/8"}};
  auto resp = ZVT_TRY(c.transport->RoundTrip(rctx, req));
  std::string body;
  base::Status readErr;
  char buf[8192];
  while (body.size() < kBodyMax) {
    auto n = resp->read(buf, std::min(sizeof buf, kBodyMax - body.size()));
    if (!n) {
      readErr = base::Fail(n.error());
      break;
    }
    if (*n == 0) break;
    body.append(buf, *n);
  }
  resp->abort();
  if (!readErr) return base::Fail(readErr.error());
  if (resp->status != 200) return base::Failf("HTTP {}", resp->status);
  auto g = ZVT_TRY(parse(body));
  if (!isIP(g.query)) return base::Fail(ErrNoIPInReply, ErrNoIPInReply.name);
  return g;
}

base::Result<geoInfo> probeEgress(const probeClient& c, const std::vector<egressSource>& table) {
  auto [ctx, cancel] = base::Context::Background().with_timeout(seconds(20));
  std::optional<base::Error> first;
  for (const auto& src : table) {
    auto g = fetchEgress(ctx, c, src.url, src.parse);
    if (g) {
      cancel();
      return g;
    }
    if (!first) first = g.error();
    if (ctx.done()) break;
  }
  cancel();
  return base::Fail(first.value_or(base::Error("no lookup source is set")));
}

// ---- explaining failures ----

base::Error whyProxyFailed(const base::Error& err, const egress::Upstream& up) {
  auto [ctx, cancel] = base::Context::Background().with_timeout(seconds(12));
  auto s = up.Dial(ctx, egress::endpoints().whyHost);
  cancel();
  if (!s) return s.error();
  (*s)->close();
  return err;
}

std::string friendlyProxyError(const base::Error& err) {
  const std::string t = base::ascii_lower(err.message());
  if (err.is(egress::ErrWrongType))
    return "Something answers there, but it isn't this type of proxy — try another type (http / https / socks5).";
  if (err.is(egress::ErrRefused)) return "The proxy works but won't connect out — check that it allows this traffic.";
  if (contains(t, {"cannot resolve the proxy host"})) return "That hostname doesn't resolve — check the address for typos.";
  if (contains(t, {"connection refused"}))
    return "Nothing is listening at that address — is the proxy running, and is the port right?";
  if (contains(t, {"timeout", "timed out", "deadline exceeded"}))
    return "The proxy did not answer in time — wrong host/port, or it's unreachable from this computer.";
  if (contains(t, {"no such host"})) return "That hostname doesn't resolve — check the address for typos.";
  if (err.is(egress::ErrLoginRejected) || contains(t, {"proxy authentication", "407"})) return std::string(kNeedsLogin);
  if (contains(t, {"unsupported protocol scheme"})) return "Unsupported proxy type — use http://, https:// or socks5://.";
  if (contains(t, {"malformed", "invalid"}))
    return "That address isn't a valid proxy URL — use host:port, or http://host:port.";
  return oneLineTrim(err.message());
}

std::string friendlyNodeError(const base::Error& err) {
  auto d = egress::DialError::from(err);
  const std::string detail = d ? d->Detail : "";
  if (contains(detail, {"through a VPN"}))
    return "A VPN on this computer took the connection to the node — turn the VPN off and test again, or let it "
           "connect to the node directly.";
  if (err.is(egress::ErrNodeDownloading)) return "The component for nodes is still downloading — try again in a minute.";
  if (err.is(egress::ErrNodeDownload))
    return "The component for nodes could not be downloaded — check this computer's network.";
  if (err.is(egress::ErrNodesUnsupported)) return "Nodes are not supported on this computer.";
  if (err.is(egress::ErrNodeCoreLacks)) {
    // "<sentinel>: v2ray 4.34.0 lacks REALITY; install Xray": the missing feature and the remedy.
    std::string why = err.message();
    const std::string head = std::string(egress::ErrNodeCoreLacks.name) + ": ";
    if (why.starts_with(head)) why.erase(0, head.size());
    return "The component for nodes on this computer cannot carry this node: " + why +
           " from the system's packages, or use another node.";
  }
  if (err.is(egress::ErrNodeStart) || err.is(egress::ErrNodeNotSetUp)) return "The component for nodes could not start.";
  if (err.is(egress::ErrLoginRejected)) return "The node rejected the connection — check its public key and short ID.";
  if (contains(detail, {"self-signed"}))
    return "The node's certificate is not trusted: it is self-signed — a node that needs \"allow insecure\" can't be "
           "used here.";
  if (contains(detail, {"certificate"})) return "The node's certificate is not trusted — check its SNI.";
  if (contains(detail, {"TLS"})) return "The TLS handshake with the node failed — check its SNI and settings.";
  if (contains(detail, {"refused", "resolve", "timed out", "unreachable"})) return friendlyProxyError(err);
  return "The node closed the connection — its user ID, password or settings may be wrong.";
}

std::string oneLineTrim(std::string_view in) {
  std::string s(in);
  std::replace(s.begin(), s.end(), '\n', ' ');
  std::replace(s.begin(), s.end(), '\r', ' ');
  s = std::string(base::trim_space(s));
  if (s.size() > kTextMax) s = std::string(base::truncate_utf8_bytes(s, kTextMax)) + "…";
  return s;
}

std::vector<protocol::ConnCheck> probeConnectivity(const probeClient& c) {
  const auto sites = egress::endpoints().conn;
  std::vector<protocol::ConnCheck> out(sites.size());
  std::vector<std::thread> tasks;
  for (size_t i = 0; i < sites.size(); ++i) {
    tasks.emplace_back([&, i] {
      auto& r = out[i];
      r.name = sites[i].name;
      r.url = sites[i].url;
      auto [ctx, cancel] = base::Context::Background().with_timeout(
          std::min<SteadyClock::duration>(seconds(5), c.perRequest));
      const auto t0 = SteadyClock::now();
      egress::HttpRequest req;
      req.url = r.url;
      req.headers = {{"User-Agent", "curl/8"}};
      auto resp = c.transport->RoundTrip(ctx, req);
      r.latencyMs = sinceMs(t0);
      cancel();
      if (!resp) {
        r.err = oneLineTrim(resp.error().message());
        return;
      }
      (*resp)->abort();
      r.ok = true;
      r.status = (*resp)->status;
    });
  }
  for (auto& t : tasks) t.join();
  return out;
}

// ---- the test ----

protocol::ProxyTestResult testUpstream(const egress::Upstream& up) {
  protocol::ProxyTestResult r;
  if (!up.Check()) {
    r.err = std::string(kNotAProxyAddress);
    return r;
  }
  auto ready = egress::Clock::now();
  if (up.IsNode()) {
    auto [ctx, cancel] = base::Context::Background().with_timeout(seconds(20));
    auto st = egress::PrepareNode(ctx, up.Node);
    cancel();
    if (!st) {
      r.err = friendlyNodeError(st.error());
      return r;
    }
    ready = egress::Clock::now();
  }
  egress::HttpTransportOptions o;
  o.keep_alive = true;
  probeClient c{egress::make_http_transport(up, o), milliseconds(15'000)};
  struct Idle {
    std::shared_ptr<egress::HttpTransport> t;
    ~Idle() { t->CloseIdle(); }
  } idle{c.transport};
  const auto t0 = SteadyClock::now();
  auto g = probeEgress(c, exitTable());
  r.latencyMs = sinceMs(t0);
  if (!g) {
    r.err = up.IsNode() ? friendlyNodeError(egress::NodeFailure(ready, g.error(), up.Node))
                        : friendlyProxyError(whyProxyFailed(g.error(), up));
    return r;
  }
  r.ok = true;
  r.ip = g->query;
  r.country = g->countryCode;
  r.countryName = g->country;
  r.city = g->city;
  r.tz = g->timezone;
  r.isp = g->isp;
  r.org = g->org;
  r.asn = g->as;
  r.conn = probeConnectivity(c);
  return r;
}

std::function<protocol::ProxyTestResult(const egress::Upstream&)>& upstreamTester() {
  static std::function<protocol::ProxyTestResult(const egress::Upstream&)> f = testUpstream;
  return f;
}

protocol::ProxyTestResult testProxyRec(Manager& m, const proxyRec& rec) {
  const egress::Upstream up = rec.hop();
  protocol::ProxyTestResult r = upstreamTester()(up);
  if (!rec.id.empty()) {
    auto& b = proxyBookOf(m);
    base::MutexLock l(b.mu);
    if (const proxyRec* p = b.data.find(rec.id); p && p->hop() == up) {
      const auto ms = std::chrono::duration_cast<milliseconds>(m.now().time_since_epoch()).count();
      b.tests[rec.id] = {ms, r};
    }
  }
  return r;
}

namespace {

// The entry the single-proxy setting shows (the same rule as its address).
std::optional<proxyRec> legacyRecLocked(const proxyBook& b) REQUIRES(b.mu) {
  std::string id = b.data.legacy;
  if (id.empty() && b.data.def.mode == "proxy") id = b.data.def.proxyId;
  const proxyRec* p = b.data.find(id);
  if (!p) return std::nullopt;
  return *p;
}

void replyTest(const ReplyFn& reply, const std::string& reqId, protocol::ProxyTestResult r) {
  protocol::Outbound f;
  f.type = "proxyTest";
  f.reqId = reqId;
  f.proxyTest = std::move(r);
  reply(f);
}

protocol::ProxyTestResult failed(std::string_view why) {
  protocol::ProxyTestResult r;
  r.err = std::string(why);
  return r;
}

}  // namespace

void TestProxy(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& proxyUrl) {
  std::optional<proxyRec> legacy;
  {
    auto& b = proxyBookOf(m);
    base::MutexLock l(b.mu);
    legacy = legacyRecLocked(b);
  }
  if (base::trim_space(proxyUrl).empty()) {
    if (!legacy) return replyTest(reply, reqId, failed(kNoProxyToTest));
    return replyTest(reply, reqId, testProxyRec(m, *legacy));
  }
  auto rec = proxyFromURL(proxyUrl);
  if (!rec) return replyTest(reply, reqId, failed(kNotAProxyAddress));
  if (rec->pass == "******") {
    // The masked password is the stored one only for the host it was stored for.
    if (!legacy || !base::iequals_ascii(legacy->host, rec->host)) return replyTest(reply, reqId, failed(kNeedsLogin));
    rec->pass = legacy->pass;
  }
  rec->id.clear();
  if (legacy && legacy->hop() == rec->hop()) rec->id = legacy->id;
  replyTest(reply, reqId, testProxyRec(m, *rec));
}

void TestProxyEntry(Manager& m, const ReplyFn& reply, const protocol::Inbound& in) {
  base::Result<proxyRec> rec = base::Fail(base::Error(ErrNoSuchProxy, ErrNoSuchProxy.name));
  {
    auto& b = proxyBookOf(m);
    base::MutexLock l(b.mu);
    const proxyRec* stored = b.data.find(in.proxyId);
    if (in.proxyEntry) {
      rec = b.mergeEntryLocked(in.proxyEntry);
      // Unsaved or changed settings are tested, not kept.
      if (rec) {
        const proxyRec* same = b.data.find(rec->id);
        if (!same || !(same->hop() == rec->hop())) rec->id.clear();
      }
    } else if (stored) {
      rec = *stored;
    }
  }
  if (!rec) return reply(proxyErrFrame(in.reqId, rec.error()));
  protocol::ProxyTestResult r = testProxyRec(m, *rec);
  if (!rec->id.empty()) {
    protocol::Outbound table;
    table.type = "proxyRoutes";
    table.proxyRoutes = proxyRoutes(m);
    m.broadcast(std::move(table));
  }
  protocol::Outbound f;
  f.type = "proxyTest";
  f.reqId = in.reqId;
  f.proxyTest = std::move(r);
  f.proxyId = rec->id;
  reply(f);
}

}  // namespace zvt::window::routes
