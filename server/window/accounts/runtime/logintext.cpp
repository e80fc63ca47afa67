/*
 * Scans the output of sign-in commands byte by byte for addresses, device codes and pasted codes,
 * and prepares text for failure reports. No state is kept between calls. An ESC byte ends an
 * address and colour codes can split a device code, so escapes are stripped before the finders
 * run. hexDump masks nothing, so text that may hold secrets goes through maskSecrets first.
 */
#include "server/window/accounts/runtime/logintext.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/strings.hpp"

namespace zvt::window {

namespace {

// The cast matters: isalnum on a negative char is undefined, and bytes of UTF-8 text can be
// negative.
bool tokenByte(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }
bool lowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string stripEscapes(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    // An ESC as the very last byte has nothing after it to judge by, so it is kept.
    if (s[i] != '\x1b' || i + 1 >= s.size()) {
      out += s[i++];
      continue;
    }
    char k = s[i + 1];
    if (k == ']') {
      size_t j = i + 2;
      while (j < s.size() && s[j] != '\x07' && !(s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\')) ++j;
      // BEL is one byte, ESC "\" two. A sequence whose end is not in the text is not removed, so
      // the text after it is not swallowed.
      if (j < s.size()) {
        i = j + (s[j] == '\x07' ? 1 : 2);
        continue;
      }
    } else if (k == '[') {
      size_t j = i + 2;
      while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == ';' || s[j] == '?')) ++j;
      if (j < s.size() && std::isalpha(static_cast<unsigned char>(s[j]))) {
        i = j + 1;
        continue;
      }
    } else if ((k == '(' || k == ')') && i + 2 < s.size() && std::isalnum(static_cast<unsigned char>(s[i + 2]))) {
      i += 3;
      continue;
    } else if (k == '=' || k == '>') {
      i += 2;
      continue;
    }
    // An unknown or unfinished sequence loses nothing: the ESC is copied and the bytes after it
    // are read as plain text.
    out += s[i++];
  }
  return out;
}

// Narrower than stripEscapes: "?" is not accepted, so ESC "[?25l" stays here and is removed there.
std::string stripCSIText(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      size_t j = i + 2;
      while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
      if (j < s.size() && ((s[j] >= 'A' && s[j] <= 'Z') || (s[j] >= 'a' && s[j] <= 'z'))) {
        i = j + 1;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

namespace {

bool urlByte(char c) { return c != '\x1b' && c != '\x07' && !std::isspace(static_cast<unsigned char>(c)); }
bool wordByte(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool codeByte(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string trimURLTail(std::string u) {
  while (!u.empty() && (u.back() == '.' || u.back() == ',' || u.back() == ')')) u.pop_back();
  return u;
}

}  // namespace

std::string findHTTPS(const std::string& text, const std::function<bool(std::string_view rest)>& accept) {
  constexpr std::string_view kScheme = "https://";
  for (size_t at = text.find(kScheme); at != std::string::npos; at = text.find(kScheme, at + 1)) {
    size_t end = at + kScheme.size();
    while (end < text.size() && urlByte(text[end])) ++end;
    // A view into the text, before the tail is trimmed; accept must not keep it.
    std::string_view rest(text.data() + at + kScheme.size(), end - at - kScheme.size());
    if (rest.empty() || (accept && !accept(rest))) continue;
    std::string url = trimURLTail(text.substr(at, end - at));
    if (url.size() > kScheme.size()) return url;
  }
  return {};
}

std::string findOAuthURL(const std::string& text) {
  // The words may stand anywhere after the scheme, in the path or in the query.
  return findHTTPS(text, [](std::string_view rest) { return rest.find("oauth/authorize") != std::string_view::npos; });
}

std::string findDeviceCode(const std::string& t) {
  for (size_t i = 0; i < t.size(); ++i) {
    // A code starts only at the start of a word, so the tail of a longer word such as "xABCD-1234"
    // is not taken.
    if (!codeByte(t[i]) || (i > 0 && wordByte(t[i - 1]))) continue;
    size_t a = i;
    while (a < t.size() && codeByte(t[a])) ++a;
    // For "ABCD-12345" at 0, a stops at 4 and b at 10: groups of 4 and 5, so all ten bytes are
    // returned.
    if (a - i < 4 || a - i > 8 || a >= t.size() || t[a] != '-') continue;
    size_t b = a + 1;
    while (b < t.size() && codeByte(t[b])) ++b;
    // A word byte right after the second group refuses the match, as in "ABCD-1234x".
    if (b - a - 1 < 4 || b - a - 1 > 8 || (b < t.size() && wordByte(t[b]))) continue;
    return t.substr(i, b - i);
  }
  return {};
}

std::pair<std::string, std::string> deviceAddressAndCode(const std::string& text,
                                                         const std::function<bool(std::string_view)>& accept) {
  std::string url = findHTTPS(text, accept);
  // Every address becomes one space, so a code inside one is never taken.
  std::string rest;
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 8, "https://") == 0 && i + 8 < text.size() && urlByte(text[i + 8])) {
      size_t end = i + 8;
      while (end < text.size() && urlByte(text[end])) ++end;
      // The space keeps the text on both sides of the address from joining into a false code.
      // Addresses that accept refused are blanked too.
      rest += ' ';
      i = end;
      continue;
    }
    rest += text[i++];
  }
  return {url, findDeviceCode(rest)};
}

std::string sanitizeAuthCode(const std::string& text) {
  std::string t(base::trim_space(text));
  // Cut before splitting, so a "#" inside an address cannot make the address look like the code.
  // Text that starts with an address ends up empty.
  if (auto at = t.find("https://"); at != std::string::npos) t.resize(at);
  if (auto at = t.find("http://"); at != std::string::npos) t.resize(at);
  std::vector<std::string> pieces;
  std::string cur;
  for (char c : t) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      // A moved-from string has an unspecified value, so it is cleared before the next piece.
      if (!cur.empty()) pieces.push_back(std::move(cur)), cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) pieces.push_back(std::move(cur));
  if (pieces.empty()) return {};
  // "code: abc#xyz" gives "abc#xyz"; without any "#" the first piece would win.
  for (const auto& p : pieces)
    if (p.find('#') != std::string::npos) return p;
  return pieces.front();
}

std::string maskSecrets(std::string text, const std::string& prefix, const std::string& submitted) {
  const std::string masked = prefix + "…(masked)";
  // An empty prefix would match at every position, so this pass is skipped.
  if (!prefix.empty()) {
    std::string out;
    size_t from = 0;
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, from)) {
      size_t r = at + prefix.size(), end = r;
      while (end < text.size() && tokenByte(text[end])) ++end;
      size_t k = r;
      while (k < end && lowerOrDigit(text[k])) ++k;
      bool longForm = k > r && k < end && text[k] == '-' && end - k - 1 >= 40;
      // Fewer than 30 token bytes after the prefix are copied unchanged, so short text that merely
      // starts like a token stays readable; 30 are masked.
      bool shortForm = end - r >= 30;
      out.append(text, from, at - from);
      if (longForm || shortForm) out += masked;
      else out.append(text, at, end - at);
      from = end;
      if (end == at) from = at + 1;
    }
    out.append(text, from, std::string::npos);
    text = std::move(out);
  }
  // The terminal echoes what was typed in: the code never reaches a report.
  if (!submitted.empty()) {
    std::string out;
    size_t from = 0;
    for (size_t at = text.find(submitted); at != std::string::npos; at = text.find(submitted, from)) {
      out.append(text, from, at - from);
      out += "…(masked)";
      // The search goes on in the source text after the match, so the inserted mask is never
      // searched itself.
      from = at + submitted.size();
    }
    out.append(text, from, std::string::npos);
    text = std::move(out);
  }
  return text;
}

std::string hexDump(std::string_view data) {
  const size_t n = std::min<size_t>(data.size(), 4096);
  std::string out;
  for (size_t off = 0; off < n; off += 16) {
    out += fmt::format("{:08x}  ", off);
    for (size_t i = 0; i < 16; ++i) {
      // The cast keeps a byte such as 0xe4 at two digits. Missing bytes of a short last row become
      // three spaces each, so the text column stays in line.
      if (off + i < n) out += fmt::format("{:02x} ", static_cast<unsigned char>(data[off + i]));
      else out += "   ";
    }
    out += " |";
    for (size_t i = 0; i < 16 && off + i < n; ++i) {
      unsigned char c = static_cast<unsigned char>(data[off + i]);
      out += (c >= 0x20 && c <= 0x7e) ? static_cast<char>(c) : '.';
    }
    out += "|\n";
  }
  // Compared with the full size: exactly 4096 bytes get no notice.
  if (data.size() > 4096) out += "…(已截断)\n";
  return out;
}

}  // namespace zvt::window
