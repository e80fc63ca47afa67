// What a client session needs from the rest of the server: the window Manager's fan-out
// and the operations its requests call. A narrow interface, so that the session can be
// tested with a fake and grows one operation at a time as the Manager does.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/protocol/inbound.hpp"
#include "server/protocol/outbound.hpp"
#include "server/protocol/shared_frame.hpp"

namespace zvt::localterm {
class Manager;
}

namespace zvt::session {

using ReplyFn = std::function<void(const protocol::Outbound&)>;
// A subscriber of the fan-out: the frame is shared with every other subscriber.
using FrameFn = std::function<void(const protocol::FramePtr&)>;

struct Subscription {
  std::function<void()> unsubscribe;
  std::function<void(const std::string&)> setClientName;
};

class Host {
 public:
  virtual ~Host() = default;

  // Fan-out. Subscribe sends the "windows" frame through `send` at once.
  virtual Subscription Subscribe(FrameFn send) = 0;
  // Host name and readable OS name.
  virtual std::pair<std::string, std::string> DeviceInfo() = 0;
  virtual std::vector<protocol::ICEServer> ICEServers() = 0;
  // A session's own device info, from what the model cache holds: a connection never
  // starts a model scan.
  virtual protocol::Outbound DeviceInfoFrame() = 0;
  virtual protocol::Outbound GuestDeviceInfoFrame(const std::string& windowId) = 0;
  // The window's current "history" frame, if the window exists.
  virtual std::optional<protocol::Outbound> WindowHistoryFrame(const std::string& windowId) = 0;
  // Records user activity for the idle check of automatic updates.
  virtual void NoteInbound(const std::string& type) = 0;

  // Operations of the requests the dispatch table routes.
  virtual void ListWindows(const ReplyFn& reply) = 0;
  // The tool-permission questions still waiting, as frames.
  virtual std::vector<protocol::Outbound> PendingAsks() = 0;
  virtual void Ack(const std::string& clientId, const std::string& windowId, int64_t upto) = 0;
  virtual void NoteWindowLocale(const std::string& windowId, const std::string& locale) = 0;
  virtual protocol::Outbound configFrame(const std::string& reqId) = 0;
  virtual void SetConfig(const ReplyFn& reply, const std::string& reqId, const std::string& path) = 0;
  virtual void SetUploadTTL(const ReplyFn& reply, const std::string& reqId, int64_t hours) = 0;
  // The local terminals; none where this computer offers them not.
  virtual localterm::Manager* LocalTerms() { return nullptr; }
};

}  // namespace zvt::session
