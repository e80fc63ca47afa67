#include "server/session/manager_host.hpp"

#include "server/protocol/frames.hpp"

namespace zvt::session {

Subscription ManagerHost::Subscribe(ReplyFn send) {
  window::Subscription s = m_.Subscribe(std::move(send));
  return Subscription{std::move(s.unsubscribe), std::move(s.setClientName)};
}

// Until the Manager builds its own device-info frames: the host and OS names.
protocol::Outbound ManagerHost::DeviceInfoFrame() {
  auto [host, os] = m_.DeviceInfo();
  protocol::Outbound f;
  f.type = "deviceInfo";
  f.host = host;
  f.os = os;
  return f;
}

protocol::Outbound ManagerHost::GuestDeviceInfoFrame(const std::string&) { return DeviceInfoFrame(); }

std::optional<protocol::Outbound> ManagerHost::WindowHistoryFrame(const std::string& windowId) {
  auto w = m_.get(windowId);
  if (!w) return std::nullopt;
  std::lock_guard lk(w->mu);
  return protocol::History(windowId, w->events);
}

}  // namespace zvt::session
