// The generic decoder of records from JSON, by the wire's rules: keys match ignoring ASCII
// letter case, unknown keys are skipped, null leaves the zero value, a value of the wrong
// kind (or an integer with a fraction) fails, invalid UTF-8 and lone surrogate escapes in
// strings become U+FFFD. It includes Boost.JSON: include it only from .cpp files.
#pragma once

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "base/check.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "server/protocol/codec.hpp"
#include "server/protocol/fields.hpp"

namespace zvt::protocol {

namespace decode_detail {

namespace json = boost::json;

struct Ctx {
  // Set by the failing leaf.
  std::string what;
  const char* want = "";
  // Set once the record holding the failing field has worded the message.
  std::string message;
};

inline std::string describe(const json::value& v) {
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

inline bool bad(const json::value& v, const char* want, Ctx& c) {
  c.what = describe(v);
  c.want = want;
  return false;
}

inline void assign_text(std::string& out, json::string_view s) {
  std::string_view sv(s.data(), s.size());
  if (base::valid_utf8(sv)) {
    out.assign(sv);
  } else {
    out = base::to_valid_utf8(sv);
  }
}

template <WireRecord R>
bool dec(const json::value& v, R& out, Ctx& c);

inline bool dec(const json::value& v, std::string& out, Ctx& c) {
  if (v.is_null()) return true;
  const json::string* s = v.if_string();
  if (!s) return bad(v, "text", c);
  assign_text(out, *s);
  return true;
}

inline bool dec(const json::value& v, bool& out, Ctx& c) {
  if (v.is_null()) return true;
  const bool* b = v.if_bool();
  if (!b) return bad(v, "flag", c);
  out = *b;
  return true;
}

inline bool dec(const json::value& v, int64_t& out, Ctx& c) {
  if (v.is_null()) return true;
  // A number with a fraction or an exponent, or one beyond 64 bits, is not an integer.
  if (!v.is_int64()) return bad(v, "integer", c);
  out = v.get_int64();
  return true;
}

inline bool dec(const json::value& v, double& out, Ctx& c) {
  switch (v.kind()) {
    case json::kind::null: return true;
    case json::kind::int64: out = static_cast<double>(v.get_int64()); return true;
    case json::kind::uint64: out = static_cast<double>(v.get_uint64()); return true;
    case json::kind::double_: out = v.get_double(); return true;
    default: return bad(v, "floating number", c);
  }
}

inline bool dec(const json::value& v, RawJson& out, Ctx&) {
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
  constexpr auto f = std::get<I>(fields_of<R>());
  return dec(v, r.*(f.member), c);
}

template <class R, size_t... I>
KeyTable<R> make_table(std::index_sequence<I...>) {
  KeyTable<R> t;
  constexpr auto fields = fields_of<R>();
  (t.entries.push_back({base::ascii_lower(std::get<I>(fields).key), std::get<I>(fields).key, &dec_field<R, I>}), ...);
  std::sort(t.entries.begin(), t.entries.end(), [](const auto& a, const auto& b) { return a.folded < b.folded; });
  for (const auto& e : t.entries) t.longest = std::max(t.longest, e.folded.size());
  ZVT_CHECK(t.longest <= 64);
  return t;
}

template <class R>
const KeyTable<R>& table() {
  static const KeyTable<R> t =
      make_table<R>(std::make_index_sequence<std::tuple_size_v<decltype(fields_of<R>())>>());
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
      c.message = fmt::format("json: cannot decode {} into {}.{} of type {}", c.what, record_name<R>(), e->key, c.want);
    return false;
  }
  return true;
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The \uXXXX escape at text[i] (i at the backslash), or -1.
inline int escape_at(std::string_view text, size_t i) {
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
inline bool mend_lone_surrogates(std::string_view text, std::string& out) {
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
    return base::Failf("json: cannot decode {} into {}", describe(v), record_name<R>());
  Ctx c;
  if (!dec(v, r, c)) return base::Fail(base::Error(c.message));
  return base::Ok();
}

}  // namespace decode_detail

// Decodes a parsed value into r, which should be freshly made (zero).
template <WireRecord R>
base::Status decode_record(const boost::json::value& v, R& r) {
  return decode_detail::decode_top(v, r);
}

// Parses text as one JSON object and decodes it into a fresh record.
template <WireRecord R>
base::Result<R> parse_record(std::string_view text) {
  namespace json = boost::json;
  try {
    alignas(std::max_align_t) unsigned char buf[8192];
    json::monotonic_resource mr(buf, sizeof buf);
    json::parse_options opt;
    opt.allow_invalid_utf8 = true;
    std::string mended;
    if (decode_detail::mend_lone_surrogates(text, mended)) text = mended;
    boost::system::error_code ec;
    json::value v = json::parse(json::string_view(text.data(), text.size()), ec, &mr, opt);
    if (ec) return base::Failf("json: {}", ec.message());
    R r;
    ZVT_TRYV(decode_detail::decode_top(v, r));
    return r;
  } catch (const std::exception& e) {
    return base::Failf("json: {}", e.what());
  }
}

}  // namespace zvt::protocol
