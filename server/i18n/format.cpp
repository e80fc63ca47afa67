#include "server/i18n/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/strings.hpp"

namespace zvt::i18n {

namespace {

struct Directive {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
  char verb = 0;
};

bool is_flag(char c) { return c == '-' || c == '+' || c == '#' || c == ' ' || c == '0'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a directive after its '%'; i is left after the verb. Numbers are capped so that a
// hostile width cannot make a huge text.
Directive parse_directive(std::string_view f, size_t& i) {
  Directive s;
  for (; i < f.size() && is_flag(f[i]); ++i) {
    switch (f[i]) {
      case '-': s.minus = true; break;
      case '+': s.plus = true; break;
      case '#': s.sharp = true; break;
      case ' ': s.space = true; break;
      case '0': s.zero = true; break;
    }
  }
  auto number = [&](int& out) {
    int n = 0;
    bool any = false;
    for (; i < f.size() && is_digit(f[i]); ++i) {
      any = true;
      if (n < 100000) n = n * 10 + (f[i] - '0');
    }
    if (any) out = std::min(n, 4096);
    return any;
  };
  number(s.width);
  if (i < f.size() && f[i] == '.') {
    ++i;
    if (!number(s.prec)) s.prec = 0;
  }
  if (i < f.size()) {
    // The verb is one rune; the catalogue's verbs are ASCII, anything else is a bad verb.
    const auto b = static_cast<unsigned char>(f[i]);
    if (b < 0x80) {
      s.verb = f[i];
      ++i;
    } else {
      s.verb = '?';
      i += base::decode_rune(f, i).size;
    }
  }
  return s;
}

const char* type_name(const Arg& a) {
  switch (a.value().index()) {
    case 0: return "string";
    case 1: return "int";
    case 2: return "uint";
    case 3: return "float64";
    default: return "bool";
  }
}

// The shortest text that reads back as v, in %g style with the exponent at 21 digits
// as the %v verb prints floats.
std::string shortest_float(double v, bool v_style) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = sci.find('e');
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int limit = v_style ? 21 : 6;
  if (exp < -4 || exp >= limit) {
    std::string mant(sci.substr(0, e));
    std::string out = mant + "e" + (exp < 0 ? "-" : "+");
    const int a = std::abs(exp);
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return out;
  }
  auto f = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, f.ptr);
}

void pad(std::string& out, std::string_view body, const Directive& s, bool numeric) {
  const int len = static_cast<int>(base::rune_count(body));
  if (s.width <= len) {
    out.append(body);
    return;
  }
  const size_t n = static_cast<size_t>(s.width - len);
  if (s.minus) {
    out.append(body);
    out.append(n, ' ');
  } else if (s.zero && numeric) {
    // Zeros go after the sign.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out.append(body.substr(0, sign));
    out.append(n, '0');
    out.append(body.substr(sign));
  } else {
    out.append(n, ' ');
    out.append(body);
  }
}

std::string sign_prefix(bool negative, const Directive& s) {
  if (negative) return "-";
  if (s.plus) return "+";
  if (s.space) return " ";
  return "";
}

std::string integer_text(const Arg& a, const Directive& s, int base_n, bool upper) {
  bool neg = false;
  uint64_t mag = 0;
  if (const auto* i = std::get_if<int64_t>(&a.value())) {
    neg = *i < 0;
    mag = neg ? (~static_cast<uint64_t>(*i) + 1) : static_cast<uint64_t>(*i);
  } else {
    mag = std::get<uint64_t>(a.value());
  }
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base_n);
  std::string digits(buf, r.ptr);
  if (upper)
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (s.prec >= 0 && static_cast<int>(digits.size()) < s.prec)
    digits.insert(0, static_cast<size_t>(s.prec - static_cast<int>(digits.size())), '0');
  std::string prefix = sign_prefix(neg, s);
  if (s.sharp && base_n == 16) prefix += upper ? "0X" : "0x";
  return prefix + digits;
}

std::string float_text(double v, const Directive& s, char verb) {
  if (std::isnan(v) || std::isinf(v)) {
    if (std::isnan(v)) return "NaN";
    return v < 0 ? "-Inf" : "+Inf";
  }
  std::string body;
  switch (verb) {
    case 'f':
    case 'F': body = fmt::format("{:.{}f}", v, s.prec < 0 ? 6 : s.prec); break;
    case 'e': body = fmt::format("{:.{}e}", v, s.prec < 0 ? 6 : s.prec); break;
    case 'E': body = fmt::format("{:.{}E}", v, s.prec < 0 ? 6 : s.prec); break;
    default:
      body = s.prec < 0 ? shortest_float(v, verb == 'v') : fmt::format("{:.{}g}", v, s.prec);
  }
  if (!body.empty() && body[0] != '-') body = sign_prefix(false, s) + body;
  return body;
}

std::string truncate(std::string_view text, int prec) {
  if (prec < 0) return std::string(text);
  return std::string(base::truncate_runes(text, static_cast<size_t>(prec)));
}

// The value as %v prints it.
std::string plain(const Arg& a) {
  const auto& v = a.value();
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (const auto* u = std::get_if<uint64_t>(&v)) return std::to_string(*u);
  if (const auto* d = std::get_if<double>(&v)) return shortest_float(*d, true);
  return std::get<bool>(v) ? "true" : "false";
}

void bad_verb(std::string& out, char verb, const Arg& a) {
  out += "%!";
  out.push_back(verb);
  out += "(";
  out += type_name(a);
  out += "=";
  out += plain(a);
  out += ")";
}

void apply(std::string& out, const Directive& s, const Arg& a) {
  const auto& v = a.value();
  const bool is_str = std::holds_alternative<std::string>(v);
  const bool is_int = std::holds_alternative<int64_t>(v) || std::holds_alternative<uint64_t>(v);
  const bool is_float = std::holds_alternative<double>(v);
  const bool is_bool = std::holds_alternative<bool>(v);
  switch (s.verb) {
    case 'v':
      if (is_int) return pad(out, integer_text(a, s, 10, false), s, true);
      if (is_float) return pad(out, float_text(std::get<double>(v), s, 'v'), s, true);
      if (is_str) return pad(out, truncate(std::get<std::string>(v), s.prec), s, false);
      return pad(out, plain(a), s, false);
    case 's':
      if (is_str) return pad(out, truncate(std::get<std::string>(v), s.prec), s, false);
      break;
    case 'q':
      if (is_str) return pad(out, base::quote(truncate(std::get<std::string>(v), s.prec)), s, false);
      break;
    case 'd':
      if (is_int) return pad(out, integer_text(a, s, 10, false), s, true);
      break;
    case 'x':
    case 'X':
      if (is_int) return pad(out, integer_text(a, s, 16, s.verb == 'X'), s, true);
      if (is_str) {
        std::string hex;
        for (unsigned char c : std::get<std::string>(v))
          hex += s.verb == 'X' ? fmt::format("{:02X}", c) : fmt::format("{:02x}", c);
        return pad(out, hex, s, false);
      }
      break;
    case 'c':
      if (is_int) {
        std::string r;
        const int64_t cp = std::holds_alternative<int64_t>(v) ? std::get<int64_t>(v) : static_cast<int64_t>(std::get<uint64_t>(v));
        base::append_utf8(r, (cp < 0 || cp > 0x10FFFF) ? base::kRuneError : static_cast<char32_t>(cp));
        return pad(out, r, s, false);
      }
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      if (is_float) return pad(out, float_text(std::get<double>(v), s, s.verb), s, true);
      break;
    case 't':
      if (is_bool) return pad(out, std::get<bool>(v) ? "true" : "false", s, false);
      break;
    default:
      break;
  }
  bad_verb(out, s.verb, a);
}

}  // namespace

std::string format(std::string_view f, const Args& args) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t next = 0;
  size_t i = 0;
  while (i < f.size()) {
    const size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Directive s = parse_directive(f, i);
    if (s.verb == 0) {
      out += "%!(NOVERB)";
      break;
    }
    if (s.verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out.push_back(s.verb);
      out += "(MISSING)";
      continue;
    }
    apply(out, s, args[next++]);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += type_name(args[k]);
      out += "=";
      out += plain(args[k]);
    }
    out += ")";
  }
  return out;
}

std::vector<std::string> placeholders(std::string_view f) {
  std::vector<std::string> out;
  for (size_t i = 0; i < f.size();) {
    const size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) break;
    i = pct + 1;
    parse_directive(f, i);
    out.emplace_back(f.substr(pct, i - pct));
  }
  return out;
}

}  // namespace zvt::i18n
