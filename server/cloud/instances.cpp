/*
 * Lists the regions and servers of a cloud account, sends power actions, and scans the whole
 * account. Each request finds its product in productAPIs and goes out through Call; replies that
 * are read pass through parse_response and Reader, so a member of the wrong kind becomes a decode
 * error. Scan first lists the regions of each product in turn, then runs Instances for each region
 * on its own thread. Slots limits how many of these call at once, and one mutex guards the
 * progress they share.
 */
#include "server/cloud/instances.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "server/cloud/jsonlookup.hpp"
#include "server/cloud/tencent.hpp"

namespace zvt::cloud {

namespace json = boost::json;

// Keyed by the product name callers pass. std::less<> lets find() take a string_view without
// building a string.
const std::map<std::string, ProductAPI, std::less<>> productAPIs = {
    {"lighthouse", {"lighthouse", "2020-03-24"}},
    {"cvm", {"cvm", "2017-03-12"}},
};

// Power refuses an op that is not a key here, so adding an entry is what makes a new action
// available.
const std::map<std::string, std::string, std::less<>> powerActions = {
    {"start", "StartInstances"},
    {"stop", "StopInstances"},
    {"reboot", "RebootInstances"},
};

namespace {

constexpr std::string_view kVendor = "tencent";

APIError unknown_product() { return {std::string(kInvalidParameter), "unknown product"}; }
APIError decode_error(std::string why) { return {std::string(kBadResponse), std::move(why)}; }

// Typed reads of one member: absent or null leaves the value as it is; a wrong kind fails
// with the member's name, as a decoder of the whole reply would.
struct Reader {
  // Held by reference: the parsed object must outlive the Reader and the pointers that object()
  // and array() return.
  const json::object& o;
  // Keeps the first failure only. Callers can therefore read many members in a row and check once
  // at the end, before using the values.
  std::string err;

  const json::value* get(std::string_view name) {
    const json::value* v = member(o, name);
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  void fail(std::string_view name, std::string_view want) {
    if (err.empty()) err = fmt::format("json: member {} is not {}", name, want);
  }
  void str(std::string_view name, std::string& out) {
    if (auto* v = get(name)) {
      if (v->is_string())
        out = std::string(v->as_string());
      else
        fail(name, "a string");
    }
  }
  // The JSON parser may store a number as signed, unsigned or double, so all three are taken when
  // the value is whole and fits. 4 and 4.0 both give 4; 4.5 is cut to 4, no longer compares equal,
  // and fails.
  void integer(std::string_view name, int64_t& out) {
    auto* v = get(name);
    if (v == nullptr) return;
    if (v->is_int64()) {
      out = v->as_int64();
    } else if (v->is_uint64() && v->as_uint64() <= uint64_t(INT64_MAX)) {
      out = static_cast<int64_t>(v->as_uint64());
    } else if (v->is_double() && std::abs(v->as_double()) < 9.2e18 &&
               v->as_double() == static_cast<double>(static_cast<int64_t>(v->as_double()))) {
      // Checked in range first: converting a double beyond int64 is undefined.
      out = static_cast<int64_t>(v->as_double());
    } else {
      fail(name, "a whole number");
    }
  }
  // Appends to out. A null entry becomes an empty string, so positions are kept. Entries read
  // before a wrong one stay in out, which is why err has to be checked before the list is used.
  void strings(std::string_view name, std::vector<std::string>& out) {
    auto* v = get(name);
    if (v == nullptr) return;
    if (!v->is_array()) return fail(name, "a list of strings");
    for (const auto& e : v->as_array()) {
      if (e.is_null()) {
        out.emplace_back();
      } else if (e.is_string()) {
        out.emplace_back(e.as_string());
      } else {
        return fail(name, "a list of strings");
      }
    }
  }
  // The object member, or none; a wrong kind fails.
  const json::object* object(std::string_view name) {
    auto* v = get(name);
    if (v == nullptr) return nullptr;
    if (!v->is_object()) {
      fail(name, "an object");
      return nullptr;
    }
    return &v->as_object();
  }
  // Null stands for an absent member, a JSON null and a wrong kind alike. Only err tells the last
  // apart, so check it before taking null as an empty list.
  const json::array* array(std::string_view name) {
    auto* v = get(name);
    if (v == nullptr) return nullptr;
    if (!v->is_array()) {
      fail(name, "a list");
      return nullptr;
    }
    return &v->as_array();
  }
};

// The error_code overload reports bad syntax without throwing. The object returned owns its
// strings, so raw need not outlive it.
Result<json::object> parse_response(const std::string& raw) {
  json::error_code ec;
  json::value v = json::parse(raw, ec);
  if (ec) return std::unexpected(decode_error(ec.message()));
  if (!v.is_object()) return std::unexpected(decode_error("json: the reply is not an object"));
  return std::move(v.as_object());
}

// One record of InstanceSet.
struct tcInstance {
  // Members carry the names used in the reply. One that is absent leaves its empty string, empty
  // list or zero, and that is not an error.
  std::string InstanceId, InstanceName, InstanceState, OsName, Zone, InstanceType, InstanceChargeType, RenewFlag,
      CreatedTime, ExpiredTime;
  // Two spellings of each address list are read; server() takes the first of each pair unless it
  // is empty.
  std::vector<std::string> PublicAddresses, PublicIpAddresses, PrivateAddresses, PrivateIpAddresses;
  int64_t CPU = 0, Memory = 0;
  bool hasPlacement = false;
  std::string PlacementZone;
  int64_t DiskSize = 0;
  int64_t InternetMaxBandwidthOut = 0;
};

// Returns the text of a failure, or an empty string when the record was read. Nested objects get a
// Reader of their own, whose error returns at once: with both CPU and DiskSize of a wrong kind,
// DiskSize is the one reported.
std::string read_instance(const json::object& o, tcInstance& t) {
  Reader r{o, {}};
  r.str("InstanceId", t.InstanceId);
  r.str("InstanceName", t.InstanceName);
  r.str("InstanceState", t.InstanceState);
  r.strings("PublicAddresses", t.PublicAddresses);
  r.strings("PublicIpAddresses", t.PublicIpAddresses);
  r.strings("PrivateAddresses", t.PrivateAddresses);
  r.strings("PrivateIpAddresses", t.PrivateIpAddresses);
  r.str("OsName", t.OsName);
  r.str("Zone", t.Zone);
  r.str("InstanceType", t.InstanceType);
  r.str("InstanceChargeType", t.InstanceChargeType);
  r.str("RenewFlag", t.RenewFlag);
  r.str("CreatedTime", t.CreatedTime);
  r.str("ExpiredTime", t.ExpiredTime);
  r.integer("CPU", t.CPU);
  r.integer("Memory", t.Memory);
  if (const json::object* p = r.object("Placement")) {
    t.hasPlacement = true;
    Reader pr{*p, {}};
    pr.str("Zone", t.PlacementZone);
    if (!pr.err.empty()) return pr.err;
  }
  if (const json::object* d = r.object("SystemDisk")) {
    Reader dr{*d, {}};
    dr.integer("DiskSize", t.DiskSize);
    if (!dr.err.empty()) return dr.err;
  }
  if (const json::object* n = r.object("InternetAccessible")) {
    Reader nr{*n, {}};
    nr.integer("InternetMaxBandwidthOut", t.InternetMaxBandwidthOut);
    if (!nr.err.empty()) return nr.err;
  }
  return r.err;
}

// Product and region are those the caller asked for, not read from the record, so each server
// carries the values needed to address it in Power.
protocol::CloudServer server(const tcInstance& t, std::string_view product, std::string_view region,
                             std::string_view regionName) {
  protocol::CloudServer s;
  s.vendor = std::string(kVendor);
  s.product = std::string(product);
  s.region = std::string(region);
  s.regionName = std::string(regionName);
  s.id = t.InstanceId;
  s.name = t.InstanceName;
  s.state = t.InstanceState;
  // One list is taken whole; the two are never merged, so an address present in both is not shown
  // twice.
  s.publicIps = t.PublicAddresses.empty() ? t.PublicIpAddresses : t.PublicAddresses;
  s.privateIps = t.PrivateAddresses.empty() ? t.PrivateIpAddresses : t.PrivateAddresses;
  s.os = t.OsName;
  // The record's own Zone wins; the one inside Placement is used only when that is empty.
  s.zone = t.Zone.empty() && t.hasPlacement ? t.PlacementZone : t.Zone;
  s.cpu = t.CPU;
  s.memoryGb = t.Memory;
  s.diskGb = t.DiskSize;
  s.bandwidthMbps = t.InternetMaxBandwidthOut;
  s.instanceType = t.InstanceType;
  s.chargeType = t.InstanceChargeType;
  // Any other flag, an absent one included, counts as no automatic renewal.
  s.autoRenew = t.RenewFlag == "NOTIFY_AND_AUTO_RENEW";
  s.createdAt = t.CreatedTime;
  s.expiresAt = t.ExpiredTime;
  return s;
}

// At most `n` holders at a time; a waiter also wakes when its context ends.
class Slots {
 public:
  explicit Slots(int n) : free_(n) {}
  // False means the context has ended and no slot was taken, even if one was free. Call release()
  // only after true, or the count would grow past its limit.
  bool acquire(const base::Context& ctx) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return free_ > 0 || ctx.done(); });
    if (ctx.done()) return false;
    --free_;
    return true;
  }
  void release() {
    {
      std::lock_guard l(mu_);
      ++free_;
    }
    cv_.notify_one();
  }
  // Taking the mutex first closes a gap: a waiter that has just seen the context still running
  // holds it until it sleeps. Notifying without that step could come before the sleep and be lost.
  void wake() {
    { std::lock_guard l(mu_); }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

}  // namespace

// The region argument to Call is empty here. A reply without RegionSet gives an empty list rather
// than an error, and entries without an ID are dropped.
Result<std::vector<Region>> Tencent::Regions(const base::Context& ctx, std::string_view product) const {
  auto api = productAPIs.find(product);
  if (api == productAPIs.end()) return std::unexpected(unknown_product());
  std::string raw = ZVT_TRY(Call(ctx, api->second.service, api->second.version, "DescribeRegions", ""));
  json::object resp = ZVT_TRY(parse_response(raw));
  Reader r{resp, {}};
  const json::array* set = r.array("RegionSet");
  if (!r.err.empty()) return std::unexpected(decode_error(r.err));
  std::vector<Region> out;
  if (set == nullptr) return out;
  for (const auto& e : *set) {
    if (e.is_null()) continue;
    if (!e.is_object()) return std::unexpected(decode_error("json: a RegionSet entry is not an object"));
    Reader er{e.as_object(), {}};
    Region reg;
    er.str("Region", reg.ID);
    er.str("RegionName", reg.Name);
    if (!er.err.empty()) return std::unexpected(decode_error(er.err));
    if (!reg.ID.empty()) out.push_back(std::move(reg));
  }
  return out;
}

// Reads page after page until one comes back short, the total is reached or kMaxPages have been
// read; in the last case the servers found so far are returned without an error. A page that fails
// drops the earlier ones too.
Result<std::vector<protocol::CloudServer>> Tencent::Instances(const base::Context& ctx, std::string_view product,
                                                              std::string_view region,
                                                              std::string_view regionName) const {
  auto api = productAPIs.find(product);
  if (api == productAPIs.end()) return std::unexpected(unknown_product());
  std::vector<protocol::CloudServer> out;
  for (int page = 0; page < kMaxPages; ++page) {
    Params params = [page](base::JsonWriter& w) {
      w.begin_object();
      w.field("Limit", kPageSize);
      w.field("Offset", kPageSize * page);
      w.end_object();
      return base::Ok();
    };
    std::string raw =
        ZVT_TRY(Call(ctx, api->second.service, api->second.version, "DescribeInstances", region, params));
    json::object resp = ZVT_TRY(parse_response(raw));
    Reader r{resp, {}};
    int64_t total = 0;
    r.integer("TotalCount", total);
    const json::array* set = r.array("InstanceSet");
    if (!r.err.empty()) return std::unexpected(decode_error(r.err));
    // Counts entries as sent, including nulls and records without an id that are skipped below;
    // counting only those kept could make a full page look like the last.
    size_t records = set == nullptr ? 0 : set->size();
    if (set != nullptr) {
      for (const auto& e : *set) {
        if (e.is_null()) continue;
        if (!e.is_object()) return std::unexpected(decode_error("json: an InstanceSet entry is not an object"));
        tcInstance t;
        if (std::string why = read_instance(e.as_object(), t); !why.empty())
          return std::unexpected(decode_error(why));
        if (!t.InstanceId.empty()) out.push_back(server(t, product, region, regionName));
      }
    }
    // With a page size of 100 and a total of 150, page 0 gives 100 records and the loop goes on;
    // page 1, at offset 100, gives 50 and ends it.
    if (records < size_t(kPageSize) || int64_t(out.size()) >= total) break;
  }
  return out;
}

Result<> Tencent::Power(const base::Context& ctx, std::string_view product, std::string_view region,
                        std::string_view instanceId, std::string_view op) const {
  auto api = productAPIs.find(product);
  auto action = powerActions.find(op);
  // Must come before the iterators are used below, since either may be end(). A bad request is
  // refused here without a call.
  if (api == productAPIs.end() || action == powerActions.end() || region.empty() || instanceId.empty())
    return std::unexpected(APIError{std::string(kInvalidParameter), "bad power request"});
  // Captures a view, so the text behind instanceId must stay alive while the call is made.
  Params params = [instanceId](base::JsonWriter& w) {
    w.begin_object();
    w.key("InstanceIds");
    w.begin_array();
    w.string(instanceId);
    w.end_array();
    w.end_object();
    return base::Ok();
  };
  // The reply's content is not read: success means that Call reported no error, not that the
  // server has already changed state.
  ZVT_TRY(Call(ctx, api->second.service, api->second.version, action->second, region, params));
  return {};
}

Result<ScanProgress> Tencent::Scan(const base::Context& ctx, const ProgressFunc& progress) const {
  struct Unit {
    std::string product;
    Region region;
  };
  std::vector<Unit> units;
  std::vector<std::string> failed;
  std::optional<Error> first;
  for (std::string_view product : scanProducts) {
    auto regions = Regions(ctx, product);
    if (!regions) {
      failed.push_back(fmt::format("{}/*", product));
      if (!first) first = regions.error();
      continue;
    }
    for (auto& r : *regions) units.push_back({std::string(product), std::move(r)});
  }
  if (failed.size() == scanProducts.size()) return std::unexpected(*first);

  std::mutex mu;
  ScanProgress state;
  // Counts product and region pairs, not servers. A product whose regions could not be listed adds
  // nothing here, only its entry in Failed.
  state.Total = int64_t(units.size());
  state.Failed = std::move(failed);

  Slots slots(kScanSlots);
  {
    // Declared before tasks and so destroyed after it: while the threads are being joined, an
    // ending context can still wake those waiting for a slot.
    auto wake = ctx.on_done([&slots] { slots.wake(); });
    std::vector<std::jthread> tasks;
    tasks.reserve(units.size());
    // Works on this function's locals by reference, which holds because the block joins each
    // thread before any of them goes away. units must not change while threads run.
    auto run = [&](const Unit& u) {
      if (!slots.acquire(ctx)) return;
      auto got = Instances(ctx, u.product, u.region.ID, u.region.Name);
      // Given back before the mutex is taken, so a slot covers only the network calls and a slow
      // progress function does not use one up.
      slots.release();
      // A call cut short by the context is not recorded as a failed region.
      if (ctx.done()) return;
      std::lock_guard l(mu);
      // Looked at again under the mutex: no report follows the one during which the scan ended.
      if (ctx.done()) return;
      // Failed regions count as done too, so Done reaches Total when the scan runs to its end.
      ++state.Done;
      if (got) {
        state.Servers.insert(state.Servers.end(), std::make_move_iterator(got->begin()),
                             std::make_move_iterator(got->end()));
        // Threads finish in any order; sorting after each merge keeps every report ordered by id.
        std::stable_sort(state.Servers.begin(), state.Servers.end(),
                         [](const auto& a, const auto& b) { return a.id < b.id; });
      } else {
        state.Failed.push_back(fmt::format("{}/{}", u.product, u.region.ID));
        std::sort(state.Failed.begin(), state.Failed.end());
      }
      // Called with the mutex held, so reports come one at a time with Done rising by one. A slow
      // progress function holds up the other threads' merges.
      if (progress) {
        ScanProgress copy = state;
        progress(copy);
      }
    };
    for (const Unit& u : units) {
      try {
        tasks.emplace_back(run, std::cref(u));
      } catch (const std::system_error&) {
        run(u);  // no thread to be had: this unit runs here, still within the slots
      }
    }
  }  // every task joined
  // Servers already gathered are dropped when the context has ended; the caller has seen them only
  // through progress.
  if (ctx.done()) return std::unexpected(Error(ctx.err()));
  std::lock_guard l(mu);
  return state;
}

}  // namespace zvt::cloud
