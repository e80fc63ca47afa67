// The routing table that clients see and edit: the table itself and its broadcast, the
// edits of rules and entries with their rollback, the single proxy older clients know,
// the presets and drops of the accounts' routes, the sweep that retires engine processes
// left on an old route and the per-turn watch of an account's relay.
//
// Every function here takes the locks it needs and must be called without the book's lock;
// the ...Locked members of proxyBook expect it held.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "server/egress/xray.hpp"
#include "server/executor/executor.hpp"
#include "server/protocol/inbound.hpp"
#include "server/protocol/outbound.hpp"
#include "server/window/core/manager.hpp"
#include "server/window/routes/proxybook.hpp"

namespace zvt::window {

// The book edits' errors; proxyErrFrame turns each into its user text.
inline constexpr base::ErrorId ErrProxyInUse{"proxy in use"};
inline constexpr base::ErrorId ErrBadProxyAddress{"bad proxy address"};
inline constexpr base::ErrorId ErrBadProxyCredentials{"bad proxy credentials"};
inline constexpr base::ErrorId ErrPasswordAgain{"password needed again for a new host"};
inline constexpr base::ErrorId ErrStrictNotHere{"strict mode not available for this account"};
inline constexpr base::ErrorId ErrBookUnreadable{"proxy settings file unreadable"};
inline constexpr base::ErrorId ErrNodeRenameOnly{"a node can only be renamed"};

// The six asterisks that stand for a password in every text a client gets.
inline constexpr std::string_view kPassMask = "******";

// A deep copy, made through the record's JSON form.
proxyData cloneProxyData(const proxyData& d);
// The code a client shows for a dial failure's kind.
std::string errCode(const base::Error& err);
std::string errCode(const base::ErrorId* kind);

namespace routes {

// The one "error" frame of the book's errors (any other error: "unknown scope or id");
// installed as the accounts' proxyErrFrame.
protocol::Outbound proxyErrFrame(const std::string& reqId, const base::Error& err);

// ---- the table ----

std::vector<std::string> routedIDs(Manager& m);
// The ids plus those of unfinished sign-ins.
std::set<std::string> liveAccounts(Manager& m, const std::vector<std::string>& ids);
protocol::ProxyRoutes proxyRoutes(Manager& m);
void GetProxyRoutes(Manager& m, const ReplyFn& reply, const std::string& reqId);
// Sweep, the terminal's files, "proxyRoutes" then "proxy" to every client, the mirror.
void proxyRoutesBroadcast(Manager& m);
// The broadcast, then the table as the reply when reqId is set.
void proxyRoutesChanged(Manager& m, const ReplyFn& reply, const std::string& reqId);
// The legacy entry's URL with its password masked, and whether the default is a proxy.
std::pair<std::string, bool> legacyProxy(Manager& m);
// Mirrors the legacy entry into config.json for older versions.
void saveLegacyProxy(Manager& m);

// ---- edits ----

void SetProxyRoute(Manager& m, const ReplyFn& reply, const protocol::Inbound& in);
void SaveProxyEntry(Manager& m, const ReplyFn& reply, const protocol::Inbound& in);
void RemoveProxyEntry(Manager& m, const ReplyFn& reply, const protocol::Inbound& in);

// ---- accounts' routes ----

std::optional<base::Error> presetAccountRoute(Manager& m, const std::string& account,
                                              const std::optional<protocol::ProxyRoute>& route);
// Forgets the account's rule and marks, closes its relay, deletes its environment file;
// true when it had a rule or strict mark.
bool dropRoute(Manager& m, const std::string& account);
void dropAccountRoute(Manager& m, const std::string& account);

// ---- the single proxy ----

void GetProxy(Manager& m, const ReplyFn& reply, const std::string& reqId);
void SetProxy(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& proxyUrl, bool enabled);
// Whether text is the URL text of the legacy entry, when that entry is a node.
bool legacyNodeURL(Manager& m, const std::string& text);

// ---- sweeps and the network watch ----

inline constexpr std::chrono::seconds kSweepEvery{5};
// The sweep's interval; tests shorten it.
std::chrono::milliseconds& sweepInterval();
void sweepRoutes(Manager& m);
void sweepLoop(Manager& m, executor::RouteRefresher* refresher);
// The last report (account → busy processes on an old route); none before the first.
std::optional<std::map<std::string, int>> routeStale(Manager& m);
// One look of a turn's watch: the warning line once the account's relay failed twice since
// `start`, else "". After the line it answers "" for good.
class netWatch {
 public:
  netWatch(Manager& m, std::string account, std::string locale, std::chrono::system_clock::time_point start);
  std::string look();

 private:
  Manager& m_;
  std::string account_, locale_;
  std::chrono::system_clock::time_point start_;
  bool told_ = false;
};
std::string netDownLine(const std::string& locale, const base::ErrorId* kind);
// The same line for a node that needs what this computer's core lacks, naming it.
std::string nodeCoreLine(const std::string& locale, const egress::coreGap& gap);

// The rows' hooks: the book's answers to the accounts and the turn's network watch.
void installTableHooks();

}  // namespace routes
}  // namespace zvt::window
