// The remote-desktop side of a peer: the video and audio tracks fed by the desktop backend,
// key-frame requests and loss reports from the client's RTCP, and the bandwidth target.
#pragma once

#include <gst/gst.h>
#include <gst/sdp/sdp.h>

#include <memory>
#include <mutex>
#include <string>

#include "base/error.hpp"
#include "server/rtc/desktop.hpp"

namespace zvt::rtc {

class media {
 public:
  // `mu` is the peer's lock, which guards the stop function the capture leaves behind.
  media(std::string id, GstElement* pipe, GstElement* wb, std::shared_ptr<Desktop> desk, std::mutex& mu);
  ~media();

  // Adds the tracks and starts the capture before the offer is applied; on success `stopCap`
  // (written under mu) stops it.
  base::Status startDesktop(const std::string& offerSDP, StopFn& stopCap);
  // Binds the tracks to the offer's sections once the remote description is set.
  void afterRemote();
  // Media sections that nothing feeds are answered with port 0 and leave the bundle.
  void rejectUnfedMedia(GstSDPMessage* answer);

 private:
  struct state;
  std::shared_ptr<state> st_;
};

}  // namespace zvt::rtc
