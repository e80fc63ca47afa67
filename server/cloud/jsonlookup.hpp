// Member lookup over Boost.JSON objects the way the vendor's replies are read: an exact name
// first, else the first member whose name matches ignoring ASCII case.
#pragma once

#include <string_view>

#include <boost/json.hpp>

#include "base/strings.hpp"

namespace zvt::cloud {

inline const boost::json::value* member(const boost::json::object& o, std::string_view name) {
  if (auto* v = o.if_contains(boost::json::string_view(name.data(), name.size()))) return v;
  for (const auto& kv : o) {
    if (base::iequals_ascii(std::string_view(kv.key().data(), kv.key().size()), name)) return &kv.value();
  }
  return nullptr;
}

}  // namespace zvt::cloud
