// The remote-desktop side of a peer: the video and audio tracks fed by the desktop backend,
// key-frame requests and loss reports from the client's RTCP, and the bandwidth target.
#pragma once

#include <gst/gst.h>
#include <gst/sdp/sdp.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "server/rtc/desktop.hpp"

namespace zvt::rtc {

class media {
 public:
  // `mu` is the peer's lock, which guards the stop function the capture leaves behind.
  media(std::string id, GstElement* pipe, GstElement* wb, std::shared_ptr<Desktop> desk, std::mutex& mu);
  ~media();

  // The stack asks for one send-side element per connection; it carries the connection's
  // bandwidth estimator, fed by the client's transport-wide feedback.
  void installEstimator();
  // Adds the tracks and starts the capture before the offer is applied; on success `stopCap`
  // (written under mu) stops it.
  base::Status startDesktop(const std::string& offerSDP, StopFn& stopCap);
  // Once the answer is set, the client's RTCP reaches the key-frame watcher.
  void afterAnswer();
  // Media sections that nothing feeds are answered with port 0 and leave the bundle; their
  // media ids are returned.
  std::vector<std::string> rejectUnfedMedia(GstSDPMessage* answer);
  // Ends the watchers; the peer is closing.
  void shutdown();

 private:
  struct state;
  std::shared_ptr<state> st_;
};

}  // namespace zvt::rtc
