// Blocking work off the loop thread, program runs with a time-out, and process probes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "app/core/mainloop.hpp"
#include "base/process.hpp"

namespace orvane {

// Runs work on the small background pool (a few threads shared by the whole app). Safe from
// any thread.
void runInBackground(std::function<void()> work);

// Runs work on the background pool, then `then` with its result on the loop thread. The
// loop must outlive the work.
template <class Work, class Then>
  requires(!std::is_void_v<std::invoke_result_t<Work&>>)
void background(MainLoop& loop, Work work, Then then) {
  using T = std::invoke_result_t<Work&>;
  runInBackground([&loop, work = std::move(work), then = std::move(then)]() mutable {
    auto result = std::make_shared<T>(work());
    loop.post([then = std::move(then), result]() mutable { then(std::move(*result)); });
  });
}
inline void background(MainLoop& loop, std::function<void()> work, std::function<void()> then) {
  runInBackground([&loop, work = std::move(work), then = std::move(then)]() mutable {
    work();
    loop.post(std::move(then));
  });
}

// A time-out in seconds as a duration; negative is zero, and it is held below a century so
// that adding it to a time point cannot overflow.
MainLoop::Clock::duration secondsAsDuration(double seconds);

// One finished program run. (The standard streams' names are macros in C, hence out/err.)
struct CLIResult {
  int32_t status = 0;     // the exit code, or the signal's number when a signal ended it
  bool signaled = false;  // a signal ended it
  std::string out;
  std::string err;
};

// What one of a child's outputs may hold before the run is given up: the programs the app
// runs print a few lines, and a wrong program (one that never stops printing) must not fill
// memory until the time-out.
inline constexpr size_t kMaxChildOutput = size_t{16} << 20;

// Runs `program` with exactly `env`, standard input from the null device and both outputs
// collected at once. The child leads a process group of its own; past `timeout` seconds, or
// once either output passes `maxOutput` bytes, the whole group is killed and nothing is
// returned, as when it cannot start.
std::optional<CLIResult> runProcess(const std::string& program, const std::vector<std::string>& args,
                                    const zvt::base::Environ& env, double timeout,
                                    size_t maxOutput = kMaxChildOutput);

// Whether pid names a process that has not ended (one of another user counts; a zombie not).
bool isAlive(pid_t pid);
// Polls isAlive every 100 ms until the process is gone (true) or `seconds` have passed.
bool waitGone(pid_t pid, double seconds);
// The same on the loop: the checks run in the background, `then` gets the answer.
void waitUntilGone(MainLoop& loop, pid_t pid, double seconds, std::function<void(bool)> then);

}  // namespace orvane
