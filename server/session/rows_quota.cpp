#include "server/session/rows_quota.hpp"

#include "server/session/session.hpp"
#include "server/window/quota/quota.hpp"
#include "server/window/quota/usage.hpp"

namespace zvt::session {

using protocol::Inbound;

void registerQuotaRows(window::Manager* m) {
  registerRow("usage", Row{Mode::kTask, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                window::Usage(*m, reply, in.reqId);
              }});
  registerRow("quotaSwitch",
              Row{Mode::kTask, [m](Session& s, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                m->NoteWindowLocale(in.windowId, s.localeOf());
                window::QuotaSwitch(*m, reply, in.reqId, in.windowId, in.accountId, in.resume);
              }});
  registerRow("quotaWaitCancel",
              Row{Mode::kInline, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                window::CancelQuotaWait(*m, reply, in.reqId, in.windowId);
              }});
  registerRow("setAutoSwitch",
              Row{Mode::kInline, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                window::SetAutoSwitch(*m, reply, in.reqId, in.enabled);
              }});
  registerRow("withdrawQueued",
              Row{Mode::kInline, [m](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                window::WithdrawQueued(*m, reply, in.reqId, in.windowId, in.index, in.payload);
              }});
}

}  // namespace zvt::session
