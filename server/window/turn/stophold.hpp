// The user's stop and soft interrupt of a window, and the hold that keeps the engine from
// carrying on by itself for a short time after such a stop.
//
// The Window operations each take the window lock for their whole body and call nothing
// else; the Manager-level functions call the engine, log and broadcast without any lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/window/core/manager.hpp"
#include "server/window/core/tuning.hpp"

namespace zvt::window {

// Timings of stops, holds and the work re-check; tests shorten them.
struct StopSettings {
  std::chrono::milliseconds grace = tuning::kCancelGrace;       // interrupt, then force
  std::chrono::milliseconds holdWindow = tuning::kHoldIfStopped;  // self-started turns held
  std::chrono::milliseconds workCheck = tuning::kWorkCheck;     // quiet re-check of the work
  std::chrono::milliseconds settle = tuning::kSettledTranscript;  // transcript wait at a self turn's end
};
StopSettings& stopSettings();

// --- Window operations ---
bool beginStop(Window& w, uint64_t seq);
bool turnStillRunning(const Window& w, uint64_t seq);
void markIdleStop(Window& w);
std::optional<Time> takeIdleStopAt(Window& w);
CancelFn takeCancel(Window& w);
void noteUserStop(Window& w);
void liftUserStop(Window& w);
void noteBgForStop(Window& w, const std::vector<protocol::BgTask>& list);
bool beginHoldIfStopped(Window& w);
bool takeHolding(Window& w);
bool isHolding(const Window& w);

// --- Manager operations ---
void Cancel(Manager& m, const std::string& windowId);
void Interrupt(Manager& m, const std::string& windowId);
// Ends the running turn as a user's stop does (interrupt, killed when that is not possible
// or has no effect within the grace), without the user stop's hold and withdrawals: what a
// group's stop does to its members.
void StopTurn(Manager& m, const std::string& windowId);
void stopIdleTurn(Manager& m, const std::shared_ptr<Window>& w);
void killIdleTurn(Manager& m, const std::shared_ptr<Window>& w);
void withdrawFollowUps(Manager& m, const std::shared_ptr<Window>& w);
void holdSelfTurn(Manager& m, const std::shared_ptr<Window>& w);
void closeHeld(Manager& m, Window& w);
bool engineIdleTurn(Manager& m, const Window& w);

// Runs fn once after d on a task that the Manager waits for; skipped when the Manager's
// context ends first.
void afterDelay(Manager& m, std::chrono::milliseconds d, std::function<void()> fn);

}  // namespace zvt::window
