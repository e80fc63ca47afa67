// Window ids come from clients and later name files (ledgers, chat logs) and appear on
// engine command lines, so they are checked before anything is made for them.
#pragma once

#include <string>
#include <string_view>

namespace zvt::window {

inline constexpr size_t kMaxWindowIdBytes = 128;

// False for an empty id, one longer than kMaxWindowIdBytes, or one holding "/", "\",
// "..", NUL or any other control character.
bool safeWindowId(std::string_view id);

// Only ASCII letters, digits, "-" and "_", at most 60 of them: a window id as pushes carry it.
std::string pushSafeID(const std::string& s);

}  // namespace zvt::window
