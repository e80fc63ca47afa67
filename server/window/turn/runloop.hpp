// The run loop: a window's own turns, one after another, until its queue is empty or a
// turn fails. One turn builds the engine request, streams the engine's output to every
// client through the output queue and batcher, records and classifies the outcome and
// reports it (windowState, then turnDone).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "server/executor/executor.hpp"
#include "server/window/core/manager.hpp"

namespace zvt::window {

struct TurnOutcome {
  bool ok = false;
  bool failed = false;
  std::string message;
  executor::Result result;
};

// Starts the run loop; the window is already in an own turn. No thread waits while an
// engine turn runs: each turn's end runs when the engine answers, on a short-lived thread
// that also starts the next queued message. `ended` is called once the loop is over.
void startRunLoop(Manager& m, std::shared_ptr<Window> w, std::string prompt, std::function<void()> ended = {});

// Where one turn's outcome goes: called once, after the turn's end has been recorded.
using TurnThen = std::function<void(TurnOutcome)>;
// One turn: prepared and handed to the engine on the caller's thread, which it does not
// hold while the engine runs; then is called on a thread of the turn's own (on the
// caller's, for a turn that never reached the engine).
void startTurn(Manager& m, const std::shared_ptr<Window>& w, std::string prompt, TurnThen then);
// One turn, waited for.
TurnOutcome runTurnOnce(Manager& m, const std::shared_ptr<Window>& w, std::string prompt);
// Runs fn on a task of its own that waitRunLoops waits for.
void startTurnTask(Manager& m, std::function<void()> fn);
// Counts a turn task that holds no thread until the function it returns is called.
std::function<void()> holdTurnTask(Manager& m);
// Waits until every run loop of this Manager has returned.
void waitRunLoops(const Manager& m);

// Totals over every turn that reached the engine.
struct TurnTotals {
  int64_t turns = 0;
  double costUSD = 0;
  int64_t durationMs = 0;
};
TurnTotals turnTotals(const Manager& m);

// The output batch interval (90 ms); benchmarks set it to 0.
std::chrono::milliseconds& coalesceIntervalSetting();

// Every run of 28 or more token characters replaced by "<长串>".
std::string redactLongRuns(std::string_view text);
std::string turnEndText(const std::string& locale, const executor::Result& r);
protocol::Event turnEndEvent(const std::string& locale, const executor::Result& r);
void pinCancelled(Window& w);

}  // namespace zvt::window
