#include "server/session/rows_signin.hpp"

#include "server/session/session.hpp"
#include "server/window/accounts/loginwindow.hpp"
#include "server/window/accounts/signin.hpp"

namespace zvt::session {

using protocol::Inbound;

void registerSignInRows(window::Manager* m) {
  auto task = [](auto fn) {
    return Row{Mode::kTask, [fn](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                 fn(reply, in);
               }};
  };
  registerRow("accountLoginStart", task([m](const ReplyFn& r, const Inbound& in) {
                std::optional<window::RouteChoice> route;
                if (in.proxyRoute) route = window::RouteChoice{in.proxyRoute->mode, in.proxyRoute->proxyId};
                window::StartAccountLoginVia(*m, r, in.reqId, in.payload, in.accountId, route);
              }));
  registerRow("accountLoginSubmit", task([m](const ReplyFn& r, const Inbound& in) {
                window::SubmitAccountLogin(*m, r, in.reqId, in.accountId, in.payload);
              }));
  registerRow("openLoginWindow", task([m](const ReplyFn& r, const Inbound& in) {
                window::OpenLoginWindow(*m, r, in.reqId, in.accountId, in.payload);
              }));
  registerRow("closeLoginWindow",
              Row{Mode::kInline, [m](Session&, const base::Context&, const ReplyFn&, const Inbound& in) {
                    window::closeLoginWindowOf(*m, in.accountId);
                  }});
}

}  // namespace zvt::session
