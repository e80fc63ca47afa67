// The work-done report: everything from a user's first turn until the engine is quiet is
// one piece of work, reported once with its totals, either on the turn that closes it or,
// when background tasks kept it open, by a re-check after the task list became empty.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/executor/executor.hpp"
#include "server/window/core/manager.hpp"

namespace zvt::window {

void beginWork(Window& w, bool selfStart);
// Ends one turn of the work; the totals when this turn closed it with a report.
std::optional<protocol::WorkTotals> endWorkTurn(Window& w, int bgTasks, bool ok, const executor::Result& r);
// The window lock is held by the caller.
protocol::WorkTotals workTotalsLocked(Window& w, Time now, int64_t ms) REQUIRES(w.mu);
protocol::Event workEndEvent(const std::string& locale, const std::optional<protocol::WorkTotals>& totals,
                             const executor::Result& r);
void scheduleWorkCheck(Manager& m, const std::shared_ptr<Window>& w);
void finishWorkIfQuiet(Manager& m, const std::shared_ptr<Window>& w, uint64_t gen);

// Installs the run loop's work hooks.
void installWorkHooks();

}  // namespace zvt::window
