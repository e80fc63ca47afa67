// Edits of the book by clients: one rule or strict flag, one entry added, changed or
// removed. Each change is saved before the lock is released and rolled back whole when the
// save fails, so that memory and proxies.json agree after every request.
#include <array>

#include <re2/re2.h>

#include "base/strings.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/routes/proxyroutes.hpp"
#include "server/window/routes/resolve.hpp"

namespace zvt::window {

namespace {

// The message is only the id's name. What a client gets to read is chosen later by proxyErrFrame
// from the id.
base::Error errOf(const base::ErrorId& id) { return base::Error(id, id.name); }

// Takes 1 to 64 characters from letters, digits, dot, underscore and hyphen, and no dot in front:
// "a.b" passes, while "", ".a" and "a/b" do not.
bool idOK(const std::string& id) {
  static const RE2 pattern(R"(^[a-zA-Z0-9_-][a-zA-Z0-9._-]{0,63}$)");
  return RE2::FullMatch(id, pattern);
}

// Which modes a scope takes.
bool modeAllowed(const std::string& scope, const std::string& mode) {
  if (mode == "proxy") return true;
  // The default has nothing above it to inherit from, so "off" is its only other mode. Platforms
  // and accounts say "direct" to go without a proxy and "inherit" to give up their own rule.
  if (scope == "default") return mode == "off";
  return mode == "direct" || mode == "inherit";
}

struct errKey {
  const base::ErrorId* id;
  const char* key;
};

// The rows hold pointers to the error ids, which must outlive the table. An error without a row,
// such as ErrUnknownScope, gets the general text at the end of proxyErrFrame.
const std::array<errKey, 9>& errKeys() {
  static const std::array<errKey, 9> rows = {{
      {&ErrNoSuchProxy, "这个代理已经不在了,刷新一下再选"},
      {&ErrProxyInUse, "这个代理还有人在用,先把用它的改成别的再删"},
      {&ErrBadProxyAddress, "代理的地址或端口不对"},
      {&ErrBadProxyCredentials, "代理的用户名或密码不能用(有密码要有用户名,不能换行)"},
      {&ErrPasswordAgain, "地址换了,密码要重新填一次(免得把原来的密码送到新地址去)"},
      {&ErrCannotSave, "代理设置存不下来,检查一下磁盘"},
      {&ErrStrictNotHere, "这个账号开不了严格模式"},
      {&ErrBookUnreadable, "代理设置的文件读不了,先到「设置 → 网络 → 代理」从头设置一次"},
      {&ErrNodeRenameOnly, "节点只能改名,要换节点请重新导入"},
  }};
  return rows;
}

std::string trimmed(std::string_view s) { return std::string(base::trim_space(s)); }

// At most 40 characters: longer names keep 39 and an ellipsis, cut between code points.
std::string shortName(std::string_view name) {
  // A name of 45 characters becomes 39 plus the ellipsis, 40 in all; one of exactly 40 stays
  // whole. The count is in code points and not in bytes, so Chinese names get the same length.
  if (base::rune_count(name) <= 40) return std::string(name);
  return std::string(base::truncate_runes(name, 39)) + "…";
}

}  // namespace

// Gives the edits their rollback copy, by writing the book out and reading it back.
proxyData cloneProxyData(const proxyData& d) {
  auto back = decodeProxyData(encodeProxyData(d));
  // The encoder writes only what the decoder reads, so this holds for every checked book;
  // a book that does not check is copied as it is.
  return back ? std::move(*back) : d;
}

// ---- the book's side ----

base::Status proxyBook::setRouteLocked(const std::string& scope, const std::string& id,
                                       const std::optional<protocol::ProxyRoute>& route, std::optional<bool> strictOn,
                                       bool freshSlot) {
  // The caller holds mu and calls applyLocked after a success; this method only changes data and
  // saves it. A book that could not be read takes no edits, because a save would replace the
  // damaged file with the little that is in memory.
  if (broken) return base::Fail(errOf(ErrBookUnreadable));
  // The default scope has no id, so whatever came along is not looked at. For the other scopes the
  // id becomes a key in the maps.
  if (scope != "default" && !idOK(id)) return base::Fail(errOf(ErrUnknownScope));
  if (scope != "default" && scope != "platform" && scope != "account") return base::Fail(errOf(ErrUnknownScope));
  if (!route && !strictOn) return base::Fail(errOf(ErrUnknownScope));
  // Taken before the first change. The returns inside the route block come before anything is
  // modified and need no restore; those after it must put this copy back, since the rule may
  // already be in data.
  proxyData kept = cloneProxyData(data);
  if (route) {
    const std::string& mode = route->mode;
    if (!modeAllowed(scope, mode)) return base::Fail(errOf(ErrUnknownScope));
    if (mode == "proxy" && !data.find(route->proxyId)) return base::Fail(errOf(ErrNoSuchProxy));
    // The proxy id is kept only for mode "proxy", so that a direct rule cannot carry along the id
    // of an entry that is later removed.
    routeRec rule{mode, mode == "proxy" ? route->proxyId : ""};
    if (scope == "platform") {
      // Inheriting is stored as the absence of a rule, and no "inherit" entry enters the map.
      if (mode == "inherit") data.platforms.erase(id);
      else data.platforms[id] = rule;
    } else if (scope == "account") {
      if (mode == "inherit") {
        data.accounts.erase(id);
        data.preset.erase(id);
      } else {
        // The preset mark is set only for a fresh slot that had no rule yet. Changing an existing
        // rule leaves the mark as it was, and "inherit" above removes it together with the rule.
        if (freshSlot && !data.accounts.count(id)) data.preset[id] = true;
        data.accounts[id] = rule;
      }
    } else {
      data.def = rule;
      // Remembers the last proxy the default used. When the default goes from pa to "off", legacy
      // still says pa, and older versions are shown that address as switched off.
      if (mode == "proxy") data.legacy = rule.proxyId;
    }
  }
  if (strictOn) {
    if (scope != "account") {
      data = std::move(kept);
      return base::Fail(errOf(ErrUnknownScope));
    }
    // Only switching on asks whether the account is capable. Switching off has to work in any
    // case, or a flag could stay stuck on an account that lost the ability.
    if (*strictOn && !strictCapable(id)) {
      data = std::move(kept);
      return base::Fail(errOf(ErrStrictNotHere));
    }
    if (*strictOn) data.strict[id] = true;
    else data.strict.erase(id);
  }
  if (!saveLocked()) {
    data = std::move(kept);
    return base::Fail(errOf(ErrCannotSave));
  }
  return {};
}

// Works out the entry as it would be stored and changes nothing in the book; the caller, who holds
// mu, puts it in and saves.
base::Result<proxyRec> proxyBook::mergeEntryLocked(const std::optional<protocol::ProxyEntry>& req) const {
  if (broken) return base::Fail(errOf(ErrBookUnreadable));
  if (!req) return base::Fail(errOf(ErrBadProxyAddress));
  proxyRec e;
  e.id = req->id;
  e.name = shortName(base::trim_space(req->name));
  e.scheme = base::ascii_lower(trimmed(req->scheme));
  if (e.scheme == "socks5h") e.scheme = "socks5";
  std::string host = trimmed(req->host);
  // The host is stored bare: "[::1]" becomes "::1". The size test keeps a lone bracket from
  // reaching substr with a length that wraps around.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  e.host = host;
  if (req->port < 0 || req->port > 65535) return base::Fail(errOf(ErrBadProxyAddress));
  e.port = int(req->port);
  e.user = trimmed(req->user);

  // An id means a change of an existing entry, and an unknown one is refused instead of being
  // added. An empty id asks for a new entry with an id made here.
  if (!e.id.empty()) {
    const proxyRec* old = data.find(e.id);
    if (!old) return base::Fail(errOf(ErrNoSuchProxy));
    if (old->isNode()) {
      // Fields left empty, or a port of 0, count as unchanged, so a client may send just the id
      // and the new name, or repeat the stored values. A user or a pass field, even an empty one,
      // is already more than a rename.
      const bool onlyName = (e.scheme.empty() || e.scheme == old->scheme) &&
                            (e.host.empty() || base::ascii_lower(e.host) == base::ascii_lower(old->host)) &&
                            (e.port == 0 || e.port == old->port) && e.user.empty() && !req->pass;
      if (!onlyName) return base::Fail(errOf(ErrNodeRenameOnly));
      proxyRec renamed = *old;
      renamed.name = e.name;
      return renamed;
    }
    // A missing pass field means that the client did not touch the password, since the table tells
    // it only that there is one. An empty string that is present replaces the password with none.
    if (!req->pass) {
      // A stored password goes only to the host it was given for.
      if (!old->pass.empty() && base::ascii_lower(e.host) != base::ascii_lower(old->host))
        return base::Fail(errOf(ErrPasswordAgain));
      // Removing the user name drops the password with it. An entry that had a password without a
      // user keeps it, as nothing was removed there.
      e.pass = e.user.empty() && !old->user.empty() ? "" : old->pass;
    }
  } else {
    e.id = newProxyID();
  }
  if (req->pass) e.pass = *req->pass;

  egress::Upstream up = e.hop();
  if (up.Check()) return e;
  // The hop was refused; a second check without user and password finds the reason. If it passes
  // now, the login was at fault, otherwise the address.
  up.User.clear(), up.Pass.clear();
  return base::Fail(errOf(up.Check() ? ErrBadProxyCredentials : ErrBadProxyAddress));
}

namespace routes {

protocol::Outbound proxyErrFrame(const std::string& reqId, const base::Error& err) {
  for (const auto& r : errKeys())
    if (err.is(*r.id)) return protocol::ErrorK(reqId, "", r.key);
  return protocol::ErrorK(reqId, "", "不认识要改的是哪一个");
}

void SetProxyRoute(Manager& m, const ReplyFn& reply, const protocol::Inbound& in) {
  const std::string id = trimmed(in.proxyRef);
  // Asked before the book's lock is taken, and used only for the account scope.
  const bool fresh = in.proxyScope == "account" && freshSlot(m, id);
  base::Status st;
  {
    auto& b = proxyBookOf(m);
    base::MutexLock l(b.mu);
    if (in.proxyScope == "reset") {
      st = b.resetLocked();
      // ErrUnknownScope goes through as it is; any other failure of the reset is reported to the
      // client as a failure to save.
      if (!st && !st.error().is(ErrUnknownScope)) st = base::Fail(errOf(ErrCannotSave));
    } else {
      st = b.setRouteLocked(in.proxyScope, id, in.proxyRoute, in.strict, fresh);
    }
    // Applied under the same lock as the save, so no other edit can get between the stored rules
    // and the running ones.
    if (st) b.applyLocked();
  }
  if (!st) return reply(routes::proxyErrFrame(in.reqId, st.error()));
  // The lock has to be released by now, because building the table takes it again.
  routes::proxyRoutesChanged(m, reply, in.reqId);
}

void SaveProxyEntry(Manager& m, const ReplyFn& reply, const protocol::Inbound& in) {
  auto& b = proxyBookOf(m);
  std::string savedId;
  base::Status st;
  {
    base::MutexLock l(b.mu);
    auto merged = b.mergeEntryLocked(in.proxyEntry);
    if (!merged) {
      st = base::Fail(merged.error());
    } else {
      proxyData kept = cloneProxyData(b.data);
      // The test results live beside data and not in it, so a rollback has to restore them
      // separately.
      auto keptTests = b.tests;
      bool found = false;
      for (auto& e : b.data.proxies) {
        if (e.id != merged->id) continue;
        // Compared before the entry is overwritten. A new name keeps the last test result; another
        // address or login makes it meaningless.
        if (!(e.hop() == merged->hop())) b.tests.erase(e.id);
        e = *merged;
        found = true;
      }
      if (!found) b.data.proxies.push_back(*merged);
      if (!b.saveLocked()) {
        b.data = std::move(kept);
        b.tests = std::move(keptTests);
        st = base::Fail(errOf(ErrCannotSave));
      } else {
        savedId = merged->id;
        b.applyLocked();
      }
    }
  }
  if (!st) return reply(routes::proxyErrFrame(in.reqId, st.error()));
  protocol::Outbound f;
  f.type = "proxyRoutes";
  f.reqId = in.reqId;
  f.proxyRoutes = proxyRoutes(m);
  // Tells the client which entry was saved; for a new one this is the first time it learns the id.
  f.proxyId = savedId;
  routes::proxyRoutesBroadcast(m);
  reply(f);
}

void RemoveProxyEntry(Manager& m, const ReplyFn& reply, const protocol::Inbound& in) {
  // Collected before the book's lock. With this set, rules left behind by accounts that no longer
  // exist do not keep a proxy from being removed.
  const std::set<std::string> live = liveAccounts(m, routedIDs(m));
  auto& b = proxyBookOf(m);
  base::Status st;
  {
    base::MutexLock l(b.mu);
    if (b.broken) st = base::Fail(errOf(ErrBookUnreadable));
    else if (!b.data.find(in.proxyId)) st = base::Fail(errOf(ErrNoSuchProxy));
    else if (!b.usersLocked(in.proxyId, &live).empty()) st = base::Fail(errOf(ErrProxyInUse));
    else {
      proxyData kept = cloneProxyData(b.data);
      std::erase_if(b.data.proxies, [&](const proxyRec& e) { return e.id == in.proxyId; });
      // Otherwise legacy would name an entry that is gone. The default itself cannot point here,
      // since usersLocked counts it as a user.
      if (b.data.legacy == in.proxyId) b.data.legacy.clear();
      if (!b.saveLocked()) {
        b.data = std::move(kept);
        st = base::Fail(errOf(ErrCannotSave));
      } else {
        // Erased only after a good save, so this path needs no copy of the tests.
        b.tests.erase(in.proxyId);
        b.applyLocked();
      }
    }
  }
  if (!st) return reply(routes::proxyErrFrame(in.reqId, st.error()));
  routes::proxyRoutesChanged(m, reply, in.reqId);
}

// ---- presets and drops ----

std::optional<base::Error> presetAccountRoute(Manager& m, const std::string& account,
                                              const std::optional<protocol::ProxyRoute>& route) {
  // No route given is treated as "inherit", which removes a rule the account may have from before.
  protocol::ProxyRoute want;
  want.mode = route ? route->mode : "inherit";
  if (route) want.proxyId = route->proxyId;
  const bool fresh = freshSlot(m, account);
  auto& b = proxyBookOf(m);
  {
    base::MutexLock l(b.mu);
    if (b.broken) return errOf(ErrBookUnreadable);
    auto it = b.data.accounts.find(account);
    // Nothing stored and nothing wanted, or below the same rule again: both end without a save or
    // a broadcast.
    if (it == b.data.accounts.end() && want.mode == "inherit") return std::nullopt;
    if (it != b.data.accounts.end() && it->second.mode == want.mode && it->second.proxyId == want.proxyId)
      return std::nullopt;
    if (auto st = b.setRouteLocked("account", account, want, std::nullopt, fresh); !st) return st.error();
    b.applyLocked();
  }
  // The broadcast waits for the book's lock on a task of its own; the caller goes on.
  m.runDetached([mp = &m] { routes::proxyRoutesBroadcast(*mp); });
  return std::nullopt;
}

// Ends everything the book holds for an account: rule, strict flag, preset mark, relay and
// environment file. The result says whether there was a rule or a strict flag, so the caller knows
// whether clients need a new table. Takes the lock itself.
bool dropRoute(Manager& m, const std::string& account) {
  auto& b = proxyBookOf(m);
  base::MutexLock l(b.mu);
  const bool had = b.data.accounts.count(account) || b.data.strict.count(account);
  // An unreadable book is left alone, but the relay and the environment file below still go.
  if (had && !b.broken) {
    b.data.accounts.erase(account);
    b.data.strict.erase(account);
    b.data.preset.erase(account);
    (void)b.saveLocked();  // the marks are gone from the file at the next good save
  }
  // Raised in any case, even when no rule was stored or the save failed, because the relay below
  // may be closed all the same.
  executor::RouteEpoch.fetch_add(1);
  // Whatever still holds the old relay's address can use it no more.
  if (auto it = b.relays.find(account); it != b.relays.end()) {
    it->second->Close();
    b.relays.erase(it);
  }
  b.using_.erase(account);
  if (std::string env = b.envFilePathLocked(account); !env.empty()) ::unlink(env.c_str());
  return had;
}

void dropAccountRoute(Manager& m, const std::string& account) {
  // dropRoute has released the lock when it returns, which the broadcast needs in order to build
  // the table.
  if (routes::dropRoute(m, account)) routes::proxyRoutesBroadcast(m);
}

}  // namespace routes
}  // namespace zvt::window
