// What a WebRTC peer asks of the remote-desktop backend. The backend lends its capture to one
// owner (a signal session id) at a time.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zvt::rtc {

using Sink = std::function<void(std::string_view data, std::chrono::nanoseconds duration)>;
using StopFn = std::function<void()>;

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Lower-case codec names the capturer can encode ("h264", "h265"); empty without capture.
  virtual std::vector<std::string> Codecs() = 0;
  virtual void ForceKeyframe() = 0;
  virtual void HandleInput(std::string_view msg) = 0;
  virtual void OnBandwidth(int64_t bps) = 0;
  // The send function sends one text message on the input channel.
  virtual void OnInputOpen(std::function<base::Status(std::string_view)> send) = 0;
  virtual void OnLoss(double fraction) = 0;
  virtual void OnPath(const std::string& path) = 0;
  virtual void Prepare(const std::string& codec, bool audio) = 0;
  virtual bool ReleaseIfOwner(const std::string& owner) = 0;
  virtual void StartAudio(Sink sink) = 0;
  // The stop function stops the capture only while `owner` still holds it.
  virtual base::Result<StopFn> StartCapture(const std::string& owner, Sink video) = 0;
};

}  // namespace zvt::rtc
