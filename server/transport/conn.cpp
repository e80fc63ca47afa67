#include "server/transport/conn.hpp"

#include "server/transport/addr.hpp"

namespace zvt::transport {

namespace {
constexpr std::string_view kShareWinHeader = "X-Zvt-Share-Win";
constexpr std::string_view kTunnelHeader = "X-Zvt-Tunnel";
}  // namespace

bool localPage(const HttpRequest& r) {
  return loopbackRemote(r.remote) && loopbackHost(r.host()) && !r.header(kTunnelHeader) &&
         r.header(kShareWinHeader).value_or("").empty();
}

std::shared_ptr<Conn> scopeWrap(const HttpRequest& r, std::shared_ptr<Conn> c) {
  std::string win = r.header(kShareWinHeader).value_or("");
  if (!win.empty() && loopbackRemote(r.remote)) return std::make_shared<scopedConn>(std::move(c), std::move(win));
  if (localPage(r)) return std::make_shared<localConn>(std::move(c));
  return c;
}

std::string shareScopeOf(const Conn& c) {
  if (const auto* s = dynamic_cast<const ShareScoped*>(&c)) return s->ShareScopeWindow();
  return "";
}

bool isLocalPage(const Conn& c) {
  const auto* l = dynamic_cast<const LocalPaged*>(&c);
  return l != nullptr && l->LocalPage();
}

base::Result<protocol::Inbound> decodeInbound(std::string_view json) {
  return protocol::from_json<protocol::Inbound>(json);
}

std::string encodeOutbound(const protocol::Outbound& f) { return protocol::to_json(f); }

}  // namespace zvt::transport
