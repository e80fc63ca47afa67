#include "server/session/rows_routes.hpp"

#include "server/session/session.hpp"
#include "server/window/routes/leakcheck.hpp"
#include "server/window/routes/proxyroutes.hpp"
#include "server/window/routes/proxytest.hpp"

namespace zvt::session {

using protocol::Inbound;
namespace routes = window::routes;

void registerRouteRows(window::Manager* m) {
  // The edits run one at a time on the client's connection, as its requests arrive.
  registerRow("getProxyRoutes", {Mode::kInline, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                                   routes::GetProxyRoutes(*m, reply, in.reqId);
                                 }});
  registerRow("setProxyRoute", {Mode::kInline, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                                  routes::SetProxyRoute(*m, reply, in);
                                }});
  registerRow("saveProxyEntry", {Mode::kInline, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                                   routes::SaveProxyEntry(*m, reply, in);
                                 }});
  registerRow("removeProxyEntry",
              {Mode::kInline, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                 routes::RemoveProxyEntry(*m, reply, in);
               }});
  registerRow("getProxy", {Mode::kInline, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                             routes::GetProxy(*m, reply, in.reqId);
                           }});
  registerRow("setProxy", {Mode::kInline, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                             routes::SetProxy(*m, reply, in.reqId, in.proxyUrl, in.enabled);
                           }});
  // Tests and leak checks reach out through proxies for many seconds: each on a worker.
  registerRow("testProxy", {Mode::kTask, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                              routes::TestProxy(*m, reply, in.reqId, in.proxyUrl);
                            }});
  registerRow("testProxyEntry", {Mode::kTask, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                                   routes::TestProxyEntry(*m, reply, in);
                                 }});
  registerRow("checkLeaks", {Mode::kTask, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                               routes::CheckLeaks(*m, reply, in.reqId, in.proxyRef);
                             }});
}

}  // namespace zvt::session
