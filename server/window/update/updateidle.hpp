// Whether the server may update itself now: the things in use that make an update wait, and
// the user activity that counts as use.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "server/window/core/manager.hpp"

namespace zvt::window {

// Request types that do not count as user activity.
bool passiveRequest(std::string_view type);
// Called for every client request before it is handled; records the time of a non-passive one.
void NoteInbound(Manager& m, std::string_view type);
// An extra blocker, installed once by start-up (a reason, or empty when nothing blocks).
void SetUpdateBlocker(Manager& m, std::function<std::string()> blocker);
// Why an update must wait at `now`, empty when nothing blocks.
std::string UpdateBlockedBy(Manager& m, std::chrono::system_clock::time_point now);

// Subsystems that keep an update waiting while in use. Each answers "not in use" until the
// subsystem that owns it registers its check.
enum class InUse { kGroupWork, kRemotes, kLocalTerminal, kVMCreating };
void SetInUseCheck(InUse which, std::function<bool()> inUse);

}  // namespace zvt::window
