/*
 * Imports proxy entries from pasted text: it parses the text, downloads the subscriptions named in
 * it, adds what is new to the proxy book and reports the outcome. Downloads run before the book is
 * locked. They follow redirects by hand so that each new address is checked, and on a direct
 * connection the resolved addresses are checked as well. The book is changed, saved and applied
 * under its lock, and put back as it was if saving fails. Replies and the broadcast go out after
 * the lock is released.
 */
#include "server/window/routes/importnodes.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "server/egress/http_transport.hpp"
#include "server/egress/nodeimport/importer.hpp"
#include "server/egress/xray.hpp"
#include "server/protocol/frames.hpp"
#include "server/egress/upstream.hpp"
#include "server/window/routes/proxyroutes.hpp"
#include "server/window/routes/resolve.hpp"

namespace zvt::window::routes {
namespace {

// The host of an address, IPv6 without brackets; none when it is not an http(s) URL with a
// host.
std::optional<std::string> webHost(const boost::urls::url_view& u) {
  std::string scheme = base::ascii_lower(u.scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string host = u.host_type() == boost::urls::host_type::ipv6 ? u.host_ipv6_address().to_string() : u.host();
  if (host.empty()) return std::nullopt;
  return host;
}

// Looks only at the host as written. A name that resolves to this computer is caught later by
// dialPublic when the fetch is direct.
bool fetchable(const boost::urls::url_view& u) {
  auto host = webHost(u);
  return host && !egress::IsLoopback(*host);
}

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Header names compare without regard to case. The first match wins, and a missing header gives an
// empty string.
std::string header(const egress::Headers& hs, std::string_view name) {
  for (const auto& [k, v] : hs) {
    if (base::iequals_ascii(k, name)) return v;
  }
  return {};
}

bool loopbackOrUnspecified(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    return (a >> 24) == 127 || a == 0;
  }
  if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a)) return true;
    // An IPv4 address can come wrapped in IPv6, such as ::ffff:127.0.0.1. Its four bytes sit at 12
    // to 15, and the plain IPv6 tests above do not recognise it.
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      return a.s6_addr[12] == 127 || (a.s6_addr[12] == 0 && a.s6_addr[13] == 0 && a.s6_addr[14] == 0 && a.s6_addr[15] == 0);
    }
    return false;
  }
  return true;  // no other family is dialled
}

}  // namespace

// Resolves the name once, checks the results, then dials them as numeric addresses. Dialling by
// name would mean a second lookup whose answer nobody has checked.
base::Result<egress::StreamPtr> dialPublic(const base::Context& ctx, std::string_view addr) {
  std::string host, port;
  if (!egress::split_host_port(addr, host, port)) return base::Fail(ErrSubscriptionFetch, ErrSubscriptionFetch.name);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return base::Failf("lookup {}: {}", host, ::gai_strerror(rc));
  }
  std::vector<std::string> checked;
  bool refused = false;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (loopbackOrUnspecified(ai->ai_addr)) {
      refused = true;
      break;
    }
    char buf[INET6_ADDRSTRLEN] = {};
    // Families other than IPv4 and IPv6 were refused above, so whatever is not AF_INET here is
    // IPv6.
    const void* a = ai->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                                             : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    if (::inet_ntop(ai->ai_family, a, buf, sizeof buf) != nullptr) checked.push_back(egress::join_host_port(buf, port));
  }
  ::freeaddrinfo(res);
  // A name that also points at this computer is refused whole: which address a later
  // lookup gives is not ours to choose.
  if (refused || checked.empty()) return base::Fail(ErrSubscriptionFetch, ErrSubscriptionFetch.name);
  // Addresses are tried in the resolver's order. The list is not empty at this point, so if none
  // connects, last holds the error of the final attempt.
  base::Error last;
  for (const auto& a : checked) {
    auto s = egress::dial_tcp(ctx, a);
    if (s) return s;
    last = s.error();
  }
  return base::Fail(last);
}

// Fetches the body at url through the default route. Only a complete 200 reply within the size
// limit is returned; the rest is an error.
base::Result<std::string> fetchSubscription(Manager& m, const std::string& url) {
  auto refuse = [] { return base::Fail(ErrSubscriptionFetch, ErrSubscriptionFetch.name); };
  auto first = boost::urls::parse_uri(url);
  if (!first || !fetchable(*first)) return refuse();
  // If the default proxy cannot be determined, the fetch fails and does not fall back to a direct
  // connection.
  auto up = defaultUpstream(m);
  if (!up) return base::Fail(up.error());
  egress::HttpTransportOptions o;
  o.tls_timeout = std::chrono::seconds(kSubscriptionTimeoutSeconds);
  o.keep_alive = false;
  // Through a proxy the name goes to the proxy unresolved; only a direct fetch looks it up.
  if (!*up) o.direct_dial = dialPublic;
  auto transport = egress::make_http_transport(*up, o);
  // One deadline is shared by the requests in the loop, so a redirect does not start the time
  // again.
  auto [ctx, cancel] = m.baseCtx.with_timeout(std::chrono::seconds(kSubscriptionTimeoutSeconds));
  // Cancels the context on whichever return is taken, so its timer does not outlive the fetch.
  struct Release {
    base::CancelFunc f;
    ~Release() { f(); }
  } release{cancel};

  boost::urls::url current(*first);
  // made counts requests, this one included. A redirect on the third is refused, so at most two
  // are followed.
  for (int made = 1;; ++made) {
    egress::HttpRequest req;
    req.url = std::string(current.buffer());
    req.headers = {{"User-Agent", "Orvane"}};
    auto resp = transport->RoundTrip(ctx, req);
    if (!resp) return base::Fail(resp.error());
    auto& r = **resp;
    if (isRedirect(r.status)) {
      if (made >= 3) return refuse();
      std::string loc = header(r.headers, "Location");
      auto ref = boost::urls::parse_uri_reference(loc);
      if (loc.empty() || !ref) return refuse();
      boost::urls::url next;
      // Location may be relative and is resolved against the address just asked. The result passes
      // the same check as the first one; otherwise a redirect could lead to a loopback host or
      // another scheme.
      if (!boost::urls::resolve(current, *ref, next) || !fetchable(next)) return refuse();
      next.remove_fragment();
      current = std::move(next);
      continue;
    }
    if (r.status != 200) {
      return base::Fail(base::Error(ErrSubscriptionFetch, fmt::format("{}: HTTP {}", ErrSubscriptionFetch.name, r.status)));
    }
    std::string body;
    char buf[16384];
    // A body of exactly kSubscriptionMax bytes gets one more read, which finds the end and returns
    // it. One byte more leaves the loop and is refused, so a truncated list is never handed on as
    // complete.
    while (body.size() <= kSubscriptionMax) {
      auto n = r.read(buf, sizeof buf);
      if (!n) return refuse();
      if (*n == 0) return body;
      body.append(buf, *n);
    }
    return refuse();
  }
}

// Failed subscriptions are reported by host only, which keeps the path and query of the address
// out of the reply.
std::string subHost(std::string_view url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return "?";
  std::string host = u->host_type() == boost::urls::host_type::ipv6 ? u->host_ipv6_address().to_string() : u->host();
  return host.empty() ? "?" : host;
}

std::string proxyKindText(const proxyRec& rec) {
  return rec.isNode() ? rec.node.Label() : base::ascii_upper(rec.scheme);
}

namespace {

// Counts characters, not bytes. A longer name keeps kEntryNameMax - 1 of them plus the ellipsis,
// so the result is exactly at the limit.
std::string entryName(std::string_view name) {
  std::string_view t = base::trim_space(name);
  if (base::rune_count(t) <= kEntryNameMax) return std::string(t);
  return std::string(base::truncate_runes(t, kEntryNameMax - 1)) + "\u2026";
}

}  // namespace

void ImportProxyNodes(Manager& m, const ReplyFn& reply, const protocol::Inbound& in) {
  if (in.payload.size() > kImportTextMax) return reply(protocol::ErrorK(in.reqId, "", "粘贴的内容太长了(最多 1MB)"));
  namespace ni = egress::nodeimport;
  ni::ImportResult pasted = ni::ParseImport(in.payload);
  std::vector<ni::ImportItem> items = std::move(pasted.items);
  std::vector<ni::ImportSkip> skips = std::move(pasted.skips);
  protocol::ProxyImport rep;
  // Makes the list present even when nothing is added; the code below dereferences it without
  // asking.
  rep.added.emplace();
  // No lock while fetching: each fetch may take its full 15 s.
  for (size_t i = 0; i < pasted.subs.size(); ++i) {
    const std::string& url = pasted.subs[i];
    // Addresses beyond the limit are not fetched but are listed as failed, so the user sees that
    // they were left out.
    if (i >= kImportFetches) {
      rep.subsFail.push_back(subHost(url));
      continue;
    }
    auto body = fetchSubscription(m, url);
    if (!body) {
      rep.subsFail.push_back(subHost(url));
      continue;
    }
    ++rep.subsOk;
    // Only entries and skips are taken from a fetched body. Subscription addresses inside it are
    // not followed, so one import cannot set off a chain of downloads.
    ni::ImportResult got = ni::ParseImport(*body);
    for (auto& it : got.items) items.push_back(std::move(it));
    for (auto& sk : got.skips)
      if (skips.size() < ni::kMaxSkips) skips.push_back(std::move(sk));
  }

  proxyBook& b = proxyBookOf(m);
  std::vector<protocol::ProxySkipped> late;
  bool nodeAdded = false;
  std::optional<protocol::Outbound> failed;
  {
    base::MutexLock l(b.mu);
    if (b.broken) {
      failed = proxyErrFrame(in.reqId, base::Error(ErrBookUnreadable, ErrBookUnreadable.name));
    } else {
      // Copied before the first change, because a failed save has to undo the import as a whole.
      proxyData keep = cloneProxyData(b.data);
      for (const auto& it : items) {
        // Compares where an entry leads, not its name. The book grows during the loop, so of two
        // equal entries in one paste the first is added and the second is reported as "have".
        bool have = std::any_of(b.data.proxies.begin(), b.data.proxies.end(),
                                [&it](const proxyRec& r) { return r.hop() == it.Up; });
        if (have) {
          late.push_back({it.Name, "have", ""});
        } else if (b.data.proxies.size() < kBookEntriesMax) {
          proxyRec rec{.id = newProxyID(), .name = entryName(it.Name), .scheme = it.Up.Scheme, .host = it.Up.Host,
                       .port = it.Up.Port, .user = it.Up.User, .pass = it.Up.Pass, .node = it.Up.Node};
          // The report is filled before the record is moved into the book; after the move its id
          // and name could no longer be read here.
          rep.added->push_back({rec.id, rec.name, proxyKindText(rec)});
          if (it.Insecure) ++rep.insecure;
          nodeAdded = nodeAdded || rec.isNode();
          b.data.proxies.push_back(std::move(rec));
        } else {
          late.push_back({it.Name, "limit", ""});
        }
      }
      if (!rep.added->empty()) {
        // Saving comes before applying, so routes never run on entries that are not on disk. If it
        // fails, the book gets its earlier content back and nothing is applied.
        if (auto st = b.saveLocked(); !st) {
          // A book its reader would refuse is never written: the import is refused whole.
          b.data = std::move(keep);
          failed = st.error().is(base::ErrTooLarge)
                       ? protocol::ErrorK(in.reqId, "", "导入的节点太多太长,代理设置存不下了,这次什么都没有导入")
                       : proxyErrFrame(in.reqId, base::Error(ErrCannotSave, ErrCannotSave.name));
        } else {
          b.applyLocked();
        }
      }
    }
  }
  // The error was only noted under the lock and is sent here, so reply is not called while the
  // book is locked.
  if (failed) return reply(*failed);

  // The reply names at most kMaxSkips of the entries not taken, those found late first.
  for (auto& sk : late)
    if (rep.skipped.size() < ni::kMaxSkips) rep.skipped.push_back(std::move(sk));
  for (const auto& sk : skips)
    if (rep.skipped.size() < ni::kMaxSkips) rep.skipped.push_back({sk.Name, sk.Kind, sk.What});
  if (nodeAdded) {
    // The prefetch starts before readiness is asked, so fetching tells the client that what the
    // nodes need is still on its way.
    egress::PrefetchNodes();
    rep.fetching = !egress::NodeReady();
  }
  // Reads the added list before rep is moved into the frame below. An import that added nothing
  // changes no routes and is not broadcast.
  if (!rep.added->empty()) proxyRoutesBroadcast(m);
  protocol::Outbound f;
  f.type = "proxyImported";
  f.reqId = in.reqId;
  f.proxyImport = std::move(rep);
  reply(f);
}

}  // namespace zvt::window::routes
