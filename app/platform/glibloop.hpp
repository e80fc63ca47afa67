// The app's loop on GLib's default main context, which GTK runs: posts from other threads
// arrive through a dispatcher, timers and descriptor watches are GLib sources.
#pragma once

#include <glibmm/dispatcher.h>
#include <sigc++/connection.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "app/core/mainloop.hpp"

namespace orvane {

class GlibMainLoop final : public MainLoop {
 public:
  // Made on the loop thread, before the loop runs.
  GlibMainLoop();
  ~GlibMainLoop() override;
  GlibMainLoop(const GlibMainLoop&) = delete;
  GlibMainLoop& operator=(const GlibMainLoop&) = delete;

  void post(std::function<void()> fn) override;
  WatchId after(Clock::duration d, std::function<void()> fn) override;
  WatchId every(Clock::duration d, std::function<void()> fn) override;
  WatchId watchFd(int fd, unsigned events, std::function<bool(unsigned)> fn) override;
  void cancel(WatchId id) override;
  Clock::time_point now() const override { return Clock::now(); }

 private:
  void drain();
  WatchId timer(Clock::duration d, bool repeat, std::function<void()> fn);

  Glib::Dispatcher wake_;
  std::mutex mu_;
  std::deque<std::function<void()>> posted_;
  WatchId next_ = 1;
  std::map<WatchId, sigc::connection> sources_;
};

}  // namespace orvane
