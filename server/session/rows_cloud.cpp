// The cloud-server requests, answered only on the desktop app's own page: the account list,
// save and delete, the server list and power. Save, list and power run on tasks of their own;
// their frames go to the session's queue, or nowhere once it has ended.
#include "server/session/rows_cloud.hpp"

#include "base/workers.hpp"
#include "server/cloud/store.hpp"
#include "server/protocol/frames.hpp"
#include "server/session/session.hpp"
#include "server/window/core/cloud.hpp"

namespace zvt::session {

using protocol::Inbound;
using protocol::Outbound;

namespace {

Outbound cloudError(Session& s, const std::string& reqId, const cloud::Error& e) {
  Outbound f;
  f.type = "error";
  f.reqId = reqId;
  f.message = cloud::Localize(s.localeOf(), e);
  return f;
}

Outbound serversFrame(const std::string& reqId, const protocol::CloudScan& scan) {
  Outbound f;
  f.type = "cloudServers";
  f.reqId = reqId;
  f.cloudScan = scan;
  return f;
}

void handleCloud(window::Manager& m, Session& s, const ReplyFn& reply, const Inbound& in) {
  if (!s.localPage) return reply(protocol::ErrorK(in.reqId, "", "云服务器只能在这台电脑上打开 Orvane 来管理"));
  protocol::CloudRequest req = in.cloud.value_or(protocol::CloudRequest{});
  if (req.vendor.empty()) req.vendor = std::string(cloud::kTencent);
  const std::string reqId = in.reqId;

  if (in.type == "cloudAccountList") return reply(window::CloudAccountsFrame(m, reqId));
  if (in.type == "cloudAccountDelete") {
    window::CloudDelete(m, req.vendor);
    return reply(window::CloudAccountsFrame(m, reqId));
  }
  auto self = s.shared_from_this();
  if (in.type == "cloudAccountSave") {
    base::go([&m, self, reply, req = std::move(req), reqId] {
      auto r = window::CloudVerifyAndSave(m, self->sessionContext(), req.vendor, req.secretId, req.secretKey);
      reply(r ? window::CloudAccountsFrame(m, reqId) : cloudError(*self, reqId, r.error()));
    });
  } else if (in.type == "cloudServerList") {
    base::go([&m, self, reply, req = std::move(req), reqId] {
      std::weak_ptr<Session> weak = self;
      auto r = window::CloudServers(m, req.vendor, req.refresh,
                                    [weak, reply, reqId](const protocol::CloudScan& scan, const cloud::Error* e) {
                                      if (e == nullptr) return reply(serversFrame(reqId, scan));
                                      if (auto s = weak.lock()) reply(cloudError(*s, reqId, *e));
                                    });
      if (!r) reply(cloudError(*self, reqId, r.error()));
    });
  } else if (in.type == "cloudServerPower") {
    base::go([&m, self, reply, req = std::move(req), reqId] {
      auto [ctx, cancel] = self->sessionContext().with_timeout(window::tuning::kCloudPower);
      // Follow-ups carry no reqId and never an error.
      auto r = window::CloudPower(m, ctx, req.vendor, req.product, req.region, req.instanceId, req.op,
                                  [reply](const protocol::CloudScan& scan, const cloud::Error* e) {
                                    if (e == nullptr) reply(serversFrame("", scan));
                                  });
      cancel();
      if (!r) return reply(cloudError(*self, reqId, r.error()));
      Outbound f;
      f.type = "cloudResult";
      f.reqId = reqId;
      f.ok = true;
      reply(f);
    });
  }
}

}  // namespace

void registerCloudRows(window::Manager* m) {
  for (const char* type :
       {"cloudAccountList", "cloudAccountSave", "cloudAccountDelete", "cloudServerList", "cloudServerPower"}) {
    registerRow(type, Row{Mode::kFamily, [m](Session& s, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                          handleCloud(*m, s, reply, in);
                        }});
  }
}

}  // namespace zvt::session
