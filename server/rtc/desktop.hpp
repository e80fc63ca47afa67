// What a WebRTC peer asks of the remote-desktop backend. The backend lends its capture to one
// owner (a signal session id) at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zvt::rtc {

using Sink = std::function<void(std::string_view data, std::chrono::nanoseconds duration)>;
using StopFn = std::function<void()>;
using SendFn = std::function<base::Status(std::string_view)>;

// One "input" data channel as the peer hands it over: whose it is, how to answer on it and
// how to close it. The peer keeps it alive while the channel lives.
struct InputChannel {
  std::string peer;  // the peer's signal session id
  uint64_t id = 0;   // unique in the process
  SendFn send;       // one text message; may be called from several threads
  std::function<void()> close;
  std::string locale;  // the client's, for the texts sent on it
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Lower-case codec names the capturer can encode ("h264", "h265"); empty without capture.
  virtual std::vector<std::string> Codecs() = 0;
  virtual void ForceKeyframe() = 0;
  // Both input calls come on the WebRTC stack's thread; they must only queue.
  virtual void HandleInput(const std::shared_ptr<InputChannel>& ch, std::string_view msg) = 0;
  virtual void OnBandwidth(int64_t bps) = 0;
  virtual void OnInputOpen(std::shared_ptr<InputChannel> ch) = 0;
  // The channel closed or its peer ended; may come more than once. It must only queue.
  virtual void OnInputClose(std::shared_ptr<InputChannel> ch) = 0;
  virtual void OnLoss(double fraction) = 0;
  virtual void OnPath(const std::string& path) = 0;
  virtual void Prepare(const std::string& codec, bool audio) = 0;
  virtual bool ReleaseIfOwner(const std::string& owner) = 0;
  virtual void StartAudio(Sink sink) = 0;
  // The stop function stops the capture only while `owner` still holds it.
  virtual base::Result<StopFn> StartCapture(const std::string& owner, Sink video) = 0;
};

}  // namespace zvt::rtc
