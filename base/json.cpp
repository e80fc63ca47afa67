/*
 * Builds JSON text by appending straight to a caller's string. Each value passes through
 * before_value, which decides on the comma and line break from the stack of open containers and
 * from whether a key was just written. The writer does not check the order of calls: each begin
 * needs its matching end, and inside an object each value needs a key before it. Strings are
 * copied in runs, broken only where a byte or character must be escaped.
 */
#include "base/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/strings.hpp"

namespace zvt::base {

namespace {
const char kHex[] = "0123456789abcdef";

// The bytes copied as they are: printable ASCII but the quote, the backslash and < > &.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x80; ++b) t[size_t(b)] = b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
  return t;
}();

// Whether any of the 8 bytes of w is not plain, for a whole word at a time: a byte at or above
// 0x80, below 0x20, or one of " \\ < > &. Exact, so a word it passes is plain throughout.
constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
// Nonzero exactly when some byte of v is zero. XOR with a repeated character turns the bytes equal
// to it into zero, which makes this a search for that character.
constexpr uint64_t hasZero(uint64_t v) { return (v - kOnes) & ~v & kHigh; }
constexpr bool anyNotPlain(uint64_t w) {
  return ((w | ((w - 0x20 * kOnes) & ~w)) & kHigh) != 0 || hasZero(w ^ ('"' * kOnes)) ||
         hasZero(w ^ ('\\' * kOnes)) || hasZero(w ^ ('<' * kOnes)) || hasZero(w ^ ('>' * kOnes)) ||
         hasZero(w ^ ('&' * kOnes));
}
}  // namespace

// `start` marks the first byte not yet copied and `i` the scan position. Text that needs no change
// only moves `i`, valid multi-byte characters included; an escape first flushes the run from
// `start` to `i`, then moves `start` past the replaced input.
void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    // Long plain runs (base64 terminal output) go a word at a time, then a byte at a time.
    for (uint64_t w; i + 8 <= s.size(); i += 8) {
      // memcpy reads the word at any alignment. Byte order does not matter, as the test only asks
      // whether some byte is not plain; the byte loop then finds which.
      std::memcpy(&w, s.data() + i, 8);
      if (anyNotPlain(w)) break;
    }
    while (i < s.size() && kPlain[static_cast<unsigned char>(s[i])]) ++i;
    if (i == s.size()) break;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    Rune r = decode_rune(s, i);
    // The size tells a bad byte from a real U+FFFD in the input, which is longer than one byte and
    // is copied as it is. Moving on by one byte gives each bad byte its own replacement.
    if (r.r == kRuneError && r.size == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    if (r.r == 0x2028 || r.r == 0x2029) {
      out.append(s.substr(start, i - start));
      out += r.r == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

int64_t whole_number(double v) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  // 2^63 is the first double above the range; every double below it converts exactly.
  if (v >= 9223372036854775808.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(v);
}

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // A sum overflows only when both operands have the same sign, so the sign of b alone tells which
  // end was passed: INT64_MAX + 3 stays at INT64_MAX.
  return b > 0 ? INT64_MAX : INT64_MIN;
}

bool append_json_float(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.push_back('0');
    return false;
  }
  char buf[64];
  const double a = std::fabs(v);
  // Zero is kept out, as it is below 1e-6 but must print as "0".
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(res.ptr - buf);
  // to_chars writes at least two exponent digits. Only a negative exponent can have a leading zero
  // here, since positive ones start at 21; "1e-10" has no zero in that place and stays.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // "1e-07" reads as "1e-7" on the wire.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
  return true;
}

void JsonWriter::newline(size_t depth) {
  out_.push_back('\n');
  for (size_t i = 0; i < depth; ++i) out_.append(indent_);
}

void JsonWriter::before_value() {
  // The key has already written the comma and indentation for this member, so its value follows
  // directly and is not counted again.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& l = stack_.back();
  if (l.count++ > 0) out_.push_back(',');
  if (!indent_.empty()) newline(stack_.size());
}

void JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back({true, 0});
}

void JsonWriter::end_object() {
  // The level is popped before the line break, so the closing bracket lines up with the parent's
  // depth. An empty container gets no break and stays "{}".
  size_t count = stack_.back().count;
  stack_.pop_back();
  if (count > 0 && !indent_.empty()) newline(stack_.size());
  out_.push_back('}');
}

void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back({false, 0});
}

// Closes as an object does, then overwrites the "}" just written.
void JsonWriter::end_array() { end_object(), out_.back() = ']'; }

void JsonWriter::key(std::string_view k) {
  before_value();
  append_json_string(out_, k);
  out_.push_back(':');
  if (!indent_.empty()) out_.push_back(' ');
  after_key_ = true;
}

void JsonWriter::string(std::string_view s) {
  before_value();
  append_json_string(out_, s);
}

void JsonWriter::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
}

void JsonWriter::null() {
  before_value();
  out_.append("null");
}

void JsonWriter::int64(int64_t v) {
  before_value();
  // The longest values, the smallest int64 and the largest uint64, take 20 characters, so to_chars
  // cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::uint64(uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

bool JsonWriter::number(double v) {
  before_value();
  return append_json_float(out_, v);
}

// The text is neither checked nor indented again, so it keeps its own layout even in an indented
// file.
void JsonWriter::raw(std::string_view json) {
  before_value();
  out_.append(json);
}

}  // namespace zvt::base
