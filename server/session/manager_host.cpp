#include "server/session/manager_host.hpp"

#include "server/protocol/frames.hpp"
#include "server/window/lifecycle/models.hpp"
#include "server/window/record/historytail.hpp"

namespace zvt::session {

Subscription ManagerHost::Subscribe(FrameFn send) {
  window::Subscription s = m_.Subscribe(window::SharedSendFn(std::move(send)));
  return Subscription{std::move(s.unsubscribe), std::move(s.setClientName)};
}


// The host and OS names with the engines and their cached models; never starts a scan.
protocol::Outbound ManagerHost::DeviceInfoFrame() { return window::cachedDeviceInfoFrame(m_); }

// A guest sees only its own window's engine among the engines that need a disclosure.
protocol::Outbound ManagerHost::GuestDeviceInfoFrame(const std::string& windowId) {
  protocol::Outbound f = DeviceInfoFrame();
  auto w = m_.get(windowId);
  std::string engine = w ? w->engineOf() : "";
  auto keep = [&](std::vector<protocol::EngineInfo>& list) {
    std::erase_if(list, [&](const protocol::EngineInfo& e) { return !w || e.name != engine; });
  };
  keep(f.moreEngines);
  keep(f.providerEngines);
  return f;
}

std::optional<protocol::Outbound> ManagerHost::WindowHistoryFrame(const std::string& windowId) {
  // The capped, ledger-numbered frame, with the streamed text of the open output event.
  return window::WindowHistoryFrame(m_, windowId);
}

}  // namespace zvt::session
