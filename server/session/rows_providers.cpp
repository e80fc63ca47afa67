#include "server/session/rows_providers.hpp"

#include "server/session/session.hpp"
#include "server/providers/window/ops.hpp"
#include "server/providers/window/conntest.hpp"

namespace zvt::session {

using protocol::Inbound;

void registerProviderRows(window::Manager* m) {
  auto task = [](auto fn) {
    return Row{Mode::kTask, [fn](Session& s, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                 fn(s, reply, in);
               }};
  };
  registerRow("listProviders",
              task([m](Session&, const ReplyFn& r, const Inbound& in) { window::ListProviders(*m, r, in.reqId); }));
  registerRow("addProvider", task([m](Session& s, const ReplyFn& r, const Inbound& in) {
                window::AddProviderVia(*m, r, in.reqId, in.provider, s.localeOf(), in.proxyRoute);
              }));
  registerRow("updateProvider", task([m](Session&, const ReplyFn& r, const Inbound& in) {
                window::UpdateProvider(*m, r, in.reqId, in.providerId, in.provider);
              }));
  registerRow("removeProvider", task([m](Session&, const ReplyFn& r, const Inbound& in) {
                window::RemoveProvider(*m, r, in.reqId, in.providerId);
              }));
  registerRow("testProvider", task([m](Session&, const ReplyFn& r, const Inbound& in) {
                window::TestProviderVia(*m, r, in.reqId, in.providerId, in.provider, in.proxyRoute);
              }));
}

}  // namespace zvt::session
