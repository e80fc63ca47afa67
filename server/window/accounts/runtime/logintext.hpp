// What a sign-in command prints, as the sign-in flows read it: terminal escapes, the
// addresses and device codes in it, the pasted code, and the masked copy a failure report
// keeps. Plain functions of text, so the readers can be fed without a terminal.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace zvt::window {

// Without cursor and colour sequences (ESC "[" digits and ";" then a letter).
std::string stripCSIText(const std::string& s);
// Without any of: OSC sequences up to BEL or ESC "\", CSI sequences (with "?"), ESC "(" or
// ")" and a letter or digit, ESC "=", ESC ">".
std::string stripEscapes(const std::string& s);
// The first "https://" run (no white space, ESC or BEL) for which `accept` holds of the
// text after "https://"; trailing ".", "," and ")" removed. "" when none.
std::string findHTTPS(const std::string& text, const std::function<bool(std::string_view rest)>& accept);
std::string findOAuthURL(const std::string& text);
// A device code: two groups of 4 to 8 upper-case letters or digits joined by "-", as a word.
std::string findDeviceCode(const std::string& text);
// The address that `accept` takes and a code that stands outside every address.
std::pair<std::string, std::string> deviceAddressAndCode(const std::string& text,
                                                         const std::function<bool(std::string_view)>& accept);
// The piece of a pasted text that is the code: cut before any address, the first
// white-space separated piece holding "#", else the first piece.
std::string sanitizeAuthCode(const std::string& text);
// The vendor's tokens (after `prefix`) and the submitted text, when given, masked.
std::string maskSecrets(std::string text, const std::string& prefix, const std::string& submitted);
// The first 4096 bytes, 16 a line, with offsets and the printable bytes.
std::string hexDump(std::string_view data);

}  // namespace zvt::window
