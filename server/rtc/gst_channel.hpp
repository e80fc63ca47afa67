// A data channel of GStreamer's webrtcbin behind the server's DataChannel interface.
#pragma once

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "server/transport/datachannel.hpp"

namespace zvt::rtc {

class gstChannel final : public transport::DataChannel {
 public:
  // Takes a reference of its own to `ch`.
  explicit gstChannel(GstWebRTCDataChannel* ch);
  ~gstChannel() override;

  std::string Label() const override;
  State ReadyState() const override;
  base::Status Send(std::string_view data) override;
  base::Status SendText(std::string_view text) override;
  uint64_t BufferedAmount() const override;
  void SetBufferedAmountLowThreshold(uint64_t n) override;
  base::Status Close() override;
  void OnMessage(MessageFn fn) override;
  void OnOpen(EventFn fn) override;
  void OnClose(EventFn fn) override;
  void OnError(EventFn fn) override;
  void OnBufferedAmountLow(EventFn fn) override;

  // Shared with the stack's signal handlers.
  struct Hooks {
    std::mutex mu;
    MessageFn msg;
    EventFn open, close, error, low;
    // Messages that came before anyone listened, handed over with the first OnMessage.
    std::deque<std::pair<std::string, bool>> early;
    bool closed = false;
  };

 private:
  GstWebRTCDataChannel* ch_;
  std::shared_ptr<Hooks> h_ = std::make_shared<Hooks>();
  std::vector<gulong> handlers_;
};

}  // namespace zvt::rtc
