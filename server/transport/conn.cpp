#include "server/transport/conn.hpp"

#include <future>

#include "server/transport/addr.hpp"

namespace zvt::transport {

namespace {
constexpr std::string_view kShareWinHeader = "X-Zvt-Share-Win";
constexpr std::string_view kTunnelHeader = "X-Zvt-Tunnel";
}  // namespace

Handler Handler::Started(StartFn start) {
  Handler h;
  h.start_ = std::move(start);
  return h;
}

void Handler::operator()(const base::Context& ctx, std::shared_ptr<Conn> c) const {
  if (serve_) return serve_(ctx, std::move(c));
  if (!start_) return;
  auto over = std::make_shared<std::promise<void>>();
  auto finished = over->get_future();
  start_(ctx, std::move(c), [over] { over->set_value(); });
  finished.wait();
}

void Handler::start(const base::Context& ctx, std::shared_ptr<Conn> c, std::function<void()> done) const {
  if (start_) return start_(ctx, std::move(c), std::move(done));
  if (serve_) serve_(ctx, std::move(c));
  if (done) done();
}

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
