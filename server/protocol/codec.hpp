// Generic JSON encoding and decoding of wire records. Every record declares its fields once
// (JSON key, member, rule) in a field table; the code here walks that table.
// Encoding goes through the base JSON writer; decoding is done in codec.cpp so that the
// JSON parser stays out of this header.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace zvt::protocol {

// A field's rule for writing.
enum class Rule : uint8_t {
  kOmit,   // left out when it holds its zero value (optional: when absent)
  kKeep,   // always written; an absent optional is written as null
  kArray,  // always written; an empty list is written as []
};

template <class R, class M>
struct Field {
  using Record = R;
  using Member = M;
  std::string_view key;
  M R::*member;
  Rule rule;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, Rule rule) {
  return {key, member, rule};
}

// One JSON value kept as its text (compacted when written).
struct RawJson {
  std::string text;
  RawJson() = default;
  explicit RawJson(std::string t) : text(std::move(t)) {}
  bool empty() const { return text.empty(); }
  bool operator==(const RawJson&) const = default;
};

// The field tables of the protocol's own records (fields.hpp). They are kept out of the
// record headers because instantiating them is what makes those headers slow to compile;
// the records' encoders and decoders are compiled once, in this package.
template <class R>
struct FieldTable;

// A record of another package (a state file): its fields() table is in the type itself and
// the same encoder here and decoder in decode.hpp walk it.
template <class T>
concept LocalFields = requires { T::fields(); };

// A record: a protocol record (kWire) or a record with its own fields() table.
template <class T>
concept WireRecord = LocalFields<T> || requires { T::kWire; };

// The record's field table.
template <class R>
constexpr auto fields_of() {
  if constexpr (LocalFields<R>) {
    return R::fields();
  } else {
    return FieldTable<R>::get();
  }
}

// The record's name in messages: its kName when it has one.
template <class R>
constexpr std::string_view record_name() {
  if constexpr (requires { R::kName; }) {
    return R::kName;
  } else {
    return "record";
  }
}

// Collects the faults met while writing a frame (a float that is not a number, raw JSON that
// does not parse); the value is still written in a safe form.
struct Encoder {
  base::JsonWriter& w;
  std::string fault;

  void note(std::string_view what) {
    if (fault.empty()) fault = what;
  }
};

// Writes raw JSON compacted with the wire's escapes; text that is not one valid JSON value
// is written as a JSON string instead and noted as a fault.
void encode_raw(Encoder& e, std::string_view json);
// Logs a fault noted while writing a record of the given kind.
void report_encode_fault(std::string_view record, std::string_view fault);

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
bool is_zero(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (is_optional<T>::value) {
    return !v.has_value();
  } else if constexpr (WireRecord<T>) {
    return false;
  } else {
    return v.empty();
  }
}

}  // namespace detail

template <WireRecord R>
void encode_fields(Encoder& e, const R& r);

// Records with their own table; protocol records have plain overloads declared beside them.
template <LocalFields R>
void encode_value(Encoder& e, const R& r) {
  encode_fields(e, r);
}

inline void encode_value(Encoder& e, const std::string& s) { e.w.string(s); }
inline void encode_value(Encoder& e, bool b) { e.w.boolean(b); }
inline void encode_value(Encoder& e, int64_t v) { e.w.int64(v); }
inline void encode_value(Encoder& e, double v) {
  if (!e.w.number(v)) e.note("float value that is not a number written as 0");
}
inline void encode_value(Encoder& e, const RawJson& r) { encode_raw(e, r.text); }

template <class T>
void encode_value(Encoder& e, const std::vector<T>& list) {
  e.w.begin_array();
  for (const auto& item : list) encode_value(e, item);
  e.w.end_array();
}

template <class T>
void encode_value(Encoder& e, const std::map<std::string, T>& m) {
  // std::map keeps byte order, which is the wire's sorted key order.
  e.w.begin_object();
  for (const auto& [k, v] : m) {
    e.w.key(k);
    encode_value(e, v);
  }
  e.w.end_object();
}

template <class T>
void encode_value(Encoder& e, const std::optional<T>& o) {
  if (o) {
    encode_value(e, *o);
  } else {
    e.w.null();
  }
}

namespace detail {

// A record's field table, made once when compiled rather than on every call.
template <class R>
inline constexpr auto kFields = fields_of<R>();

template <class R, size_t I>
void encode_field(Encoder& e, const R& r) {
  constexpr const auto& fd = std::get<I>(kFields<R>);
  const auto& v = r.*(fd.member);
  if constexpr (fd.rule == Rule::kOmit) {
    if (is_zero(v)) return;
  }
  e.w.key(fd.key);
  encode_value(e, v);
}

template <class R, size_t... I>
void encode_each(Encoder& e, const R& r, std::index_sequence<I...>) {
  (encode_field<R, I>(e, r), ...);
}

}  // namespace detail

template <WireRecord R>
void encode_fields(Encoder& e, const R& r) {
  e.w.begin_object();
  detail::encode_each(e, r, std::make_index_sequence<std::tuple_size_v<decltype(detail::kFields<R>)>>());
  e.w.end_object();
}

// Writes r as one JSON object into w. Faults are logged and written in a safe form.
template <WireRecord R>
void encode(base::JsonWriter& w, const R& r) {
  Encoder e{w, {}};
  encode_value(e, r);
  if (!e.fault.empty()) report_encode_fault(record_name<R>(), e.fault);
}

template <WireRecord R>
void append_json(std::string& out, const R& r) {
  base::JsonWriter w(out);
  encode(w, r);
}

template <WireRecord R>
std::string to_json(const R& r) {
  std::string out;
  append_json(out, r);
  return out;
}

// Decodes one JSON object into a fresh record: keys match the field keys ignoring ASCII
// letter case, unknown keys are skipped, null leaves the zero value, a value of the wrong
// kind (or an integer with a fraction) fails the whole decode. Invalid UTF-8 in strings
// becomes U+FFFD. Defined for every record in the protocol package; for records of other
// packages use parse_record in decode.hpp.
template <WireRecord R>
base::Result<R> from_json(std::string_view text);

}  // namespace zvt::protocol
