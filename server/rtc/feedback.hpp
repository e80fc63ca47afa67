// What the remote-desktop encoder learns from the client and the path: key-frame requests
// and loss from the client's RTCP, and the estimator's target bitrate once a second.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "server/rtc/desktop.hpp"

namespace zvt::rtc {

// One compound RTCP packet from the client: every report block of a sender or receiver
// report gives its loss fraction, every PLI or FIR asks for one key frame.
void applyRTCP(std::string_view compound, Desktop& desk);

// A signal that is raised once and wakes every waiter.
class stopSignal {
 public:
  void raise();
  bool raised();
  // Waits up to `d`; true when the signal was raised.
  bool waitFor(std::chrono::milliseconds d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// Every `every` until `stop` is raised: a positive target goes to the backend. `target` is
// empty while the connection has no estimator.
void watchBandwidth(const std::shared_ptr<stopSignal>& stop, const std::function<std::optional<int64_t>()>& target,
                    const std::shared_ptr<Desktop>& desk, std::chrono::milliseconds every);

// The RTCP the stack hands over on its own threads, passed to a task that calls the backend.
class rtcpQueue {
 public:
  // Never blocks; the oldest packet gives way when the task falls far behind.
  void push(std::string pkt);
  // The next packet, or empty once closed.
  std::optional<std::string> pop();
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  bool closed_ = false;
};

}  // namespace zvt::rtc
