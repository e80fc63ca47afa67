#include "server/window/vm/usevm.hpp"

#include <filesystem>
#include <thread>

#include "base/workers.hpp"
#include "server/vm/region.hpp"
#include "server/window/routes/proxybook.hpp"
#include "server/window/routes/resolve.hpp"

namespace zvt::window {

base::Result<egress::Upstream> vmUpstream(Manager& m, const protocol::ProxyRoute& route) {
  // No upstream: the guest goes online the way this computer does.
  if (route.mode.empty() || route.mode == "direct" || route.mode == "inherit") return egress::Upstream{};
  auto& b = proxyBookOf(m);
  // Read at each call, so an edit of the book takes effect for the next guest connection.
  base::MutexLock l(b.mu);
  if (b.broken) return base::Fail(base::Error(vm::ErrProxyBookUnreadable, vm::ErrProxyBookUnreadable.name));
  if (route.mode != "proxy") return base::Fail(base::Error(ErrUnknownScope, ErrUnknownScope.name));
  for (const auto& e : b.data.proxies)
    if (e.id == route.proxyId) return e.hop();
  return base::Fail(base::Error(vm::ErrProxyGone, vm::ErrProxyGone.name));
}

void UseVM(Manager& m, std::vector<std::string> guestArgs, std::string helper, std::string guestZvt,
           std::string guestManifest, std::vector<std::string> guestMirrors) {
  if (m.storePath.empty()) return;
  vm::Config cfg;
  cfg.Dir = (std::filesystem::path(m.storePath).parent_path() / "vm").string();
  cfg.Helper = std::move(helper);
  cfg.GuestZvt = std::move(guestZvt);
  cfg.GuestManifest = std::move(guestManifest);
  cfg.GuestMirrors = std::move(guestMirrors);
  cfg.Fetch = [&m] { return routes::nodeFetchTransport(m); };
  cfg.Upstream = [&m](const protocol::ProxyRoute& r) { return vmUpstream(m, r); };
  cfg.GuestArgs = std::move(guestArgs);
  auto v = vm::Manager::New(std::move(cfg));
  setVM(m, v);
  if (!v->Supported()) return;
  // The tasks' context ends with the base context (and with the registry itself).
  m.startTask([v](const base::Context& ctx) {
    ctx.wait();
    v->Close();
  });
  base::go([v] { v->AutoStart(); });
}

}  // namespace zvt::window
