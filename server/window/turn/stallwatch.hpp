// The stall watch beside every own turn: after a long silence it asks the probe, and when
// the engine shows no sign of progress it adds a warning line to the turn's output, saying
// whether a sub-agent or a command is still running.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>

#include "base/mutex.hpp"
#include "server/executor/executor.hpp"
#include "server/window/turn/stallprobe.hpp"

namespace zvt::window {

// The sub-agents and foreground commands running in one turn.
class turnTasks {
 public:
  // Records one event; true for a sub-agent event (the turn relays those), false for a
  // command. Background commands are neither counted nor relayed.
  bool note(const executor::AgentEvent& e);
  // (sub-agents running, commands running).
  std::pair<int, int> running() const;

 private:
  mutable base::Mutex mu;
  std::set<std::string> agents GUARDED_BY(mu);
  std::set<std::string> cmds GUARDED_BY(mu);
};

// The warning line for a silence of `minutes` whole minutes.
std::string stallLine(const std::string& locale, int64_t minutes, int agents, int commands);

// The looks of the stall watch, one every period while the turn's engine runs.
// lastOutputNs is the engine's last output in Unix nanoseconds.
class StallWatch {
 public:
  StallWatch(const std::atomic<int64_t>& lastOutputNs, std::chrono::milliseconds threshold,
             std::chrono::milliseconds first, std::chrono::milliseconds step, int count,
             std::function<StallVerdict(std::chrono::nanoseconds)> probe,
             std::function<void(std::chrono::nanoseconds)> emit,
             std::function<std::chrono::system_clock::time_point()> now = {});
  void look();

 private:
  const std::atomic<int64_t>& lastOutputNs_;
  const std::chrono::milliseconds threshold_, first_, step_;
  const int count_;
  const std::function<StallVerdict(std::chrono::nanoseconds)> probe_;
  const std::function<void(std::chrono::nanoseconds)> emit_;
  const std::function<std::chrono::system_clock::time_point()> now_;
  int given_ = 0;
};

}  // namespace zvt::window
