// String helpers the wire formats and messages rely on: UTF-8 decoding with the
// replacement rules of the JSON writer, quoting like Go's %q, duration text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zvt::base {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes one rune at s[i]. An invalid or truncated sequence (overlong, surrogate,
// above U+10FFFF) gives {kRuneError, 1}. i must be < s.size().
struct Rune {
  char32_t r;
  size_t size;
};
Rune decode_rune(std::string_view s, size_t i);

bool valid_utf8(std::string_view s);
// Each invalid byte becomes U+FFFD.
std::string to_valid_utf8(std::string_view s);
void append_utf8(std::string& out, char32_t r);
// Number of runes (invalid bytes count as one each).
size_t rune_count(std::string_view s);

// Cuts s to at most max_bytes without splitting a rune.
std::string_view truncate_utf8_bytes(std::string_view s, size_t max_bytes);
// Cuts s to at most max_runes runes.
std::string_view truncate_runes(std::string_view s, size_t max_runes);

// Double-quoted with backslash escapes, as Go's strconv.Quote (%q).
std::string quote(std::string_view s);

// Duration text as Go prints it: "1m5s", "1.5s", "250ms", "0s".
std::string format_duration(std::chrono::nanoseconds d);

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
std::string_view trim_space(std::string_view s);
std::vector<std::string_view> split(std::string_view s, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Whether a client's string can reach C (a system call, a library, a child's argv) whole:
// C ends a string at its first NUL, so "keep.txt\0.bak" would name "keep.txt". With
// `no_controls`, the other C0 control characters and DEL are refused too, for names whose
// rules forbid them.
bool c_safe(std::string_view s, bool no_controls = false);

}  // namespace zvt::base
