// The Manager's cloud servers: the stored key pairs, one shared scan per vendor whose
// progress reaches every client that asked, the last finished scan, and power actions
// followed by polls until the instance reaches its target state.
//
// Lock order: the cloud state's lock may be held while the key store's lock is taken, never
// the reverse; a scan job's lock is never held while subscribers run or the state's lock is
// taken. Scans and followers are tasks of the Manager, bounded by its context.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "server/cloud/store.hpp"
#include "server/cloud/tencent.hpp"
#include "server/protocol/outbound.hpp"

namespace zvt::window {

class Manager;

// Takes a scan (or progress) and, when the scan failed, its error. It must only queue.
using CloudScanFn = std::function<void(const protocol::CloudScan&, const cloud::Error*)>;

// cloud.json beside the state file; with no state path, a store in memory only.
void initCloud(Manager& m, const std::string& storePath);
// Every vendor call goes to this URL from now on (a loopback test endpoint).
void SetCloudEndpoint(Manager& m, std::string url);

cloud::Store& CloudStore(Manager& m);
cloud::Tencent cloudClient(Manager& m, cloud::Credentials cred);
// "NoCredentials" when no account is stored for the vendor.
cloud::Result<cloud::Tencent> cloudClientFor(Manager& m, const std::string& vendor);

// type "cloudAccounts": the stored accounts, masked.
protocol::Outbound CloudAccountsFrame(Manager& m, const std::string& reqId);
// Proves the pair with the vendor, then stores it.
cloud::Result<> CloudVerifyAndSave(Manager& m, const base::Context& ctx, const std::string& vendor,
                                   const std::string& keyId, const std::string& secret);
bool CloudDelete(Manager& m, const std::string& vendor);
// Joins the vendor's running scan, answers from the last scan, or starts one; results
// arrive through fn, once or many times.
cloud::Result<> CloudServers(Manager& m, const std::string& vendor, bool refresh, CloudScanFn fn);
// Starts, stops or reboots an instance; fn then gets the refreshed list at each change of
// its state until it reaches the target.
cloud::Result<> CloudPower(Manager& m, const base::Context& ctx, const std::string& vendor, const std::string& product,
                           const std::string& region, const std::string& instanceId, const std::string& op,
                           CloudScanFn fn);

// The servers of `list` outside product/region, then `fresh`, stably by id.
std::vector<protocol::CloudServer> cloudSwapRegion(std::vector<protocol::CloudServer> list, const std::string& product,
                                                   const std::string& region, std::vector<protocol::CloudServer> fresh);

}  // namespace zvt::window
