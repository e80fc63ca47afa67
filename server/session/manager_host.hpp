// The session's Host over the window Manager.
#pragma once

#include "server/session/host.hpp"
#include "server/window/approval/approval.hpp"
#include "server/window/core/manager.hpp"
#include "server/window/update/updateidle.hpp"

namespace zvt::session {

class ManagerHost final : public Host {
 public:
  explicit ManagerHost(window::Manager& m) : m_(m) {}

  Subscription Subscribe(FrameFn send) override;
  std::pair<std::string, std::string> DeviceInfo() override { return m_.DeviceInfo(); }
  std::vector<protocol::ICEServer> ICEServers() override { return m_.ICEServers(); }
  protocol::Outbound DeviceInfoFrame() override;
  protocol::Outbound GuestDeviceInfoFrame(const std::string& windowId) override;
  std::optional<protocol::Outbound> WindowHistoryFrame(const std::string& windowId) override;
  void NoteInbound(const std::string& type) override { window::NoteInbound(m_, type); }

  void ListWindows(const ReplyFn& reply) override { m_.ListWindows(reply); }
  std::vector<protocol::Outbound> PendingAsks() override { return window::PendingAsks(m_); }
  void Ack(const std::string& clientId, const std::string& windowId, int64_t upto) override {
    m_.Ack(clientId, windowId, upto);
  }
  void NoteWindowLocale(const std::string& windowId, const std::string& locale) override {
    m_.NoteWindowLocale(windowId, locale);
  }
  protocol::Outbound configFrame(const std::string& reqId) override { return m_.configFrame(reqId); }
  void SetConfig(const ReplyFn& reply, const std::string& reqId, const std::string& path) override {
    m_.SetConfig(reply, reqId, path);
  }
  void SetUploadTTL(const ReplyFn& reply, const std::string& reqId, int64_t hours) override {
    m_.SetUploadTTL(reply, reqId, hours);
  }
  localterm::Manager* LocalTerms() override { return m_.localTerms.get(); }

 private:
  window::Manager& m_;
};

}  // namespace zvt::session
