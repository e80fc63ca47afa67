// The two things the insights take from ICU: user-perceived characters and localised dates.
// ICU is opened on first use by its name, as base does for its character functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::icutext {

// Byte length of the first `n` user-perceived characters of UTF-8 `s` (all of it when it has
// fewer), and how many it has in all, counting at most `limit`.
struct Prefix {
  size_t bytes = 0;
  size_t count = 0;
};
Prefix graphemePrefix(std::string_view s, size_t n, size_t limit);

// `unixSeconds` (fractions allowed) written from the localised best pattern for `skeleton`
// in `locale`, in the machine's zone as the C library sees it (TZ honoured). Empty when ICU
// is missing.
std::string formatDate(double unixSeconds, const char* skeleton, const char* locale);

}  // namespace orvane::icutext
