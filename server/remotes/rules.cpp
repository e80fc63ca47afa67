/*
 * Checks the fields of a remote and cleans up their text. The checks for ids, hosts, phone users
 * and fingerprints compare single bytes with ASCII sets, so a non-ASCII byte fails them. validUser
 * and the clean-ups walk code points through decode, which moves on by at least one byte, so their
 * loops end on broken UTF-8 too. No state is kept between calls.
 */
#include "server/remotes/rules.hpp"

#include <cstdint>

namespace zvt::remotes {

namespace {

bool asciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The code point at s[i] and its length in bytes; an invalid byte counts as itself.
std::pair<uint32_t, size_t> decode(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // Tests the bound before reading, so a sequence cut off by the end of the text falls through to
  // the single-byte return.
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b < 0x80) return {b, 1};
  if ((b & 0xE0) == 0xC0 && cont(1)) return {((b & 0x1Fu) << 6) | at(1), 2};
  // For example, E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC, with length 3.
  if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) return {((b & 0x0Fu) << 12) | (at(1) << 6) | at(2), 3};
  if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3))
    return {((b & 0x07u) << 18) | (at(1) << 12) | (at(2) << 6) | at(3), 4};
  // A stray byte is then judged by its own value: a lone 0x85 counts as a control character and as
  // white space.
  return {b, 1};
}

bool isControl(uint32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool isSpace(uint32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool validID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id)
    if (!asciiAlnum(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
  return true;
}

bool validHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  // Allowing ":" first lets "::1" through, while a leading "-" or "." fails.
  if (!asciiAlnum(host[0]) && host[0] != ':') return false;
  for (char c : host.substr(1))
    if (!asciiAlnum(c) && c != '.' && c != ':' && c != '-') return false;
  return true;
}

bool validUser(std::string_view user) {
  if (user.empty()) return true;
  if (user.size() > 128 || user[0] == '-') return false;
  for (size_t i = 0; i < user.size();) {
    auto [c, n] = decode(user, i);
    // Other non-ASCII characters pass, unlike in validPhoneUser.
    if (isControl(c) || isSpace(c)) return false;
    i += n;
  }
  return true;
}

bool validPhoneUser(std::string_view user) {
  if (user.empty() || user.size() > 64) return false;
  if (!asciiAlnum(user[0]) && user[0] != '_') return false;
  for (char c : user.substr(1))
    if (!asciiAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

bool validFingerprint(std::string_view key) {
  constexpr std::string_view kPrefix = "SHA256:";
  // The exact length, 7 + 43 = 50, also ensures that b64 has a last character to read below.
  if (key.size() != kPrefix.size() + 43 || key.substr(0, kPrefix.size()) != kPrefix) return false;
  const std::string_view b64 = key.substr(kPrefix.size());
  for (char c : b64)
    if (!asciiAlnum(c) && c != '+' && c != '/') return false;
  // 32 bytes leave the last character's two low bits unused: they are zero in a real digest.
  static constexpr std::string_view kLast = "AEIMQUYcgkosw048";
  // 43 characters carry 258 bits for a digest of 256, so the last one's value must be a multiple
  // of 4: "E" (4) passes, "B" (1) does not.
  return kLast.find(b64.back()) != std::string_view::npos;
}

std::string trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    auto [c, n] = decode(s, begin);
    if (!isSpace(c)) break;
    begin += n;
  }
  // Scans forward, as decode cannot step back, and remembers where the last non-space ended. For "
  // a b " begin is 1 and end is 4, giving "a b"; text of white space alone gives an empty string.
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    auto [c, n] = decode(s, i);
    i += n;
    if (!isSpace(c)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string dropControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [c, n] = decode(s, i);
    // Copies the original bytes, so invalid ones outside the control range stay unchanged.
    if (!isControl(c)) out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

size_t codePoints(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) i += decode(s, i).second;
  return count;
}

std::string firstCodePoints(std::string_view s, size_t n) {
  size_t i = 0;
  // Steps over whole characters, so valid UTF-8 is not cut inside one; text shorter than n comes
  // back whole.
  for (size_t k = 0; k < n && i < s.size(); ++k) i += decode(s, i).second;
  return std::string(s.substr(0, i));
}

}  // namespace zvt::remotes
