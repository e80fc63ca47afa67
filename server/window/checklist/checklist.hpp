// Client edits of a window's checklist: add, reword, delete and tick items, each checked
// against the text the client last saw, since the agent and the supervisor write the same
// file without asking.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "server/i18n/args.hpp"
#include "server/window/core/manager.hpp"

namespace zvt::window {

// The error's text is a message key ("不支持的操作 %q" carries the op as its argument).
struct ChecklistError {
  std::string key;
  i18n::Args args;
};

// Empty on success.
std::optional<ChecklistError> EditChecklist(Manager& m, const std::string& windowId, const std::string& op,
                                            int64_t index, const std::string& want, const std::string& text);
// Sends every client the window's supervisor frame.
void PushChecklist(Manager& m, const std::string& windowId);

// The id's lower-case letters and digits, at most 8; "window" when none.
std::string supShortID(std::string_view windowId);

// Who builds the supervisor frame once the supervisor is there; (frame, present).
struct ChecklistState {
  std::function<std::pair<protocol::Outbound, bool>(Manager&, Window&)> supervisorFrame;
};

}  // namespace zvt::window
