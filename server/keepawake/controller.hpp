// Keep-awake: holds the computer awake at the level the server's work needs, keeping each
// level for a while after it was last needed so short pauses between turns do not let the
// machine sleep. The holding itself is an Inhibitor (the platform's).
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.hpp"

namespace zvt::keepawake {

// The level of wakefulness.
enum class Demand : int {
  None = 0,
  AC = 1,      // only background tasks: awake only while on mains power
  Always = 2,  // a window is replying (or a review or group work runs): awake on battery too
};

// "", "ac" or "always".
std::string String(Demand d);

class Inhibitor {
 public:
  virtual ~Inhibitor() = default;
  // Keeps the machine awake at this level until Release; called again at every tick.
  virtual base::Status Hold(Demand d) = 0;
  virtual void Release() = 0;
  virtual bool Supported() const = 0;
};

struct Options {
  std::function<std::chrono::system_clock::time_point()> now;  // the system clock by default
  std::function<void(const std::string&)> logf;                // the process log by default
  std::chrono::seconds linger{60};  // how long a level is kept after it was last demanded
};

class Controller {
 public:
  // Without an inhibitor the controller does nothing.
  Controller(std::shared_ptr<Inhibitor> inh, bool enabled, Options opts = {});

  void SetEnabled(bool on);
  bool Enabled() const;
  Demand Held() const;
  // One measurement.
  void Update(Demand d);
  // Releases and ignores every later update.
  void Close();

 private:
  void releaseLocked(const std::string& reason);

  mutable std::mutex mu_;
  std::shared_ptr<Inhibitor> inh_;
  Options opts_;
  bool enabled_;
  bool closed_ = false;
  Demand held_ = Demand::None;
  std::array<std::chrono::system_clock::time_point, 3> lastAt_{};
  std::string lastErr_;
};

// The platform's inhibitor (logind's sleep lock through systemd-inhibit on Linux).
std::shared_ptr<Inhibitor> NewSystemInhibitor();

}  // namespace zvt::keepawake
