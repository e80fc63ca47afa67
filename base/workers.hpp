// Threads for blocking work that comes and goes (a client's session, a plain request's
// file work): a thread whose work ended waits a little for the next piece instead of
// ending, so a stream of short connections does not start and end a thread each.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace zvt::base {

// Runs fn on a waiting worker thread, or on a new one when none waits. Never blocks; fn
// may block as long as it likes. Threads are detached, like the std::thread it replaces.
// When no thread can be started (the process is at its limit) fn is dropped and logged,
// never thrown: work that comes from outside uses try_go and refuses its request instead.
void go(std::move_only_function<void()> fn);
// The same; false (fn dropped) when no thread could be started for it.
[[nodiscard]] bool try_go(std::move_only_function<void()> fn);

// Workers waiting for work now (for tests).
size_t idleWorkers();

// How long a worker waits for more work, and how many wait at most.
inline constexpr std::chrono::seconds kWorkerLinger{10};
inline constexpr size_t kWorkersIdleMax = 8;

}  // namespace zvt::base
