// The single proxy URL and switch of older clients, as a view onto the book: the URL names
// the book's legacy entry, the switch says whether the default route goes through it.
#include <boost/url/parse.hpp>

#include "base/strings.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/routes/proxyroutes.hpp"

namespace zvt::window {

namespace {

// The id's name doubles as the message text.
base::Error errOf(const base::ErrorId& id) { return base::Error(id, id.name); }

protocol::Outbound proxyFrame(Manager& m, const std::string& reqId) {
  auto [url, on] = routes::legacyProxy(m);
  protocol::Outbound f;
  f.type = "proxy";
  f.reqId = reqId;
  f.proxyUrl = url;
  f.proxyEnabled = on;
  return f;
}

}  // namespace

base::Status proxyBook::setLegacyLocked(const std::string& url, bool enabled) {
  if (broken) return base::Fail(errOf(ErrBookUnreadable));
  // Both copies are taken before the first change, so a failed save can put the entries and their
  // test results back together. The early returns below need no restore, because nothing has been
  // changed by then.
  proxyData kept = cloneProxyData(data);
  auto keptTests = tests;
  auto restore = [&]() REQUIRES(mu) {
    data = std::move(kept);
    tests = std::move(keptTests);
  };
  const proxyRec* old = legacyEntryLocked();
  auto point = [&](const std::string& id) REQUIRES(mu) {
    data.legacy = id;
    data.def = enabled ? routeRec{"proxy", id} : routeRec{"off", ""};
  };
  // An empty URL turns the default route off whatever `enabled` says. The entries and `legacy`
  // stay, so accounts and platforms that use an entry keep it.
  if (url.empty()) {
    data.def = {"off", ""};
  } else if (old && old->isNode() && url == old->hop().URL()) {
    // The node's own URL came back unchanged: the entry is left alone and only the default route
    // is switched.
    point(old->id);
  } else {
    auto fresh = proxyFromURL(url);
    if (!fresh) return base::Fail(errOf(ErrBadProxyAddress));
    proxyRec e = std::move(*fresh);
    if (old && e.pass == kPassMask) {
      // The mask stands for the stored password, which goes only to its own host.
      if (!old->pass.empty() && base::ascii_lower(e.host) != base::ascii_lower(old->host))
        return base::Fail(errOf(ErrPasswordAgain));
      e.pass = old->pass;
    }
    // The mask is still here when there was no old entry to take a password from; it must not be
    // saved as if it were one.
    if (e.pass == kPassMask) return base::Fail(errOf(ErrBadProxyCredentials));
    if (!e.hop().Check()) return base::Fail(errOf(ErrBadProxyAddress));
    bool shared = false;
    if (old)
      for (const auto& u : usersLocked(old->id, nullptr))
        if (u != "default") shared = true;
    // An entry is edited in place only when nothing but the default uses it, or when the hop is
    // the same. With "account:claude-2" on it and a new host in the URL, a second entry is added
    // instead.
    if (old && (!shared || old->hop() == e.hop())) {
      const std::string id = old->id, name = old->name;
      // A test result describes the hop it was measured on, so a changed hop drops it.
      if (!(old->hop() == e.hop())) tests.erase(id);
      e.id = id, e.name = name;
      for (auto& p : data.proxies)
        if (p.id == id) p = e;  // `old` points into the list: not used past here
    } else {
      // Accounts and platforms on the old entry keep it unchanged.
      data.proxies.push_back(e);
    }
    point(e.id);
  }
  if (!saveLocked()) {
    restore();
    return base::Fail(errOf(ErrCannotSave));
  }
  return {};
}

namespace routes {

// The lock is released on return, so the answer may be outdated at once; setLegacyLocked compares
// again under its own lock.
bool legacyNodeURL(Manager& m, const std::string& text) {
  auto& b = proxyBookOf(m);
  base::MutexLock l(b.mu);
  const proxyRec* e = b.legacyEntryLocked();
  return e && e->isNode() && text == e->hop().URL();
}

void GetProxy(Manager& m, const ReplyFn& reply, const std::string& reqId) { reply(proxyFrame(m, reqId)); }

void SetProxy(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& proxyUrl, bool enabled) {
  const std::string url(base::trim_space(proxyUrl));
  // A node's URL skips the scheme check below, which lets only plain proxy schemes through.
  if (!url.empty() && !legacyNodeURL(m, url)) {
    auto u = boost::urls::parse_uri(url);
    if (!u || u->scheme().empty() || !u->has_authority() || u->host().empty())
      return reply(protocol::ErrorK(reqId, "", "代理地址不合法(例如 http://127.0.0.1:1080)"));
    const std::string scheme = base::ascii_lower(std::string(u->scheme()));
    if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h")
      return reply(protocol::ErrorK(reqId, "", "只支持 http / https / socks5 代理"));
  }
  base::Status st;
  {
    // The lock ends with this block, so the broadcast and the replies run without it.
    auto& b = proxyBookOf(m);
    base::MutexLock l(b.mu);
    st = b.setLegacyLocked(url, enabled);
    // Relays are re-pointed only after a successful change; after an error the routes are as
    // before.
    if (st) b.applyLocked();
  }
  if (!st) return reply(routes::proxyErrFrame(reqId, st.error()));
  routes::proxyRoutesBroadcast(m);
  // A success without a request id is told by the broadcast alone, while errors are answered in
  // either case.
  if (!reqId.empty()) reply(proxyFrame(m, reqId));
}

}  // namespace routes
}  // namespace zvt::window
