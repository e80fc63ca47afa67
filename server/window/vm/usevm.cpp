#include "server/window/vm/usevm.hpp"

#include <filesystem>
#include <thread>

#include "server/window/routes/resolve.hpp"

namespace zvt::window {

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
  cfg.GuestArgs = std::move(guestArgs);
  auto v = vm::Manager::New(std::move(cfg));
  setVM(m, v);
  if (!v->Supported()) return;
  // The tasks' context ends with the base context (and with the registry itself).
  m.startTask([v](const base::Context& ctx) {
    ctx.wait();
    v->Close();
  });
  std::thread([v] { v->AutoStart(); }).detach();
}

}  // namespace zvt::window
