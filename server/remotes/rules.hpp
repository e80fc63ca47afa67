// The rules a remote's fields must pass, and the text clean-ups they share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zvt::remotes {

// 1 to 128 of letters, digits, ".", "_", ":" and "-".
bool validID(std::string_view id);
// 1 to 253 characters: a letter, digit or ":" first, then letters, digits, ".", ":" and "-"
// (IPv6 addresses without brackets).
bool validHost(std::string_view host);
// Empty, or at most 128 bytes, not beginning with "-", without white space or control characters.
bool validUser(std::string_view user);
// A phone's user: a letter, digit or "_", then up to 63 letters, digits, ".", "_" or "-".
bool validPhoneUser(std::string_view user);
// "SHA256:" and 43 characters of unpadded standard Base64 (a SHA-256 digest).
bool validFingerprint(std::string_view key);

// White space (ASCII and Unicode) trimmed from both ends.
std::string trimSpace(std::string_view s);
// Without control characters (U+0000 to U+001F, U+007F to U+009F).
std::string dropControls(std::string_view s);
// Unicode code points of valid UTF-8 text.
size_t codePoints(std::string_view s);
// The first n code points.
std::string firstCodePoints(std::string_view s, size_t n);

}  // namespace zvt::remotes
