// Text helpers the app tools share among their own files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zvt::window {

// Trims white space as Unicode counts it.
std::string_view appTrim(std::string_view s);
bool appSpace(char32_t r);
// Double-quoted with backslash escapes (%q).
std::string appQ(std::string_view s);
// A moment in the computer's local time zone, by strftime's format.
std::string appLocalTime(int64_t unix, const char* format);

}  // namespace zvt::window
