// A window's own-turn state machine and its message queue. Every function takes the
// window lock for its whole body and calls nothing outside the window, so each one is
// atomic on its own; sequences of them are not, and their callers re-check.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/window/core/store.hpp"
#include "server/window/core/window.hpp"

namespace zvt::window {

// --- turn state ---
bool tryBeginTurn(Window& w);
std::string getState(const Window& w);
bool isMirroring(const Window& w);
void setMirror(Window& w, bool on);
bool beginIdleMirror(Window& w);
bool endIdleMirror(Window& w);
void endMirror(Window& w);
bool inOwnTail(const Window& w);
void setLastTurnEnd(Window& w, std::string end);
std::string turnEnd(const Window& w);
// Ends the own turn; with a next message it stays running and returns it.
std::optional<pendingMsg> finishAndNext(Window& w, bool failed);
bool takeForkPending(Window& w);

// --- queue ---
void enqueueMsg(Window& w, pendingMsg m);
void enqueue(Window& w, std::string prompt, std::string display);
void requeueFront(Window& w, pendingMsg m);
std::optional<pendingMsg> takeNextPending(Window& w);
// As takeNextPending, but nothing while the window runs (mirroring or not).
std::optional<pendingMsg> takePendingIfIdle(Window& w);
bool hasPending(const Window& w);
void setInflightMsg(Window& w, pendingMsg m);
std::string inflightDispatch(const Window& w);
// What windows.json keeps: the in-flight message first (marked), then the queue.
std::vector<persistedPending> pendingSnapshot(const Window& w);
void restorePending(Window& w, const std::vector<persistedPending>& list);
void clearPending(Window& w);
void clearStarting(Window& w);
std::vector<std::string> dropDispatched(Window& w);
bool holdsDispatch(const Window& w, const std::string& dispatch);
bool pendingHasDispatch(const Window& w);
// Whether the front of the queue was the message in flight when the state was saved; the
// mark is taken (cleared) by the call.
bool takeFrontWasInflight(Window& w);

// --- duplicate guard ---
bool isDuplicateCommand(const Window& w, const std::string& display, const std::string& cmdID);
void noteCommand(Window& w, const std::string& display, const std::string& cmdID);

// --- the own turn's cancel operation ---
// Installs (advancing turnSeq) or, with an empty function, removes the cancel operation.
void setCancel(Window& w, CancelFn cancel);
// A stop that comes after a turn began but before its cancel was stored; the turn takes
// it once the cancel is in place.
bool noteEarlyStop(Window& w);
bool takeEarlyStop(Window& w);
std::pair<CancelFn, uint64_t> peekCancel(const Window& w);
// The time of a user stop during this turn, taken once.
std::optional<Time> takeStopAt(Window& w);
void noteOwnTurnEnd(Window& w);

}  // namespace zvt::window
