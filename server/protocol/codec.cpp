#include "server/protocol/codec.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/json.hpp>

#include "base/check.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/protocol/inbound.hpp"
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

namespace {

struct Ctx {
  // Set by the failing leaf.
  std::string what;
  const char* want = "";
  // Set once the record holding the failing field has worded the message.
  std::string message;
};

std::string describe(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string: return "string";
    case json::kind::bool_: return "bool";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
    case json::kind::null: return "null";
    case json::kind::double_: {
      std::string out = "number ";
      if (!base::append_json_float(out, v.get_double())) out = "number";
      return out;
    }
    default: return "number " + json::serialize(v);
  }
}

bool bad(const json::value& v, const char* want, Ctx& c) {
  c.what = describe(v);
  c.want = want;
  return false;
}

void assign_text(std::string& out, json::string_view s) {
  std::string_view sv(s.data(), s.size());
  if (base::valid_utf8(sv)) {
    out.assign(sv);
  } else {
    out = base::to_valid_utf8(sv);
  }
}

template <WireRecord R>
bool dec(const json::value& v, R& out, Ctx& c);

bool dec(const json::value& v, std::string& out, Ctx& c) {
  if (v.is_null()) return true;
  const json::string* s = v.if_string();
  if (!s) return bad(v, "text", c);
  assign_text(out, *s);
  return true;
}

bool dec(const json::value& v, bool& out, Ctx& c) {
  if (v.is_null()) return true;
  const bool* b = v.if_bool();
  if (!b) return bad(v, "flag", c);
  out = *b;
  return true;
}

bool dec(const json::value& v, int64_t& out, Ctx& c) {
  if (v.is_null()) return true;
  // A number with a fraction or an exponent, or one beyond 64 bits, is not an integer.
  if (!v.is_int64()) return bad(v, "integer", c);
  out = v.get_int64();
  return true;
}

bool dec(const json::value& v, double& out, Ctx& c) {
  switch (v.kind()) {
    case json::kind::null: return true;
    case json::kind::int64: out = static_cast<double>(v.get_int64()); return true;
    case json::kind::uint64: out = static_cast<double>(v.get_uint64()); return true;
    case json::kind::double_: out = v.get_double(); return true;
    default: return bad(v, "floating number", c);
  }
}

bool dec(const json::value& v, RawJson& out, Ctx&) {
  if (v.is_null()) return true;
  out.text = json::serialize(v);
  return true;
}

template <class T>
bool dec(const json::value& v, std::optional<T>& out, Ctx& c) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  out.emplace();
  return dec(v, *out, c);
}

template <class T>
bool dec(const json::value& v, std::vector<T>& out, Ctx& c) {
  if (v.is_null()) return true;
  const json::array* a = v.if_array();
  if (!a) return bad(v, "list", c);
  out.clear();
  out.resize(a->size());
  for (size_t i = 0; i < a->size(); ++i)
    if (!dec((*a)[i], out[i], c)) return false;
  return true;
}

template <class T>
bool dec(const json::value& v, std::map<std::string, T>& out, Ctx& c) {
  if (v.is_null()) return true;
  const json::object* o = v.if_object();
  if (!o) return bad(v, "map", c);
  for (const auto& kv : *o) {
    std::string key;
    assign_text(key, kv.key());
    T item{};
    if (!dec(kv.value(), item, c)) return false;
    out.insert_or_assign(std::move(key), std::move(item));
  }
  return true;
}

// Per record: its keys folded to lower case, sorted, each with the function that decodes
// into its field.
template <class R>
struct KeyTable {
  using Fn = bool (*)(const json::value&, R&, Ctx&);
  struct Entry {
    std::string folded;
    std::string_view key;
    Fn fn;
  };
  std::vector<Entry> entries;
  size_t longest = 0;

  const Entry* find(std::string_view key) const {
    if (key.size() > longest) return nullptr;
    std::array<char, 64> buf;
    for (size_t i = 0; i < key.size(); ++i) {
      char ch = key[i];
      buf[i] = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    }
    std::string_view folded(buf.data(), key.size());
    auto it = std::lower_bound(entries.begin(), entries.end(), folded,
                               [](const Entry& e, std::string_view k) { return std::string_view(e.folded) < k; });
    if (it == entries.end() || it->folded != folded) return nullptr;
    return &*it;
  }
};

template <class R, size_t I>
bool dec_field(const json::value& v, R& r, Ctx& c) {
  constexpr auto f = std::get<I>(R::fields());
  return dec(v, r.*(f.member), c);
}

template <class R, size_t... I>
KeyTable<R> make_table(std::index_sequence<I...>) {
  KeyTable<R> t;
  constexpr auto fields = R::fields();
  (t.entries.push_back({base::ascii_lower(std::get<I>(fields).key), std::get<I>(fields).key, &dec_field<R, I>}), ...);
  std::sort(t.entries.begin(), t.entries.end(), [](const auto& a, const auto& b) { return a.folded < b.folded; });
  for (const auto& e : t.entries) t.longest = std::max(t.longest, e.folded.size());
  ZVT_CHECK(t.longest <= 64);
  return t;
}

template <class R>
const KeyTable<R>& table() {
  static const KeyTable<R> t =
      make_table<R>(std::make_index_sequence<std::tuple_size_v<decltype(R::fields())>>());
  return t;
}

template <WireRecord R>
bool dec(const json::value& v, R& out, Ctx& c) {
  if (v.is_null()) return true;
  const json::object* o = v.if_object();
  if (!o) return bad(v, "object", c);
  const auto& t = table<R>();
  for (const auto& kv : *o) {
    const auto* e = t.find(std::string_view(kv.key().data(), kv.key().size()));
    if (!e) continue;  // unknown keys are ignored
    if (e->fn(kv.value(), out, c)) continue;
    if (c.message.empty())
      c.message = fmt::format("json: cannot decode {} into {}.{} of type {}", c.what, R::kName, e->key, c.want);
    return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The \uXXXX escape at text[i] (i at the backslash), or -1.
int escape_at(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int h = hex_value(text[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Clients written in JavaScript can send a string cut inside a surrogate pair. Such a
// lone surrogate escape becomes U+FFFD, as invalid UTF-8 does, instead of failing the
// request. Returns true when text was rewritten into out.
bool mend_lone_surrogates(std::string_view text, std::string& out) {
  bool changed = false;
  size_t copied = 0;
  for (size_t i = text.find('\\'); i != std::string_view::npos && i < text.size(); i = text.find('\\', i)) {
    const int v = escape_at(text, i);
    if (v < 0) {
      i += 2;  // some other escape, or an escaped backslash
      continue;
    }
    if (v >= 0xD800 && v <= 0xDBFF) {
      const int low = escape_at(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;
        continue;
      }
    } else if (v < 0xDC00 || v > 0xDFFF) {
      i += 6;
      continue;
    }
    out.append(text.substr(copied, i - copied));
    out += "\\ufffd";
    i += 6;
    copied = i;
    changed = true;
  }
  if (changed) out.append(text.substr(copied));
  return changed;
}

template <WireRecord R>
base::Status decode_top(const json::value& v, R& r) {
  if (!v.is_object())
    return base::Failf("json: cannot decode {} into {}", describe(v), R::kName);
  Ctx c;
  if (!dec(v, r, c)) return base::Fail(base::Error(c.message));
  return base::Ok();
}

}  // namespace

template <WireRecord R>
base::Status decode_value(const json::value& v, R& r) {
  return decode_top(v, r);
}

template <WireRecord R>
base::Result<R> from_json(std::string_view text) {
  try {
    alignas(std::max_align_t) unsigned char buf[8192];
    json::monotonic_resource mr(buf, sizeof buf);
    json::parse_options opt;
    opt.allow_invalid_utf8 = true;
    std::string mended;
    if (mend_lone_surrogates(text, mended)) text = mended;
    boost::system::error_code ec;
    json::value v = json::parse(json::string_view(text.data(), text.size()), ec, &mr, opt);
    if (ec) return base::Failf("json: {}", ec.message());
    R r;
    ZVT_TRYV(decode_top(v, r));
    return r;
  } catch (const std::exception& e) {
    return base::Failf("json: {}", e.what());
  }
}

#define ZVT_INSTANTIATE(R)                                               \
  template base::Result<R> from_json<R>(std::string_view);              \
  template base::Status decode_value<R>(const json::value&, R&);
ZVT_PROTOCOL_RECORDS(ZVT_INSTANTIATE)
#undef ZVT_INSTANTIATE

}  // namespace zvt::protocol
