/*
 * Walks text byte by byte for UTF-8 decoding, repair, cutting, quoting, duration text and small
 * ASCII helpers. decode_rune is the base of the UTF-8 part: its callers step forward by the size
 * it returns, which is at least 1, so their loops end even on broken input. A broken byte comes
 * back as kRuneError with size 1, while a real U+FFFD in the text has size 3, so code that must
 * tell them apart tests both fields. Results of type string_view point into the caller's buffer,
 * which must outlive them.
 */
#include "base/strings.hpp"

#include <unicode/uchar.h>

#include <algorithm>

namespace zvt::base {

Rune decode_rune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  char32_t r;
  char32_t min;
  // 0xC0 and 0xC1 could begin nothing but overlong forms, and leads above 0xF4 would pass
  // U+10FFFF, so the ranges leave them out. A stray continuation byte, 0x80 to 0xBF, falls to the
  // last branch too.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  for (size_t k = 1; k <= need; ++k) {
    // A failure consumes the lead byte alone, so decoding resumes at the very next byte: C3
    // followed by "(" gives one error and then a plain "(".
    if (i + k >= s.size()) return {kRuneError, 1};
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // min catches overlong forms: E0 80 80 decodes to 0, although three bytes must carry at least
  // 0x800. Surrogates such as ED A0 80 (U+D800) have well-formed bytes and can be told by value
  // alone.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, need + 1};
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    Rune r = decode_rune(s, i);
    if (r.r == kRuneError && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

// r must be a valid code point, as there is no check here: a surrogate would come out as bytes
// that decode_rune rejects. Example: 0x4E2D takes the three-byte branch and gives E4 B8 AD.
void append_utf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string to_valid_utf8(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  // A repair turns one byte into the three of U+FFFD, so 8 spare bytes cover four repairs; beyond
  // that the string grows by itself.
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    Rune r = decode_rune(s, i);
    if (r.r == kRuneError && r.size == 1) {
      append_utf8(out, kRuneError);
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

size_t rune_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += decode_rune(s, i).size;
  return n;
}

std::string_view truncate_utf8_bytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t n = decode_rune(s, i).size;
    // The rune that would cross the limit is dropped whole. With "ab中文" and max_bytes 4, i is 2
    // and n is 3, so 5 > 4 ends the walk and "ab" is kept.
    if (i + n > max_bytes) break;
    i += n;
    end = i;
  }
  return s.substr(0, end);
}

std::string_view truncate_runes(std::string_view s, size_t max_runes) {
  size_t i = 0;
  for (size_t n = 0; i < s.size() && n < max_runes; ++n) i += decode_rune(s, i).size;
  return s.substr(0, i);
}

namespace {

bool is_print(char32_t r) {
  // ASCII is settled without a table lookup. The plain space prints, while other space separators,
  // such as U+00A0, fall to the default below and get escaped.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Letters, marks, numbers, punctuation and symbols print; separators, controls,
  // format characters and unassigned code points do not.
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER: case U_OTHER_LETTER:
    case U_NON_SPACING_MARK: case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION: case U_DASH_PUNCTUATION: case U_START_PUNCTUATION:
    case U_END_PUNCTUATION: case U_INITIAL_PUNCTUATION: case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL: case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

const char kHex[] = "0123456789abcdef";

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    Rune rr = decode_rune(s, i);
    char32_t r = rr.r;
    // A broken byte is written by its raw value, so the reader can still see which byte it was. A
    // real U+FFFD has size 3 and goes on as ordinary text.
    if (r == kRuneError && rr.size == 1) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (is_print(r)) {
      out.append(s.substr(i, rr.size));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // Controls without a short name end here; they are below 0x80, so two hex digits are
          // enough, as in \x1b for 0x1B.
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            out.push_back(kHex[(r >> 4) & 0xF]);
            out.push_back(kHex[r & 0xF]);
          } else if (r < 0x10000) {
            out += "\\u";
            // Shifts 12, 8, 4 and 0 write four digits from the top, so U+00A0 gives 00a0. The long
            // form starts at 28 for eight digits.
            for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 0xF]);
          } else {
            out += "\\U";
            for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 0xF]);
          }
      }
    }
    i += rr.size;
  }
  out.push_back('"');
  return out;
}

namespace {

// Writes the fraction of v/10^prec into the front of buf (right to left), dropping
// trailing zeros and the point when nothing is left.
void prepend_frac(std::string& rev, uint64_t& v, int prec) {
  // v is divided prec times even when nothing is printed, so it leaves holding the integer part
  // the caller formats next. For 1500000000 and prec 9, eight zeros are skipped, "5" and the point
  // are pushed, and v becomes 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
}

void prepend_int(std::string& rev, uint64_t v) {
  // The loop below writes nothing for 0, yet "1m0s" needs its digit.
  if (v == 0) {
    rev.push_back('0');
    return;
  }
  while (v > 0) {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  // Negating as unsigned keeps the lowest int64_t value defined, since its magnitude, 2^63, does
  // not fit a signed one.
  uint64_t u = neg ? (~static_cast<uint64_t>(ns) + 1) : static_cast<uint64_t>(ns);
  std::string rev;  // built backwards
  // Below one second the unit is the largest that leaves a nonzero integer part: 1100 is under
  // 1000000, so prec 3 gives "1.1µs".
  if (u < 1000000000ULL) {
    rev.push_back('s');
    int prec;
    if (u < 1000ULL) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1000000ULL) {
      prec = 3;
      rev += "\xB5\xC2";  // "µ" reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    prepend_frac(rev, u, prec);
    prepend_int(rev, u);
  } else {
    rev.push_back('s');
    prepend_frac(rev, u, 9);
    // u now counts whole seconds. A larger unit appears once it is nonzero, and the smaller ones
    // then stay even at zero: 7200 seconds give "2h0m0s".
    prepend_int(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      prepend_int(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        prepend_int(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  // The reversal goes by byte, which is why the two bytes of "µ" were pushed back to front.
  std::reverse(rev.begin(), rev.end());
  return rev;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Plain range tests do not depend on the locale and leave the bytes of multi-byte runes alone.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_space(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// There is one more part than there are separators, so empty text gives one empty part and "a//b"
// gives three. splitName needs those empty parts to refuse such names.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

bool c_safe(std::string_view s, bool no_controls) {
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative, fall
  // below 0x20 and get UTF-8 names refused.
  for (unsigned char c : s) {
    if (c == 0) return false;
    if (no_controls && (c < 0x20 || c == 0x7f)) return false;
  }
  return true;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

}  // namespace zvt::base
