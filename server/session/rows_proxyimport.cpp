#include "server/session/rows_proxyimport.hpp"

#include "server/session/session.hpp"
#include "server/window/routes/importnodes.hpp"

namespace zvt::session {

void registerProxyImportRows(window::Manager* m) {
  registerRow("importProxyNodes", {Mode::kTask, [m](Session&, const base::Context&, const ReplyFn& reply,
                                                    const protocol::Inbound& in) {
                                     window::routes::ImportProxyNodes(*m, reply, in);
                                   }});
}

}  // namespace zvt::session
