#include "server/session/rows_routes.hpp"

#include "server/session/session.hpp"
#include "server/window/routes/proxyroutes.hpp"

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
}

}  // namespace zvt::session
