// Which hop the server's own requests take: the default route's for its downloads, an
// account's for requests made on its behalf, and a new account's before it exists.
#include <cstdlib>

#include <boost/url/parse.hpp>

#include "base/strings.hpp"
#include "server/window/routes/resolve.hpp"
#include "server/window/routes/routetexts.hpp"

namespace zvt::window::routes {

namespace {

// An error goes through alone, with no hop beside it. A proxy counts as explicit unless it came
// from the default scope, while direct is explicit from any scope. Other modes leave the choice
// with neither a hop nor direct set.
upstreamChoice choiceOf(const routePick& p) {
  upstreamChoice c;
  if (p.err) {
    c.err = p.err;
    return c;
  }
  if (p.mode == "proxy") {
    c.up = p.proxy.hop();
    c.explicit_ = p.scope != "default";
  } else if (p.mode == "direct") {
    c.direct = true;
    c.explicit_ = true;
  }
  return c;
}

upstreamChoice failed(const base::ErrorId& id) {
  upstreamChoice c;
  c.err = base::Error(id, id.name);
  return c;
}

}  // namespace

// An empty optional means that no proxy is set as default. A default that names a proxy no longer
// in the book is an error, so traffic does not quietly go out directly.
base::Result<std::optional<egress::Upstream>> defaultUpstream(Manager& m) {
  auto& b = proxyBookOf(m);
  base::MutexLock l(b.mu);
  if (b.broken) return base::Fail(ErrProxyBookBroken, ErrProxyBookBroken.name);
  if (b.data.def.mode != "proxy") return std::optional<egress::Upstream>{};
  const proxyRec* e = b.data.find(b.data.def.proxyId);
  if (!e) return base::Fail(ErrProxyGone, ErrProxyGone.name);
  return std::optional<egress::Upstream>(e->hop());
}

upstreamChoice upstreamFor(Manager& m, const std::string& account) { return choiceOf(pick(m, account)); }

// A route other than "inherit" decides alone, and an unknown mode is an error, not a fallback.
// Without one the pick runs with an empty account id, since only the platform is known yet.
upstreamChoice upstreamForNew(Manager& m, const std::string& platform, const std::optional<protocol::ProxyRoute>& route) {
  auto& b = proxyBookOf(m);
  base::MutexLock l(b.mu);
  if (b.broken) return failed(ErrProxyBookBroken);
  if (route && route->mode != "inherit") {
    if (route->mode == "proxy") {
      const proxyRec* e = b.data.find(route->proxyId);
      if (!e) return failed(ErrNoSuchProxy);
      upstreamChoice c;
      c.up = e->hop();
      c.explicit_ = true;
      return c;
    }
    if (route->mode == "direct") {
      upstreamChoice c;
      c.direct = c.explicit_ = true;
      return c;
    }
    return failed(ErrUnknownScope);
  }
  return choiceOf(b.pickThroughLocked("", platform));
}

// Rebuilds the address from scheme, host and port, so user, password, path and query do not reach
// the result. Text that does not parse gives "?" and never the input itself.
std::string redactProxyText(std::string_view text) {
  if (text.empty()) return "";
  const std::string t = normalizeProxyURL(text);
  auto u = boost::urls::parse_uri(t);
  if (!u || !u->has_authority() || u->host().empty()) return "?";
  std::string out = base::ascii_lower(std::string(u->scheme())) + "://" + std::string(u->host());
  if (u->has_port()) out += ":" + std::string(u->port());
  return out;
}

// The first name that is set and not empty wins, so HTTPS_PROXY beats ALL_PROXY, which beats
// HTTP_PROXY. The value is returned as found, with any credentials in it.
std::string ambientEnvProxy() {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy"})
    if (const char* v = std::getenv(name); v && *v) return v;
  return "";
}

}  // namespace zvt::window::routes
