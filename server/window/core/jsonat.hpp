// Lenient field readers over parsed engine files: a missing key or one of another kind
// reads as empty. Include only from .cpp files.
#pragma once

#include <boost/json/object.hpp>

#include <string>
#include <string_view>

namespace zvt::window {

inline const boost::json::object* objAt(const boost::json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}

inline std::string strAt(const boost::json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

inline bool flagAt(const boost::json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v != nullptr && v->is_bool() && v->get_bool();
}

}  // namespace zvt::window
