/*
 * Lists a vendor's servers, keeps the last finished list and follows power actions. CloudServers
 * joins a running job, answers from the cache or starts cloudScan, whose progress passes through a
 * Mailbox to a forwarder thread and on to the job's subscribers. CloudPower sends the action, then
 * cloudFollow polls that region and swaps its rows into the cached list. They share the Manager's
 * CloudState, whose mu guards the cache, the jobs and the refresh marks. initCloud must run before
 * the rest, since the store pointer is read without a lock.
 */
#include "server/window/core/cloud.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "base/file.hpp"
#include "base/mutex.hpp"
#include "server/window/core/manager.hpp"

namespace zvt::window {

using protocol::CloudScan;
using protocol::CloudServer;

namespace {

int64_t unixSeconds(Time t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

cloud::Error noCredentials() { return cloud::APIError{std::string(cloud::kNoCredentials), ""}; }

// One running scan of a vendor and the clients waiting for it.
class CloudJob {
 public:
  // The first client is subscribed at construction, before the job is visible to others or its
  // scan runs, so it misses no delivery.
  explicit CloudJob(CloudScanFn first) { subs_.push_back(std::move(first)); }

  // The latest progress first, then whatever the scan publishes after. Deliveries are one at
  // a time, so a joiner never gets an older progress after a newer one.
  void join(CloudScanFn fn) {
    // Held from here to the end, so no publish can fall between reading last_ and handing it to
    // fn. Taking mu_ first would invert the order used by publish and could deadlock.
    base::MutexLock d(deliver_);
    std::optional<CloudScan> last;
    {
      base::MutexLock l(mu_);
      subs_.push_back(fn);
      last = last_;
    }
    // Before the first progress there is nothing to replay, and the new subscriber simply waits
    // for the next publish.
    if (last) fn(*last, nullptr);
  }

  void publish(const CloudScan& scan, const cloud::Error* err) {
    base::MutexLock d(deliver_);
    std::vector<CloudScanFn> subs;
    {
      base::MutexLock l(mu_);
      // The finished result is stored as well as progress. A client that found the job just before
      // it left the table can therefore still receive the full list from join.
      if (err == nullptr) last_ = scan;
      // Copying the list lets mu_ go before any subscriber runs; deliver_ alone keeps the
      // deliveries in order.
      subs = subs_;
    }
    for (const auto& fn : subs) fn(scan, err);
  }

 private:
  base::Mutex deliver_;  // held while subscribers are called; taken before mu_
  base::Mutex mu_;
  std::optional<CloudScan> last_ GUARDED_BY(mu_);
  std::vector<CloudScanFn> subs_ GUARDED_BY(mu_);
};

// The defaulted comparison orders by vendor, then product, then region, which is what makes it
// usable as a map key.
struct RegionRef {
  std::string vendor, product, region;
  auto operator<=>(const RegionRef&) const = default;
};

}  // namespace

struct CloudState {
  std::shared_ptr<cloud::Store> store;  // set once by initCloud, before any client
  base::Mutex mu;
  std::string endpoint GUARDED_BY(mu);
  std::map<std::string, CloudScan> cache GUARDED_BY(mu);
  std::map<std::string, std::shared_ptr<CloudJob>> jobs GUARDED_BY(mu);
  // When a power follower last put a fresh listing of a region into the cache.
  std::map<RegionRef, Time> touched GUARDED_BY(mu);

  // Replaces, in the new scan's list, the regions a follower refreshed after the scan began;
  // marks from before it are dropped.
  std::vector<CloudServer> keepFollowedLocked(const std::string& vendor, Time start, const std::vector<CloudServer>& cached,
                                              std::vector<CloudServer> fresh) REQUIRES(mu) {
    for (auto it = touched.begin(); it != touched.end();) {
      if (it->first.vendor != vendor) {
        ++it;
        continue;
      }
      // With a scan begun at 100, a mark at 130 means the cached rows are newer and win, while a
      // mark at 90 or exactly 100 is erased and the scan's rows stand.
      if (it->second > start) {
        // May stay empty: if the follower's listing had no servers, the region is emptied in the
        // new list too.
        std::vector<CloudServer> kept;
        for (const auto& s : cached)
          if (s.product == it->first.product && s.region == it->first.region) kept.push_back(s);
        fresh = cloudSwapRegion(std::move(fresh), it->first.product, it->first.region, std::move(kept));
        ++it;
      } else {
        it = touched.erase(it);
      }
    }
    return fresh;
  }

  // Cache and marks go together, because a mark without its cached rows would make a later scan
  // replace a region with nothing. Takes mu itself, so the caller must not hold it.
  void forget(const std::string& vendor) {
    base::MutexLock l(mu);
    cache.erase(vendor);
    std::erase_if(touched, [&](const auto& e) { return e.first.vendor == vendor; });
  }
};

namespace {

CloudState& state(Manager& m) { return m.slot<CloudState>(); }

// No stored pair never matches, so a deleted account counts as a changed key.
bool sameCred(const std::optional<cloud::Credentials>& a, const cloud::Credentials& b) {
  return a && a->SecretID == b.SecretID && a->SecretKey == b.SecretKey;
}

// A progress the forwarder has not taken yet is replaced by a newer one: a slow subscriber
// sees the newest progress, not every one.
struct Mailbox {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<CloudScan> slot;
  bool closed = false;
};

// Runs one scan to its end on a task thread. The client's callback only fills the mailbox, so slow
// subscribers delay the forwarder and not the vendor calls.
void cloudScan(Manager& m, const std::string& vendor, const cloud::Tencent& client, const std::shared_ptr<CloudJob>& job) {
  CloudState& cs = state(m);
  auto [ctx, cancel] = m.tasksContext().with_timeout(tuning::kCloudScan);
  // Taken before the first vendor call, so that any region refreshed while the scan runs carries a
  // later time and is kept by keepFollowedLocked.
  const Time start = m.now();

  // The forwarder refers to this local and to job, so it must be joined before the function
  // returns.
  Mailbox mb;
  std::thread forwarder;
  try {
    forwarder = std::thread([&mb, &job] {
      for (;;) {
        std::optional<CloudScan> next;
        {
          std::unique_lock l(mb.mu);
          mb.cv.wait(l, [&] { return mb.slot || mb.closed; });
          // The slot is tested rather than closed: a progress still waiting when the scan ends is
          // published first, and the next round finds the slot empty and leaves.
          if (!mb.slot) return;  // closed and drained
          next = std::move(mb.slot);
          mb.slot.reset();
        }
        job->publish(*next, nullptr);
      }
    });
  } catch (const std::system_error&) {
    // No thread to pass progress on: this scan is refused, the server goes on.
    {
      base::MutexLock l(cs.mu);
      // The pointer comparison removes this job's own entry and leaves a different job under the
      // same vendor alone.
      if (auto it = cs.jobs.find(vendor); it != cs.jobs.end() && it->second == job) cs.jobs.erase(it);
    }
    CloudScan result;
    result.vendor = vendor;
    cloud::Error err(base::Error("no thread could be started"));
    job->publish(result, &err);
    cancel();
    return;
  }
  auto res = client.Scan(ctx, [&](const cloud::ScanProgress& p) {
    CloudScan s;
    s.vendor = vendor;
    s.servers = p.Servers;
    s.done = p.Done;
    s.total = p.Total;
    s.failed = p.Failed;
    {
      std::lock_guard l(mb.mu);
      mb.slot = std::move(s);
    }
    mb.cv.notify_one();
  });
  {
    std::lock_guard l(mb.mu);
    mb.closed = true;
  }
  mb.cv.notify_one();
  forwarder.join();  // every progress goes out before the result

  CloudScan result;
  result.vendor = vendor;
  {
    // The job leaves the table and its result enters the cache under one lock. Otherwise a request
    // arriving in between would find neither and start a second scan.
    base::MutexLock l(cs.mu);
    if (auto it = cs.jobs.find(vendor); it != cs.jobs.end() && it->second == job) cs.jobs.erase(it);
    if (res) {
      result.servers = std::move(res->Servers);
      result.done = res->Done;
      result.total = res->Total;
      result.failed = std::move(res->Failed);
      result.finished = true;
      result.at = unixSeconds(m.now());
      // Only a scan made with the key that is stored now is kept.
      if (sameCred(cs.store->Credentials(vendor), client.Cred)) {
        // Without a cached scan there is nothing to merge, as a follower can refresh a region only
        // inside an existing one.
        if (auto c = cs.cache.find(vendor); c != cs.cache.end())
          result.servers = cs.keepFollowedLocked(vendor, start, c->second.servers, std::move(result.servers));
        cs.cache[vendor] = result;
      }
    }
  }
  // Published after mu is released, since subscribers must not run under it. A failed scan leaves
  // the earlier cached list in place.
  if (res) {
    job->publish(result, nullptr);
  } else {
    job->publish(result, &res.error());
  }
  cancel();
}

// Looks up the display name that the scan recorded for a region, because a follower knows just the
// region's code. Gives an empty string when nothing is cached or no cached server is in that
// region.
std::string cloudRegionName(CloudState& cs, const std::string& vendor, const std::string& product,
                            const std::string& region) {
  base::MutexLock l(cs.mu);
  auto it = cs.cache.find(vendor);
  if (it == cs.cache.end()) return "";
  for (const auto& s : it->second.servers)
    if (s.product == product && s.region == region) return s.regionName;
  return "";
}

// Tells the follower what to do next: kUpdated, the cached list now holds its rows; kSkip, nothing
// is cached yet but a scan is running, so poll again; kEnd, the key changed or there is no list
// left to maintain.
enum class Replaced { kUpdated, kSkip, kEnd };

// Puts a follower's fresh listing of one region into the cached scan.
Replaced cloudReplaceRegion(Manager& m, const std::string& vendor, const cloud::Credentials& cred,
                            const std::string& product, const std::string& region, std::vector<CloudServer> fresh,
                            CloudScan& out) {
  CloudState& cs = state(m);
  if (!sameCred(cs.store->Credentials(vendor), cred)) return Replaced::kEnd;
  base::MutexLock l(cs.mu);
  if (auto it = cs.cache.find(vendor); it != cs.cache.end()) {
    it->second.servers = cloudSwapRegion(std::move(it->second.servers), product, region, std::move(fresh));
    // The mark is set under the same lock as the swap, so a scan that is finishing sees both or
    // neither.
    cs.touched[RegionRef{vendor, product, region}] = m.now();
    out = it->second;
    return Replaced::kUpdated;
  }
  return cs.jobs.contains(vendor) ? Replaced::kSkip : Replaced::kEnd;
}

// Polls one region after a power action until the instance reaches its target, disappears, or the
// rounds run out. Each successful poll updates the cache, but fn is called only when the
// instance's state differs from the last one sent.
void cloudFollow(Manager& m, const std::string& vendor, const cloud::Tencent& client, const std::string& product,
                 const std::string& region, const CloudScanFn& fn, const std::string& instanceId, const std::string& op) {
  const std::string target = op == "stop" ? "STOPPED" : "RUNNING";
  const auto every = m.options().cloudFollowEvery;
  const base::Context& ctx = m.tasksContext();
  std::optional<std::string> lastSent;  // none: no state seen yet, unlike every state
  int polls = 0;
  // Whether a state other than the target has been seen. A reboot both begins and ends at RUNNING,
  // so RUNNING alone does not show that it is over.
  bool other = false;
  for (int cycle = 0; cycle < tuning::kCloudFollowRounds; ++cycle) {
    // The first poll comes early: with a period of 80 ms it waits 20 ms, then 80 ms before each
    // later one. An interrupted sleep ends the follow.
    if (!ctx.sleep_for(cycle == 0 ? every / 4 : every)) return;
    const std::string regionName = cloudRegionName(state(m), vendor, product, region);
    auto [lctx, cancel] = ctx.with_timeout(tuning::kCloudFollowListing);
    auto listed = client.Instances(lctx, product, region, regionName);
    cancel();
    // A failed listing uses up a round but does not count in polls, so it cannot bring a reboot's
    // four-poll limit closer.
    if (!listed) continue;
    std::optional<std::string> st;
    // Must be read before the listing is moved into cloudReplaceRegion below.
    for (const auto& s : *listed)
      if (s.id == instanceId) st = s.state;  // the last record with that id
    CloudScan scan;
    switch (cloudReplaceRegion(m, vendor, client.Cred, product, region, std::move(*listed), scan)) {
      case Replaced::kEnd: return;
      case Replaced::kSkip: continue;
      case Replaced::kUpdated: break;
    }
    // A missing instance reads as the empty state. That still differs from lastSent, so the list
    // without it is pushed once before the follow ends.
    const std::string now = st.value_or("");
    if (now != lastSent) {
      fn(scan, nullptr);
      lastSent = now;
    }
    if (now != target) other = true;
    ++polls;
    if (!st) return;
    // Start and stop end at the first sight of the target. A reboot listed as RUNNING, REBOOTING,
    // RUNNING ends at the third poll; one that shows nothing but RUNNING ends at the fourth, as
    // the restart may have passed between polls.
    if (now == target && (op != "reboot" || other || polls >= 4)) return;
  }
}

}  // namespace

std::vector<CloudServer> cloudSwapRegion(std::vector<CloudServer> list, const std::string& product,
                                         const std::string& region, std::vector<CloudServer> fresh) {
  std::vector<CloudServer> out;
  out.reserve(list.size() + fresh.size());
  // A row is dropped only when product and region both match, since two products can have a region
  // of the same name.
  for (auto& s : list)
    if (s.product != product || s.region != region) out.push_back(std::move(s));
  for (auto& s : fresh) out.push_back(std::move(s));
  // Equal ids keep their order, so rows that were already in the list come before fresh ones.
  std::stable_sort(out.begin(), out.end(), [](const CloudServer& a, const CloudServer& b) { return a.id < b.id; });
  return out;
}

void initCloud(Manager& m, const std::string& storePath) {
  CloudState& cs = state(m);
  // With no state path there is no folder for a file, and the secret service is not touched.
  if (storePath.empty()) {
    cs.store = cloud::NewStore("", nullptr);
    return;
  }
  // The file sits beside the state file: /x/state/windows.json gives /x/state/cloud.json.
  // Credentials supplied in the options take the place of the secret service.
  const std::string folder = base::dir_name(storePath);
  auto creds = m.options().cloudCredentials;
  if (!creds) creds = security::NewSecretService({folder, "cloud"});
  cs.store = cloud::NewStore(base::path_join(folder, "cloud.json"), std::move(creds));
}

// Affects clients built from now on; a scan or follower already running keeps the address its
// client was given.
void SetCloudEndpoint(Manager& m, std::string url) {
  CloudState& cs = state(m);
  base::MutexLock l(cs.mu);
  cs.endpoint = std::move(url);
}

cloud::Store& CloudStore(Manager& m) { return *state(m).store; }

cloud::Tencent cloudClient(Manager& m, cloud::Credentials cred) {
  CloudState& cs = state(m);
  cloud::Tencent t;
  t.Cred = std::move(cred);
  std::string ep;
  {
    base::MutexLock l(cs.mu);
    ep = cs.endpoint;
  }
  // The address is captured by value, so the client can be used on other threads without the
  // state's lock. An empty endpoint leaves the client's own URL choice alone.
  if (!ep.empty()) t.URL = [ep](std::string_view) { return ep; };
  return t;
}

// Other vendors have no client here, so they get the same error as a missing account.
cloud::Result<cloud::Tencent> cloudClientFor(Manager& m, const std::string& vendor) {
  if (vendor != cloud::kTencent) return std::unexpected(noCredentials());
  auto cred = state(m).store->Credentials(vendor);
  if (!cred) return std::unexpected(noCredentials());
  return cloudClient(m, std::move(*cred));
}

protocol::Outbound CloudAccountsFrame(Manager& m, const std::string& reqId) {
  protocol::Outbound f;
  f.type = "cloudAccounts";
  f.reqId = reqId;
  f.cloudAccounts = state(m).store->Accounts();
  return f;
}

// The store is written only after the vendor has accepted the pair, so a refused pair leaves the
// saved account and its cached scan untouched.
cloud::Result<> CloudVerifyAndSave(Manager& m, const base::Context& ctx, const std::string& vendor,
                                   const std::string& keyId, const std::string& secret) {
  CloudState& cs = state(m);
  auto save = [&](const std::string& id, const std::string& sec) -> cloud::Result<> {
    if (auto e = cs.store->Save(vendor, id, sec, m.now())) return std::unexpected(cloud::Error(*e));
    return {};
  };
  // No check is available for another vendor, so the pair goes directly to the store, which
  // decides whether to accept it.
  if (vendor != cloud::kTencent) return save(keyId, secret);
  auto cleaned = cloud::Clean(keyId, secret);
  if (!cleaned) return std::unexpected(cloud::Error(cleaned.error()));
  auto [vctx, cancel] = ctx.with_timeout(tuning::kCloudVerify);
  const cloud::Tencent client = cloudClient(m, {cleaned->first, cleaned->second});
  // Either listing proves the pair; a key that may list only one product still counts.
  auto verify = [&]() -> cloud::Result<> {
    auto first = client.Regions(vctx, "lighthouse");
    if (first) return {};
    const cloud::Error& e1 = first.error();
    // The key itself was rejected, so asking about the second product would not help. A missing
    // permission is different: the key is genuine and may still have rights on cvm.
    if (cloud::IsAuthError(e1) && !cloud::IsPermissionError(e1)) return std::unexpected(e1);
    auto second = client.Regions(vctx, "cvm");
    if (second) return {};
    const cloud::Error& e2 = second.error();
    // If lighthouse fails for lack of permission and cvm for another reason, the second error is
    // the informative one: UnauthorizedOperation then InternalError reports InternalError.
    // Otherwise the first is reported.
    if (cloud::IsPermissionError(e1) && !cloud::IsPermissionError(e2)) return std::unexpected(e2);
    return std::unexpected(e1);
  };
  auto proven = verify();
  cancel();
  if (!proven) return proven;
  if (auto r = save(cleaned->first, cleaned->second); !r) return r;
  // The old cached scan and refreshed regions belonged to the previous key.
  cs.forget(vendor);
  return {};
}

bool CloudDelete(Manager& m, const std::string& vendor) {
  CloudState& cs = state(m);
  // Deleted before forget, so that a scan finishing in between cannot leave its result cached.
  bool removed = cs.store->Delete(vendor);
  cs.forget(vendor);  // a running scan goes on; its result is not kept
  return removed;
}

// The choice between joining, answering and starting is made under one lock, so two simultaneous
// requests cannot both start a scan. A returned error means fn was not used; later failures arrive
// through fn.
cloud::Result<> CloudServers(Manager& m, const std::string& vendor, bool refresh, CloudScanFn fn) {
  auto client = cloudClientFor(m, vendor);
  if (!client) return std::unexpected(client.error());
  CloudState& cs = state(m);
  std::shared_ptr<CloudJob> running, started;
  std::optional<CloudScan> cached;
  {
    base::MutexLock l(cs.mu);
    // Checked before the cache and regardless of refresh: a running scan is already fetching new
    // data, so a refresh joins it.
    if (auto j = cs.jobs.find(vendor); j != cs.jobs.end()) {
      running = j->second;
    } else if (auto c = cs.cache.find(vendor); c != cs.cache.end() && !refresh) {
      cached = c->second;
    } else {
      started = std::make_shared<CloudJob>(fn);
      cs.jobs[vendor] = started;
    }
  }
  // Done outside the state's lock, because join may wait for a delivery in progress and then calls
  // fn.
  if (running) {
    running->join(std::move(fn));
  } else if (cached) {
    // Called on the caller's own thread before returning, and exactly once.
    fn(*cached, nullptr);
  } else {
    if (!m.runDetached([&m, vendor, c = std::move(*client), started] { cloudScan(m, vendor, c, started); })) {
      // No thread for the scan: refused, and the next request starts afresh.
      {
        base::MutexLock l(cs.mu);
        if (auto it = cs.jobs.find(vendor); it != cs.jobs.end() && it->second == started) cs.jobs.erase(it);
      }
      cloud::Error err(base::Error("no thread could be started"));
      CloudScan none;
      none.vendor = vendor;
      // Sent through the job rather than straight to fn, so clients that joined since it was put
      // in the table hear of the failure too.
      started->publish(none, &err);
    }
  }
  return {};
}

cloud::Result<> CloudPower(Manager& m, const base::Context& ctx, const std::string& vendor, const std::string& product,
                           const std::string& region, const std::string& instanceId, const std::string& op,
                           CloudScanFn fn) {
  auto client = cloudClientFor(m, vendor);
  if (!client) return std::unexpected(client.error());
  // The action's own error goes back to the caller, and no follow is started for it.
  if (auto r = client->Power(ctx, product, region, instanceId, op); !r) return r;
  // The follower owns its client, key included, which lets cloudReplaceRegion notice when the
  // stored key is no longer the one it polls with.
  m.runDetached([&m, vendor, c = std::move(*client), product, region, fn = std::move(fn), instanceId, op] {
    cloudFollow(m, vendor, c, product, region, fn, instanceId, op);
  });
  return {};
}

}  // namespace zvt::window
