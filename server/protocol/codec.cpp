#include "server/protocol/codec.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/json.hpp>

#include "base/check.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/protocol/inbound.hpp"
#include "server/protocol/decode.hpp"
#include "server/protocol/json_value.hpp"
#include "server/protocol/outbound.hpp"
#include "server/protocol/record_list.inc"
#include "server/protocol/records.hpp"

namespace zvt::protocol {

namespace json = boost::json;

// ---- raw JSON -------------------------------------------------------------------------

namespace {

constexpr int kMaxRawDepth = 10000;

// Validates one JSON value and writes it without insignificant spaces, with the same
// escapes as the writer uses for strings.
class Compactor {
 public:
  Compactor(std::string_view in, std::string& out) : in_(in), out_(out) {}

  bool run() {
    skip_space();
    if (!value(0)) return false;
    skip_space();
    return i_ == in_.size();
  }

 private:
  void skip_space() {
    while (i_ < in_.size() && (in_[i_] == ' ' || in_[i_] == '\t' || in_[i_] == '\n' || in_[i_] == '\r')) ++i_;
  }

  bool value(int depth) {
    if (i_ >= in_.size() || depth > kMaxRawDepth) return false;
    switch (in_[i_]) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool object(int depth) {
    out_.push_back('{');
    ++i_;
    skip_space();
    if (i_ < in_.size() && in_[i_] == '}') {
      ++i_;
      out_.push_back('}');
      return true;
    }
    for (;;) {
      skip_space();
      if (i_ >= in_.size() || in_[i_] != '"' || !string()) return false;
      skip_space();
      if (i_ >= in_.size() || in_[i_] != ':') return false;
      ++i_;
      out_.push_back(':');
      skip_space();
      if (!value(depth)) return false;
      skip_space();
      if (i_ >= in_.size()) return false;
      if (in_[i_] == ',') {
        ++i_;
        out_.push_back(',');
        continue;
      }
      if (in_[i_] != '}') return false;
      ++i_;
      out_.push_back('}');
      return true;
    }
  }

  bool array(int depth) {
    out_.push_back('[');
    ++i_;
    skip_space();
    if (i_ < in_.size() && in_[i_] == ']') {
      ++i_;
      out_.push_back(']');
      return true;
    }
    for (;;) {
      skip_space();
      if (!value(depth)) return false;
      skip_space();
      if (i_ >= in_.size()) return false;
      if (in_[i_] == ',') {
        ++i_;
        out_.push_back(',');
        continue;
      }
      if (in_[i_] != ']') return false;
      ++i_;
      out_.push_back(']');
      return true;
    }
  }

  bool literal(std::string_view word) {
    if (in_.substr(i_, word.size()) != word) return false;
    out_.append(word);
    i_ += word.size();
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool number() {
    const size_t start = i_;
    if (i_ < in_.size() && in_[i_] == '-') ++i_;
    if (i_ >= in_.size()) return false;
    if (in_[i_] == '0') {
      ++i_;
    } else if (digit(in_[i_])) {
      while (i_ < in_.size() && digit(in_[i_])) ++i_;
    } else {
      return false;
    }
    if (i_ < in_.size() && in_[i_] == '.') {
      ++i_;
      if (i_ >= in_.size() || !digit(in_[i_])) return false;
      while (i_ < in_.size() && digit(in_[i_])) ++i_;
    }
    if (i_ < in_.size() && (in_[i_] == 'e' || in_[i_] == 'E')) {
      ++i_;
      if (i_ < in_.size() && (in_[i_] == '+' || in_[i_] == '-')) ++i_;
      if (i_ >= in_.size() || !digit(in_[i_])) return false;
      while (i_ < in_.size() && digit(in_[i_])) ++i_;
    }
    out_.append(in_.substr(start, i_ - start));
    return true;
  }

  static bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

  bool string() {
    out_.push_back('"');
    ++i_;
    size_t run = i_;
    auto flush = [&] { out_.append(in_.substr(run, i_ - run)); };
    while (i_ < in_.size()) {
      const auto b = static_cast<unsigned char>(in_[i_]);
      if (b == '"') {
        flush();
        ++i_;
        out_.push_back('"');
        return true;
      }
      if (b < 0x20) return false;
      if (b == '\\') {
        if (i_ + 1 >= in_.size()) return false;
        const char e = in_[i_ + 1];
        if (e == 'u') {
          if (i_ + 6 > in_.size()) return false;
          for (size_t k = i_ + 2; k < i_ + 6; ++k)
            if (!hex(in_[k])) return false;
          i_ += 6;
        } else if (std::strchr("\"\\/bfnrt", e) != nullptr && e != '\0') {
          i_ += 2;
        } else {
          return false;
        }
        continue;
      }
      if (b == '<' || b == '>' || b == '&') {
        flush();
        out_.append(b == '<' ? "\\u003c" : b == '>' ? "\\u003e" : "\\u0026");
        run = ++i_;
        continue;
      }
      if (b < 0x80) {
        ++i_;
        continue;
      }
      base::Rune r = base::decode_rune(in_, i_);
      if ((r.r == base::kRuneError && r.size == 1) || r.r == 0x2028 || r.r == 0x2029) {
        flush();
        out_.append(r.r == 0x2028 ? "\\u2028" : r.r == 0x2029 ? "\\u2029" : "\\ufffd");
        i_ += r.size;
        run = i_;
        continue;
      }
      i_ += r.size;
    }
    return false;
  }

  std::string_view in_;
  std::string& out_;
  size_t i_ = 0;
};

}  // namespace

void encode_raw(Encoder& e, std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  if (Compactor(text, compact).run()) {
    e.w.raw(compact);
    return;
  }
  // A broken tool input must not cost the client its session: send it as text.
  e.w.string(text);
  e.note("raw JSON value that does not parse written as a string");
}

void report_encode_fault(std::string_view record, std::string_view fault) {
  base::logf("protocol: encode {}: {}", record, fault);
}

// ---- decoding -------------------------------------------------------------------------

template <WireRecord R>
base::Status decode_value(const json::value& v, R& r) {
  return decode_record(v, r);
}

template <WireRecord R>
base::Result<R> from_json(std::string_view text) {
  return parse_record<R>(text);
}

#define ZVT_INSTANTIATE(R)                                               \
  template base::Result<R> from_json<R>(std::string_view);              \
  template base::Status decode_value<R>(const json::value&, R&);
ZVT_PROTOCOL_RECORDS(ZVT_INSTANTIATE)
#undef ZVT_INSTANTIATE

}  // namespace zvt::protocol
