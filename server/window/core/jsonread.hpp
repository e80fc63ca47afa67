// Decoding of this package's state records from parsed Boost.JSON values, by the same
// rules as the wire: keys match ignoring ASCII case, unknown keys are skipped, null
// leaves the zero value, a value of the wrong kind is an error. Records of the protocol
// package are handed to its own decoder. Include only from .cpp files.
#pragma once

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "base/strings.hpp"
#include "server/protocol/json_value.hpp"

namespace zvt::window::jsonread {

namespace json = boost::json;

// A record opts in with kLocal and a fields() tuple whose entries each carry a key and a member
// pointer.
template <class T>
concept LocalRecord = requires { T::kLocal; T::fields(); };

// Declared ahead because lists, maps and records call read for their elements, and read calls them
// back for nested values.
template <class T>
base::Status read(const json::value& v, T& out, std::string_view key);

inline base::Status kindError(std::string_view key, std::string_view want) {
  return base::Failf("json: cannot read {} as {}", key.empty() ? "value" : key, want);
}

// The parser lets invalid UTF-8 through, so strings are repaired here, as map keys are in readMap.
inline base::Status readScalar(const json::value& v, std::string& out, std::string_view key) {
  if (!v.is_string()) return kindError(key, "string");
  out = base::to_valid_utf8(std::string_view(v.get_string().data(), v.get_string().size()));
  return base::Ok();
}

inline base::Status readScalar(const json::value& v, bool& out, std::string_view key) {
  if (!v.is_bool()) return kindError(key, "bool");
  out = v.get_bool();
  return base::Ok();
}

// Whole-number doubles count as integers: 1e3 gives 1000, 2.5 is an error. 9223372036854775808 is
// one above INT64_MAX and is refused. The 9.2e18 bound keeps the cast in range, as converting a
// larger double would be undefined.
inline base::Status readScalar(const json::value& v, int64_t& out, std::string_view key) {
  if (v.is_int64()) {
    out = v.get_int64();
  } else if (v.is_uint64() && v.get_uint64() <= uint64_t(INT64_MAX)) {
    out = int64_t(v.get_uint64());
  } else if (v.is_double() && std::trunc(v.get_double()) == v.get_double() &&
             std::abs(v.get_double()) < 9.2e18) {
    out = int64_t(v.get_double());
  } else {
    return kindError(key, "integer");
  }
  return base::Ok();
}

template <class T>
base::Status readList(const json::value& v, std::vector<T>& out, std::string_view key) {
  if (!v.is_array()) return kindError(key, "array");
  out.clear();
  for (const auto& item : v.get_array()) {
    T one{};
    // A null item still adds a default element, so later items keep their positions.
    if (!item.is_null()) ZVT_TRYV(read(item, one, key));
    out.push_back(std::move(one));
  }
  return base::Ok();
}

template <class T>
base::Status readMap(const json::value& v, std::map<std::string, T>& out, std::string_view key) {
  if (!v.is_object()) return kindError(key, "object");
  out.clear();
  for (const auto& kv : v.get_object()) {
    T one{};
    if (!kv.value().is_null()) ZVT_TRYV(read(kv.value(), one, key));
    // A null value keeps its key with a default value. Keys that become equal after the repair
    // share one entry, and the later one wins.
    out[base::to_valid_utf8(std::string_view(kv.key().data(), kv.key().size()))] = std::move(one);
  }
  return base::Ok();
}

// Walks the keys in document order and stops at the first error, leaving the members read before
// it set. If "id" and "ID" both occur, both go to the same member and the later non-null one
// stays.
template <LocalRecord R>
base::Status readRecord(const json::value& v, R& r, std::string_view key) {
  if (!v.is_object()) return kindError(key, "object");
  base::Status st = base::Ok();
  for (const auto& kv : v.get_object()) {
    if (!st) break;
    std::string_view k(kv.key().data(), kv.key().size());
    bool matched = false;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            // The fold visits every field, so this test makes the first matching one take the key
            // and the rest do nothing.
            if (matched || !st || !base::iequals_ascii(fd.key, k)) return;
            matched = true;
            // The key counts as matched but the member keeps what it held, so a default set by the
            // record survives a null.
            if (kv.value().is_null()) return;
            st = read(kv.value(), r.*(fd.member), fd.key);
          };
          (one(f), ...);
        },
        R::fields());
  }
  return st;
}

// These traits let read choose its branch at compile time; only maps with std::string keys
// qualify.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class T>
struct is_map<std::map<std::string, T>> : std::true_type {};

// Dispatches on the type of out. What no branch claims goes to readScalar, so a plain int member
// does not compile: its overloads bind only string, bool and int64_t.
template <class T>
base::Status read(const json::value& v, T& out, std::string_view key) {
  if constexpr (is_optional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return base::Ok();
    }
    // Decoded into a temporary, so a failure leaves out as it was.
    typename T::value_type inner{};
    ZVT_TRYV(read(v, inner, key));
    out = std::move(inner);
    return base::Ok();
  } else if constexpr (is_vector<T>::value) {
    return readList(v, out, key);
  } else if constexpr (is_map<T>::value) {
    return readMap(v, out, key);
  } else if constexpr (LocalRecord<T>) {
    return readRecord(v, out, key);
  } else if constexpr (protocol::WireRecord<T>) {
    auto st = protocol::decode_value(v, out);
    if (!st) return base::Fail(st.error().wrap(key));
    return base::Ok();
  } else {
    return readScalar(v, out, key);
  }
}

// Parses text and decodes the top-level value.
template <class T>
base::Status parseInto(std::string_view text, T& out) {
  // With an error code passed in, malformed or empty text comes back as a failed status instead of
  // an exception.
  boost::system::error_code ec;
  json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  // Deeper nesting is a parse error, which also bounds the recursion of read.
  opt.max_depth = 64;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec, {}, opt);
  if (ec) return base::Failf("{}", ec.message());
  // A top-level null succeeds and leaves out untouched.
  if (v.is_null()) return base::Ok();
  return read(v, out, "");
}

}  // namespace zvt::window::jsonread
