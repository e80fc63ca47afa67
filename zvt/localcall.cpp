/*
 * Answers the desktop app's control port without a client session. LocalCall checks the request
 * type against a fixed list, looks up the handler that client sessions use, runs it on a throwaway
 * session and collects the frames it replies. Overview builds one JSON record from a cached
 * account list, the other sources and the manager's settings, and it does not wait for a fresh
 * account list. A stale cache instead starts a background refill, whose result a later overview
 * shows. cacheMu_ guards the list and its time, while refillMu_ guards the thread handle, so a
 * running refill never holds up a reader for long.
 */
#include "zvt/localcall.hpp"

#include <array>
#include <system_error>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/protocol/codec.hpp"
#include "server/protocol/frames.hpp"
#include "server/session/session.hpp"

namespace zvt::cli {

namespace {

// The size has to match the entries: a larger one would leave empty names at the end, and a
// request with an empty type would then pass the check.
constexpr std::array<std::string_view, 17> kAllowed = {
    "listAiAccounts",  "setCurrentAccount", "accountLoginStart", "accountLoginSubmit", "openLoginWindow",
    "closeLoginWindow", "accountLogout",    "accountRemove",     "listProviders",      "addProvider",
    "updateProvider",  "removeProvider",    "testProvider",      "setKeepAwake",       "setAutoSwitch",
    "setAutoRestoreModel", "setAutoRestoreTarget",
};

// A connection that never carries anything: the session built for a local call is used
// only for its request rows and is never run.
class NoConn final : public transport::Conn {
 public:
  base::Status Close() override { return base::Ok(); }
  base::Status Ping(const base::Context&) override { return base::Fail(base::Error("no connection")); }
  // Fails at once instead of blocking, so code that did reach for the connection would get an
  // error.
  base::Result<protocol::Inbound> Read(const base::Context&) override {
    return base::Fail(base::Error("no connection"));
  }
  base::Status Write(const base::Context&, const protocol::Outbound&) override {
    return base::Fail(base::Error("no connection"));
  }
};

struct OverviewRecord {
  protocol::UsageInfo usage;
  std::vector<protocol::AiAccount> accounts;
  int64_t accountsAt = 0;
  std::vector<protocol::ProviderInfo> providers;
  std::vector<protocol::SSHHost> sshHosts;
  int64_t sshHostsAt = 0;
  bool autoSwitch = false;
  bool autoRestoreModel = false;
  std::vector<protocol::RestoreTarget> restoreTargets;

  static constexpr std::string_view kName = "Overview";
  // The order here is the order in the JSON. With everything unset, kArray still writes [] and
  // kKeep still writes false, while kOmit leaves the field out.
  static constexpr auto fields() {
    using protocol::field;
    using protocol::Rule;
    return std::tuple{
        field("usage", &OverviewRecord::usage, Rule::kKeep),
        field("accounts", &OverviewRecord::accounts, Rule::kArray),
        field("accountsAt", &OverviewRecord::accountsAt, Rule::kOmit),
        field("providers", &OverviewRecord::providers, Rule::kArray),
        field("sshHosts", &OverviewRecord::sshHosts, Rule::kArray),
        field("sshHostsAt", &OverviewRecord::sshHostsAt, Rule::kOmit),
        field("autoSwitch", &OverviewRecord::autoSwitch, Rule::kKeep),
        field("autoRestoreModel", &OverviewRecord::autoRestoreModel, Rule::kKeep),
        field("restoreTargets", &OverviewRecord::restoreTargets, Rule::kOmit),
    };
  }
};

// Whole seconds since the clock's epoch, with the fraction cut off: 1500 ms gives 1.
int64_t unixOf(window::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

bool localCallAllowed(std::string_view type) {
  for (auto t : kAllowed) {
    if (t == type) return true;
  }
  return false;
}

// The manager is held by reference, here and for host_, so it must outlive the port.
LocalPort::LocalPort(window::Manager& m, OverviewSources src) : m_(m), host_(m), src_(std::move(src)) {}

// Waits for a running refill, which uses src_ and the cache, before those members go. The refill
// never takes refillMu_, so joining under that lock cannot deadlock.
LocalPort::~LocalPort() {
  std::lock_guard l(refillMu_);
  if (refill_.joinable()) refill_.join();
}

std::vector<protocol::Outbound> LocalPort::LocalCall(const protocol::Inbound& in) {
  if (!localCallAllowed(in.type)) return {protocol::ErrorK(in.reqId, "", "电脑端控制口不支持这个操作")};
  std::mutex mu;
  std::vector<protocol::Outbound> got;
  // A handler may reply from a thread of its own, hence the lock around the list.
  session::ReplyFn reply = [&mu, &got](const protocol::Outbound& f) {
    std::lock_guard l(mu);
    got.push_back(f);
  };
  const session::Row* row = session::findRow(in.type);
  if (!row) {
    // The handler is not built into this server: answered as an unknown request is.
    base::logf("unknown message type: {}", base::quote(in.type));
    return {};
  }
  // The same handlers client sessions use; this session is never connected or run, so
  // only what a handler replies (not what it broadcasts) comes back to the caller.
  auto s = session::New(std::make_shared<NoConn>(), host_);
  // Set before the run, since a handler reads the locale from its session.
  s->setLocale(in.locale);
  row->run(*s, m_.baseCtx, reply, in);
  std::lock_guard l(mu);
  return got;
}

void LocalPort::refreshOverviewAccounts() {
  bool expected = false;
  // Only the caller that turns the flag from false to true goes on; others return at once and rely
  // on the refill already under way.
  if (!refreshing_.compare_exchange_strong(expected, true)) return;
  std::lock_guard l(refillMu_);
  if (refill_.joinable()) refill_.join();  // the last refill has ended: it cleared the flag
  try {
    refill_ = std::jthread([this] {
      std::vector<protocol::AiAccount> list;
      if (src_.accountList) list = src_.accountList();
      {
        std::lock_guard cl(cacheMu_);
        accounts_ = std::move(list);
        accountsAt_ = window::Clock::now();
      }
      // Cleared last, after the new list and its time are stored together, so the next refill
      // cannot overlap this one.
      refreshing_.store(false);
    });
  } catch (const std::system_error&) {
    refreshing_.store(false);  // no thread to spare: the overview keeps what it has, the next asks again
  }
}

void LocalPort::invalidateOverviewAccounts() {
  std::lock_guard l(cacheMu_);
  accountsAt_ = {};
}

std::string LocalPort::Overview() {
  OverviewRecord r;
  window::Time at;
  {
    std::lock_guard l(cacheMu_);
    r.accounts = accounts_;
    at = accountsAt_;
  }
  // The copy was taken above, so this reply still carries the old list. The age must exceed the
  // limit: with 60 s, a list exactly 60 s old is still fresh.
  if (at == window::Time{} || window::Clock::now() - at > accountsMaxAge) refreshOverviewAccounts();
  std::string current = m_.accounts.currentAccountID();
  // The cached flag may date from before a switch of account, so it is worked out anew on the
  // copy.
  for (auto& a : r.accounts) a.current = a.id == current;
  if (src_.usage) r.usage = src_.usage();
  if (src_.sshHosts) std::tie(r.sshHosts, r.sshHostsAt) = src_.sshHosts();
  if (src_.providers) r.providers = src_.providers();
  if (at != window::Time{}) r.accountsAt = unixOf(at);
  r.autoSwitch = m_.AutoSwitchEnabled();
  r.autoRestoreModel = m_.AutoRestoreModelEnabled();
  r.restoreTargets = m_.restoreTargets();
  return protocol::to_json(r);
}

}  // namespace zvt::cli
